// The low-level FUSE interface: a session speaks the Linux FUSE kernel protocol (7.31) on one
// device descriptor and calls the file system's inode-numbered operations.
//
// Calling order: fuse_session_new(), fuse_session_mount(), optionally fuse_daemonize() and
// fuse_set_signal_handlers(), fuse_session_loop() or fuse_session_loop_mt(),
// fuse_remove_signal_handlers(), fuse_session_unmount(), fuse_session_destroy().
//
// Every request handed to an operation must be ended by exactly one reply function, from any
// thread. Reply functions and notifications are thread-safe; session set-up and tear-down are not.
// Usable from C.

#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "fuselib/include/fuse_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t fuse_ino_t;
#define FUSE_ROOT_ID 1

// One kernel request, from its arrival until its reply. Opaque.
typedef struct fuse_req* fuse_req_t;

// Poll handle given to the poll operation when the kernel wants to be notified; owned by the file
// system, released with fuse_pollhandle_destroy().
struct fuse_pollhandle;

// A directory entry as a file system answers it.
struct fuse_entry_param {
    fuse_ino_t ino;          // 0 for a negative entry
    uint64_t generation;
    struct stat attr;
    double attr_timeout;     // seconds the kernel may cache the attributes
    double entry_timeout;    // seconds the kernel may cache the name
};

// The process that made a request.
struct fuse_ctx {
    uid_t uid;
    gid_t gid;
    pid_t pid;
    mode_t umask;  // from CREATE, MKNOD and MKDIR on protocol 7.12 and later; else 0
};

struct fuse_forget_data {
    fuse_ino_t ino;
    uint64_t nlookup;
};

// Bits of the to_set mask of setattr.
#define FUSE_SET_ATTR_MODE (1 << 0)
#define FUSE_SET_ATTR_UID (1 << 1)
#define FUSE_SET_ATTR_GID (1 << 2)
#define FUSE_SET_ATTR_SIZE (1 << 3)
#define FUSE_SET_ATTR_ATIME (1 << 4)
#define FUSE_SET_ATTR_MTIME (1 << 5)
#define FUSE_SET_ATTR_ATIME_NOW (1 << 7)
#define FUSE_SET_ATTR_MTIME_NOW (1 << 8)
#define FUSE_SET_ATTR_CTIME (1 << 10)

// The file system's operations. A null slot is an operation the file system does not implement:
// the kernel is told ENOSYS, except that open and opendir succeed with fh 0, release and releasedir
// succeed, statfs reports block size 512 and name length 255, and forgets are dropped.
struct fuse_lowlevel_ops {
    void (*init)(void* userdata, struct fuse_conn_info* conn);
    void (*destroy)(void* userdata);
    void (*lookup)(fuse_req_t req, fuse_ino_t parent, const char* name);
    void (*forget)(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);  // ends with fuse_reply_none
    void (*getattr)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
    void (*setattr)(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi);
    void (*readlink)(fuse_req_t req, fuse_ino_t ino);
    void (*mknod)(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
    void (*mkdir)(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    void (*unlink)(fuse_req_t req, fuse_ino_t parent, const char* name);
    void (*rmdir)(fuse_req_t req, fuse_ino_t parent, const char* name);
    void (*symlink)(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
    void (*rename)(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
                   unsigned int flags);
    void (*link)(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);
    void (*open)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
    void (*read)(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi);
    void (*write)(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, struct fuse_file_info* fi);
    void (*flush)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
    void (*release)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
    void (*fsync)(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi);
    void (*opendir)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
    void (*readdir)(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi);
    void (*releasedir)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
    void (*fsyncdir)(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi);
    void (*statfs)(fuse_req_t req, fuse_ino_t ino);
    void (*setxattr)(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags);
    void (*getxattr)(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
    void (*listxattr)(fuse_req_t req, fuse_ino_t ino, size_t size);
    void (*removexattr)(fuse_req_t req, fuse_ino_t ino, const char* name);
    void (*access)(fuse_req_t req, fuse_ino_t ino, int mask);
    void (*create)(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi);
    void (*getlk)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct flock* lock);
    void (*setlk)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct flock* lock, int sleep);
    void (*bmap)(fuse_req_t req, fuse_ino_t ino, size_t blocksize, uint64_t idx);
    void (*ioctl)(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void* arg, struct fuse_file_info* fi,
                  unsigned flags, const void* in_buf, size_t in_bufsz, size_t out_bufsz);
    void (*poll)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct fuse_pollhandle* ph);
    // The data is a one-buffer vector: memory, or the read end of the thread's pipe when the request
    // was spliced. It is valid only during the call.
    void (*write_buf)(fuse_req_t req, fuse_ino_t ino, struct fuse_bufvec* bufv, off_t off, struct fuse_file_info* fi);
    void (*retrieve_reply)(fuse_req_t req, void* cookie, fuse_ino_t ino, off_t offset, struct fuse_bufvec* bufv);
    void (*forget_multi)(fuse_req_t req, size_t count, struct fuse_forget_data* forgets);
    void (*flock)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, int op);
    void (*fallocate)(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, struct fuse_file_info* fi);
    void (*readdirplus)(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi);
    void (*copy_file_range)(fuse_req_t req, fuse_ino_t ino_in, off_t off_in, struct fuse_file_info* fi_in,
                            fuse_ino_t ino_out, off_t off_out, struct fuse_file_info* fi_out, size_t len, int flags);
    void (*lseek)(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, struct fuse_file_info* fi);
};

