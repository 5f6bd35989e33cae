// What the request handlers of the high-level library share: interrupt forwarding, the reply
// helpers, entry lookups, the auto-cache attribute stamp and the handlers of open files, data,
// directories and locks. Not for file systems.

#pragma once

#include <pthread.h>

#include "fuselib/lib/fuse_highlevel_i.h"

// One request in flight while interrupts are forwarded, on the serving thread's stack.
struct fuse_intr_data {
    pthread_t id;         // the serving thread
    pthread_cond_t cond;  // used with the handle's lock
    int finished;
};

// One buffered entry of a directory listing.
struct fuse_direntry {
    struct stat stat;
    char* name;
    struct fuse_direntry* next;
};

// The library's record of one open directory; its address is the handle the kernel gets.
struct fuse_dh {
    pthread_mutex_t lock;  // serialises the requests on this handle
    struct fuse* fuse;
    fuse_req_t req;        // the request being filled while readdir runs, else null
    char* contents;        // reply buffer, reused across requests
    struct fuse_direntry* first;
    struct fuse_direntry** last;
    unsigned len;          // bytes used in contents
    unsigned size;         // bytes allocated for contents
    unsigned needlen;      // the reply size the kernel asked for
    int filled;            // the whole listing is buffered in the list
    uint64_t fh;           // the file system's own directory handle
    int error;             // met by the filler, negated
    fuse_ino_t nodeid;
};

void fuse_do_prepare_interrupt(fuse_req_t req, struct fuse_intr_data* d);
void fuse_do_finish_interrupt(struct fuse* f, fuse_req_t req, struct fuse_intr_data* d);

static inline void fuse_prepare_interrupt(struct fuse* f, fuse_req_t req, struct fuse_intr_data* d) {
    if (f->conf.intr) fuse_do_prepare_interrupt(req, d);
}

static inline void fuse_finish_interrupt(struct fuse* f, fuse_req_t req, struct fuse_intr_data* d) {
    if (f->conf.intr) fuse_do_finish_interrupt(f, req, d);
}

// Answers err, a negated error number, or the plain success for 0.
void reply_err(fuse_req_t req, int err);
// Answers e, or err when non-zero. When the kernel no longer takes the entry, the lookup it
// carried is forgotten again.
void reply_entry(fuse_req_t req, const struct fuse_entry_param* e, int err);
// Counts one lookup of (nodeid, name), or of nodeid itself for a null name, into e, whose attr
// is already filled. 0 or -ENOMEM.
int do_lookup(struct fuse* f, fuse_ino_t nodeid, const char* name, struct fuse_entry_param* e);
// Fills e from the stack's getattr of path and do_lookup.
int lookup_path(struct fuse* f, fuse_ino_t nodeid, const char* name, const char* path, struct fuse_entry_param* e,
                struct fuse_file_info* fi);
// Records the attributes seen; clears cache_valid when size or modification time changed.
// Called with the handle's lock held.
void update_stat(struct node* node, const struct stat* stbuf);

// Handlers of fuse_files.cpp.
void fuse_lib_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void fuse_lib_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi);
void fuse_lib_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi);
void fuse_lib_write_buf(fuse_req_t req, fuse_ino_t ino, struct fuse_bufvec* buf, off_t off, struct fuse_file_info* fi);
void fuse_lib_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void fuse_lib_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void fuse_lib_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi);
void fuse_lib_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* llfi);
void fuse_lib_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* llfi);
void fuse_lib_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* llfi);
void fuse_lib_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* llfi);
void fuse_lib_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* llfi);
void fuse_lib_getlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct flock* lock);
void fuse_lib_setlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct flock* lock, int sleep);
void fuse_lib_flock(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, int op);
void fuse_lib_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void* arg, struct fuse_file_info* llfi,
                    unsigned int flags, const void* in_buf, size_t in_bufsz, size_t out_bufsz);
void fuse_lib_poll(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct fuse_pollhandle* ph);
void fuse_lib_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                        struct fuse_file_info* fi);
void fuse_lib_copy_file_range(fuse_req_t req, fuse_ino_t nodeid_in, off_t off_in, struct fuse_file_info* fi_in,
                              fuse_ino_t nodeid_out, off_t off_out, struct fuse_file_info* fi_out, size_t len,
                              int flags);
void fuse_lib_lseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, struct fuse_file_info* fi);

// Records a POSIX lock or unlock in the node's list, merging and cutting the owner's records.
// 0, or -ENOLCK when no memory was left (nothing changed). Called with the handle's lock held.
int locks_insert(struct node* node, struct lock* lock);