// ---- Replies. Each ends req and returns 0 or the negated errno of the device write (which a
// file system may ignore: the request is ended all the same).

// err is a positive error number, or 0 for a bare success. A value outside 0..999 is logged and
// sent as ERANGE.
int fuse_reply_err(fuse_req_t req, int err);
// Sends nothing; for forget and forget_multi only.
void fuse_reply_none(fuse_req_t req);
int fuse_reply_entry(fuse_req_t req, const struct fuse_entry_param* e);
int fuse_reply_create(fuse_req_t req, const struct fuse_entry_param* e, const struct fuse_file_info* fi);
int fuse_reply_attr(fuse_req_t req, const struct stat* attr, double attr_timeout);
int fuse_reply_readlink(fuse_req_t req, const char* link);
int fuse_reply_open(fuse_req_t req, const struct fuse_file_info* fi);
int fuse_reply_write(fuse_req_t req, size_t count);
int fuse_reply_buf(fuse_req_t req, const char* buf, size_t size);
// Sends the data of bufv from its cursor: spliced through the thread's pipe, written straight from
// the buffers in one gather write (no copy when the vector stands at its start and holds only
// memory), or copied into one buffer. bufv stays the caller's: release it with fuse_free_buf()
// afterwards. When the data cannot be sent, the request is answered with the error instead.
int fuse_reply_data(fuse_req_t req, struct fuse_bufvec* bufv, enum fuse_buf_copy_flags flags);
// Sends the caller's pieces in order; the array is not kept.
int fuse_reply_iov(fuse_req_t req, const struct iovec* iov, int count);
int fuse_reply_statfs(fuse_req_t req, const struct statvfs* stbuf);
int fuse_reply_xattr(fuse_req_t req, size_t count);
int fuse_reply_lock(fuse_req_t req, const struct flock* lock);
int fuse_reply_bmap(fuse_req_t req, uint64_t idx);
int fuse_reply_ioctl_retry(fuse_req_t req, const struct iovec* in_iov, size_t in_count, const struct iovec* out_iov,
                           size_t out_count);
int fuse_reply_ioctl(fuse_req_t req, int result, const void* buf, size_t size);
int fuse_reply_ioctl_iov(fuse_req_t req, int result, const struct iovec* iov, int count);
int fuse_reply_poll(fuse_req_t req, unsigned revents);
int fuse_reply_lseek(fuse_req_t req, off_t off);

// ---- Directory pages. No request is answered: entries are packed into buf and the page is sent
// with fuse_reply_buf(). Each returns the entry's size and writes it only when buf is not null and
// bufsize is at least that size. off is the offset of the next entry.
size_t fuse_add_direntry(fuse_req_t req, char* buf, size_t bufsize, const char* name, const struct stat* stbuf,
                         off_t off);
size_t fuse_add_direntry_plus(fuse_req_t req, char* buf, size_t bufsize, const char* name,
                              const struct fuse_entry_param* e, off_t off);

// ---- Notifications, from any thread. Each returns 0 or a negated error number: -EINVAL for a
// null session, -ENOTCONN before INIT is answered, -ENOSYS when the kernel's protocol is too old.
int fuse_lowlevel_notify_poll(struct fuse_pollhandle* ph);
int fuse_lowlevel_notify_inval_inode(struct fuse_session* se, fuse_ino_t ino, off_t off, off_t len);
int fuse_lowlevel_notify_inval_entry(struct fuse_session* se, fuse_ino_t parent, const char* name, size_t namelen);
int fuse_lowlevel_notify_delete(struct fuse_session* se, fuse_ino_t parent, fuse_ino_t child, const char* name,
                                size_t namelen);
int fuse_lowlevel_notify_store(struct fuse_session* se, fuse_ino_t ino, off_t offset, struct fuse_bufvec* bufv,
                               enum fuse_buf_copy_flags flags);
// The kernel answers later; the answer reaches the retrieve_reply operation with cookie.
int fuse_lowlevel_notify_retrieve(struct fuse_session* se, fuse_ino_t ino, size_t size, off_t offset, void* cookie);
void fuse_pollhandle_destroy(struct fuse_pollhandle* ph);

// ---- Requests.
void* fuse_req_userdata(fuse_req_t req);
const struct fuse_ctx* fuse_req_ctx(fuse_req_t req);
// Returns the number of supplementary groups of the calling process (storing the first size of
// them into list), or -ENOMEM or -EIO.
int fuse_req_getgroups(fuse_req_t req, int size, gid_t list[]);

typedef void (*fuse_interrupt_func_t)(fuse_req_t req, void* data);
// Registers func (null clears it) to run when req is interrupted; runs it at once when an interrupt
// has already arrived. func runs on the dispatching thread and must not end req itself unless it
// knows the operation will not.
void fuse_req_interrupt_func(fuse_req_t req, fuse_interrupt_func_t func, void* data);
// Returns 1 when an interrupt for req has arrived.
int fuse_req_interrupted(fuse_req_t req);

// ---- Sessions.

// Creates a session from args (argv[0] must be the program name): consumes the session options
// ("debug", "-d", "allow_root") and the mount options, and fails unless only the program name
// remains. op_size is sizeof of the caller's table. Returns null after logging on failure.
struct fuse_session* fuse_session_new(struct fuse_args* args, const struct fuse_lowlevel_ops* op, size_t op_size,
                                      void* userdata);
// Mounts at mountpoint, or adopts descriptor N for a mount point "/dev/fd/N" that the caller
// opened and mounted itself. Returns 0 or -1.
int fuse_session_mount(struct fuse_session* se, const char* mountpoint);
// Unmounts what fuse_session_mount() mounted; nothing for an adopted descriptor.
void fuse_session_unmount(struct fuse_session* se);
// Calls destroy when init ran and no DESTROY came, closes the descriptor and frees se.
void fuse_session_destroy(struct fuse_session* se);
int fuse_session_fd(struct fuse_session* se);
// Ends the loops; safe from any thread and from a signal handler.
void fuse_session_exit(struct fuse_session* se);
int fuse_session_exited(struct fuse_session* se);
// Clears the exit flag and the final status, so the session can be looped again.
void fuse_session_reset(struct fuse_session* se);

// Receives one request into buf (the caller's, reused across calls; its memory is allocated on
// first use and freed by the caller). Returns the bytes received, 0 when the loop must stop
// (exited or unmounted), or a negated error number; -EINTR and -EAGAIN mean try again.
int fuse_session_receive_buf(struct fuse_session* se, struct fuse_buf* buf);
// Dispatches one received request.
void fuse_session_process_buf(struct fuse_session* se, const struct fuse_buf* buf);

// Serves se in the calling thread until it exits. Returns 0, the session's final status (a signal
// number or a negated error), or the negative receive result that stopped it.
int fuse_session_loop(struct fuse_session* se);
// Serves se with a pool of workers that grows while all are busy and shrinks to
// config->max_idle_threads idle ones; the calling thread only waits. Returns like
// fuse_session_loop(), or -1 when no worker could be started.
int fuse_session_loop_mt(struct fuse_session* se, struct fuse_loop_config* config);
int fuse_session_loop_mt_32(struct fuse_session* se, struct fuse_loop_config* config);
// The older form: max_idle_threads 10.
int fuse_session_loop_mt_31(struct fuse_session* se, int clone_fd);

// ---- Command line.

struct fuse_cmdline_opts {
    int singlethread;
    int foreground;
    int debug;
    int nodefault_subtype;
    char* mountpoint;  // the caller frees it
    int show_version;
    int show_help;
    int clone_fd;
    unsigned int max_idle_threads;
};

// Pulls the generic options and the mount point out of args, and adds "-osubtype=" and the
// program's base name unless "fsname=" or "subtype=" was given. Returns 0 or -1 after logging.
int fuse_parse_cmdline(struct fuse_args* args, struct fuse_cmdline_opts* opts);
void fuse_cmdline_help(void);
void fuse_lowlevel_help(void);
// Prints the kernel interface version, then the mount utility's version.
void fuse_lowlevel_version(void);

#ifdef __cplusplus
}
#endif
