// The high-level FUSE interface: a file system answers path-based operations, and the library
// keeps the kernel's node ids, lookup counts and path locks for it.
//
// Calling order: fuse_new(), fuse_mount(), optionally fuse_daemonize() and
// fuse_set_signal_handlers(fuse_get_session(f)), fuse_loop() or fuse_loop_mt(),
// fuse_remove_signal_handlers(), fuse_unmount(), fuse_destroy(). A failed fuse_mount() is followed
// by fuse_destroy() alone.
//
// Operations run on the library's worker threads, several at once with fuse_loop_mt(); inside an
// operation fuse_get_context() tells who asked. Usable from C.

#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include "fuselib/include/fuse_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// The handle of one path-based file system. Opaque.
struct fuse;
struct fuse_pollhandle;

// Bits of the flags given to readdir.
enum fuse_readdir_flags {
    FUSE_READDIR_PLUS = (1 << 0),  // the kernel asked for names with attributes
};

// Bits of the flags given to the filler.
enum fuse_fill_dir_flags {
    FUSE_FILL_DIR_PLUS = (1 << 1),  // the attributes are complete and may create an entry
};

// Adds one entry of a directory listing. buf is readdir's cookie; stbuf may be null; off is the
// offset of the next entry: 0 for every entry (the library keeps the whole listing and serves the
// kernel's offsets), or the file system's own non-zero offsets for every entry. Returns 0 to go
// on, 1 when the reply is full or the listing failed; readdir then stops and returns 0.
typedef int (*fuse_fill_dir_t)(void* buf, const char* name, const struct stat* stbuf, off_t off,
                               enum fuse_fill_dir_flags flags);

// The library's configuration. fuse_new() fills it from defaults and options; the file system's
// init operation may change any field before the first request is served.
struct fuse_config {
    int set_gid;             // report gid as every file's group ("gid=")
    unsigned int gid;
    int set_uid;             // report uid as every file's owner ("uid=")
    unsigned int uid;
    int set_mode;            // report permission bits 0777 minus umask ("umask=")
    unsigned int umask;
    double entry_timeout;    // seconds the kernel may cache a name (1.0)
    double negative_timeout; // seconds the kernel may cache a missing name; 0 disables (0.0)
    double attr_timeout;     // seconds the kernel may cache attributes (1.0)
    int intr;                // forward kernel interrupts to the serving thread as a signal
    int intr_signal;         // the signal sent for an interrupt (SIGUSR1)
    int remember;            // 0 forget with the kernel; >0 keep nodes that many seconds; <0 never forget
    int hard_remove;         // remove open files at once instead of hiding them
    int use_ino;             // pass the file system's st_ino through instead of the node id
    int readdir_ino;         // without use_ino, report cached node ids in listings
    int direct_io;           // open every file for direct I/O
    int kernel_cache;        // let the kernel keep cached data of every opened file
    int auto_cache;          // keep cached data while size and modification time are unchanged
    int ac_attr_timeout_set;
    double ac_attr_timeout;  // age after which an open re-reads attributes for auto_cache
    int nullpath_ok;         // operations with a file handle may get a null path
    int show_help;
    char* modules;           // colon-separated modules to push onto the stack
    int debug;               // log every request and path lock
};

// The path-based operations, all optional. Each returns 0 or a negated error number unless said
// otherwise. Paths are absolute below the mount point ("/" for the root); a path may be null only
// where noted, when nullpath_ok is set or when the file's name has left the tree. A missing
// operation answers ENOSYS, except open, opendir, release and releasedir, which succeed, and
// statfs, which reports block size 512 and name length 255.
struct fuse_operations {
    // fi is the open file's record when one is at hand, else null.
    int (*getattr)(const char* path, struct stat* stbuf, struct fuse_file_info* fi);
    // Stores the target NUL-terminated; the library cuts it at size - 1.
    int (*readlink)(const char* path, char* buf, size_t size);
    // Non-regular files, and regular files when create is missing.
    int (*mknod)(const char* path, mode_t mode, dev_t rdev);
    int (*mkdir)(const char* path, mode_t mode);
    int (*unlink)(const char* path);
    int (*rmdir)(const char* path);
    int (*symlink)(const char* target, const char* path);
    // flags: RENAME_NOREPLACE, RENAME_EXCHANGE.
    int (*rename)(const char* from, const char* to, unsigned int flags);
    int (*link)(const char* from, const char* to);
    int (*chmod)(const char* path, mode_t mode, struct fuse_file_info* fi);
    // (uid_t)-1 and (gid_t)-1 leave the value alone.
    int (*chown)(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi);
    int (*truncate)(const char* path, off_t size, struct fuse_file_info* fi);
    // Sets fi->fh and may set the reply bits (direct_io, keep_cache, nonseekable, cache_readdir).
    int (*open)(const char* path, struct fuse_file_info* fi);
    // Used only without read_buf; returns the bytes read (0 at end of file). path may be null.
    int (*read)(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
    // Used only without write_buf; returns the bytes written. path may be null.
    int (*write)(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
    int (*statfs)(const char* path, struct statvfs* stbuf);
    int (*flush)(const char* path, struct fuse_file_info* fi);
    // Result ignored.
    int (*release)(const char* path, struct fuse_file_info* fi);
    int (*fsync)(const char* path, int datasync, struct fuse_file_info* fi);
    int (*setxattr)(const char* path, const char* name, const char* value, size_t size, int flags);
    // size 0 asks for the value's length; otherwise returns the bytes placed in value.
    int (*getxattr)(const char* path, const char* name, char* value, size_t size);
    int (*listxattr)(const char* path, char* list, size_t size);
    int (*removexattr)(const char* path, const char* name);
    // Sets fi->fh, kept for the later directory calls.
    int (*opendir)(const char* path, struct fuse_file_info* fi);
    int (*readdir)(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
                   enum fuse_readdir_flags flags);
    // Result ignored.
    int (*releasedir)(const char* path, struct fuse_file_info* fi);
    int (*fsyncdir)(const char* path, int datasync, struct fuse_file_info* fi);
    // When the kernel's INIT arrives; returns the new private data of this layer.
    void* (*init)(struct fuse_conn_info* conn, struct fuse_config* cfg);
    // When the session ends, with the private data.
    void (*destroy)(void* private_data);
    int (*access)(const char* path, int mask);
    // Create and open in one step; sets fi->fh.
    int (*create)(const char* path, mode_t mode, struct fuse_file_info* fi);
    // POSIX record locks (cmd F_GETLK, F_SETLK, F_SETLKW). Without it the kernel is not offered
    // POSIX locks.
    int (*lock)(const char* path, struct fuse_file_info* fi, int cmd, struct flock* lock);
    // tv_nsec may be UTIME_NOW or UTIME_OMIT.
    int (*utimens)(const char* path, const struct timespec tv[2], struct fuse_file_info* fi);
    int (*bmap)(const char* path, size_t blocksize, uint64_t* idx);
    // Returns the ioctl's result or a negated error number.
    int (*ioctl)(const char* path, unsigned int cmd, void* arg, struct fuse_file_info* fi, unsigned int flags,
                 void* data);
    int (*poll)(const char* path, struct fuse_file_info* fi, struct fuse_pollhandle* ph, unsigned* reventsp);
    // Returns the bytes written. buf stays the caller's and lives only during the call. Without it
    // the kernel is not asked to splice requests.
    int (*write_buf)(const char* path, struct fuse_bufvec* buf, off_t off, struct fuse_file_info* fi);
    // *bufp is null on entry. On success stores a vector the operation allocated (it may lend its
    // own memory through ops.unref) and returns a non-negative number; the library sends it and
    // then calls fuse_free_buf() on it exactly once, also after a failure that left a vector.
    int (*read_buf)(const char* path, struct fuse_bufvec** bufp, size_t size, off_t off, struct fuse_file_info* fi);
    // BSD locks (LOCK_SH, LOCK_EX, LOCK_UN, with LOCK_NB). Without it the kernel is not offered
    // flock support.
    int (*flock)(const char* path, struct fuse_file_info* fi, int op);
    int (*fallocate)(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi);
    // Returns the bytes copied.
    ssize_t (*copy_file_range)(const char* path_in, struct fuse_file_info* fi_in, off_t offset_in,
                               const char* path_out, struct fuse_file_info* fi_out, off_t offset_out, size_t size,
                               int flags);
    // Returns the new offset.
    off_t (*lseek)(const char* path, off_t off, int whence, struct fuse_file_info* fi);
};

// Who made the request the calling thread serves.
struct fuse_context {
    struct fuse* fuse;
    uid_t uid;
    gid_t gid;
    pid_t pid;
    void* private_data;  // of the stack layer being called
    mode_t umask;
};

// Creates a file system from op (op_size is sizeof the caller's table) and the arguments, which
// must begin with the program name. Consumes the library's options, then hands the rest to the
// session, which refuses unknown ones. Returns the handle, or null after logging.
struct fuse* fuse_new(struct fuse_args* args, const struct fuse_operations* op, size_t op_size, void* user_data);
struct fuse* fuse_new_31(struct fuse_args* args, const struct fuse_operations* op, size_t op_size, void* user_data);
// The older form: "-h" or "--help" prints the help and returns null without creating anything.
struct fuse* fuse_new_30(struct fuse_args* args, const struct fuse_operations* op, size_t op_size, void* user_data);

// 0 or -1.
int fuse_mount(struct fuse* f, const char* mountpoint);
void fuse_unmount(struct fuse* f);

// Serves requests in the calling thread until the session ends. Returns 0, the session's final
// status, or -1 (also for a null handle).
int fuse_loop(struct fuse* f);
// Serves requests with a pool of workers. Returns like fuse_session_loop_mt(), -1 for a null
// handle or when the thread that forgets remembered nodes cannot start.
int fuse_loop_mt(struct fuse* f, struct fuse_loop_config* config);
int fuse_loop_mt_32(struct fuse* f, struct fuse_loop_config* config);
// The older form: max_idle_threads 10.
int fuse_loop_mt_31(struct fuse* f, int clone_fd);

// Ends the loops; safe from any thread.
void fuse_exit(struct fuse* f);
// Removes files still hidden, ends the file system (its destroy runs if INIT came and DESTROY did
// not) and frees everything.
void fuse_destroy(struct fuse* f);
struct fuse_session* fuse_get_session(struct fuse* f);

// The calling thread's context, or null on a thread that never served a request.
struct fuse_context* fuse_get_context(void);
// The supplementary groups of the requesting process: their number, the first size stored into
// list; -EINVAL on a thread without a context.
int fuse_getgroups(int size, gid_t list[]);
// 1 when the request being served was interrupted, 0 otherwise and outside a request.
int fuse_interrupted(void);

// Drops the kernel's cached attributes and data of the node cached under path. -ENOENT when a
// component was never looked up, -ENOMEM, or the notification's result.
int fuse_invalidate_path(struct fuse* f, const char* path);
int fuse_notify_poll(struct fuse_pollhandle* ph);

// Starts and stops the thread that forgets remembered nodes; nothing unless remember is positive.
int fuse_start_cleanup_thread(struct fuse* f);
void fuse_stop_cleanup_thread(struct fuse* f);
// One pass over remembered nodes; returns the seconds until the next pass is due.
int fuse_clean_cache(struct fuse* f);

// Prints the library's options, the session's and those of the built-in modules and of the
// modules named by "modules=" in args.
void fuse_lib_help(struct fuse_args* args);

int fuse_version(void);
const char* fuse_pkgversion(void);

// A complete main: parses the command line, mounts, serves and tears down. Returns 0, 1 (bad
// command line), 2 (no mount point), 3 (fuse_new failed), 4 (mount failed), 5 (detaching failed),
// 6 (signal handlers failed) or 7 (the loop ended with an error or a signal).
int fuse_main_real(int argc, char* argv[], const struct fuse_operations* op, size_t op_size, void* user_data);

// Releases a buffer vector: with ops.unref set, calls it once with bufv and frees nothing (the
// vector, its memory and private_data are the lender's); otherwise frees the memory of every
// memory buffer (descriptors are never closed) and the vector, both from malloc. Null is ignored.
void fuse_free_buf(struct fuse_bufvec* bufv);

// ---- The file-system stack, for modules.
//
// Each layer holds an operation table and its private data; a module's operations rewrite the
// request and call the layer below through these functions, which set the context's private_data
// to the layer's, supply the default of a missing operation and print the debug lines. They take
// no library lock and may run on several threads at once.

struct fuse_fs;

// A module's factory: parses and removes its options from args and returns a new layer over the
// one layer in next (a null-terminated array), or null after logging. With next null it is only
// asked for its help.
typedef struct fuse_fs* (*fuse_module_factory_t)(struct fuse_args* args, struct fuse_fs* next[]);

// A new layer over op (op_size is sizeof the caller's table) and user_data; null after logging.
struct fuse_fs* fuse_fs_new(const struct fuse_operations* op, size_t op_size, void* user_data);

int fuse_fs_getattr(struct fuse_fs* fs, const char* path, struct stat* buf, struct fuse_file_info* fi);
int fuse_fs_rename(struct fuse_fs* fs, const char* oldpath, const char* newpath, unsigned int flags);
int fuse_fs_unlink(struct fuse_fs* fs, const char* path);
int fuse_fs_rmdir(struct fuse_fs* fs, const char* path);
int fuse_fs_symlink(struct fuse_fs* fs, const char* linkname, const char* path);
int fuse_fs_link(struct fuse_fs* fs, const char* oldpath, const char* newpath);
int fuse_fs_release(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi);
int fuse_fs_open(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi);
// Flat read: returns the bytes read into buf.
int fuse_fs_read(struct fuse_fs* fs, const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi);
// Returns 0 with the data in *bufp (the caller releases it with fuse_free_buf(), whatever the
// result), or a negated error number.
int fuse_fs_read_buf(struct fuse_fs* fs, const char* path, struct fuse_bufvec** bufp, size_t size, off_t off,
                     struct fuse_file_info* fi);
int fuse_fs_write(struct fuse_fs* fs, const char* path, const char* buf, size_t size, off_t off,
                  struct fuse_file_info* fi);
// buf must stand at its start and stays the caller's.
int fuse_fs_write_buf(struct fuse_fs* fs, const char* path, struct fuse_bufvec* buf, off_t off,
                      struct fuse_file_info* fi);
int fuse_fs_fsync(struct fuse_fs* fs, const char* path, int datasync, struct fuse_file_info* fi);
int fuse_fs_flush(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi);
int fuse_fs_statfs(struct fuse_fs* fs, const char* path, struct statvfs* buf);
int fuse_fs_opendir(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi);
int fuse_fs_readdir(struct fuse_fs* fs, const char* path, void* buf, fuse_fill_dir_t filler, off_t off,
                    struct fuse_file_info* fi, enum fuse_readdir_flags flags);
int fuse_fs_fsyncdir(struct fuse_fs* fs, const char* path, int datasync, struct fuse_file_info* fi);
int fuse_fs_releasedir(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi);
int fuse_fs_create(struct fuse_fs* fs, const char* path, mode_t mode, struct fuse_file_info* fi);
int fuse_fs_lock(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi, int cmd, struct flock* lock);
int fuse_fs_flock(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi, int op);
int fuse_fs_chmod(struct fuse_fs* fs, const char* path, mode_t mode, struct fuse_file_info* fi);
int fuse_fs_chown(struct fuse_fs* fs, const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi);
int fuse_fs_truncate(struct fuse_fs* fs, const char* path, off_t size, struct fuse_file_info* fi);
int fuse_fs_utimens(struct fuse_fs* fs, const char* path, const struct timespec tv[2], struct fuse_file_info* fi);
int fuse_fs_access(struct fuse_fs* fs, const char* path, int mask);
int fuse_fs_readlink(struct fuse_fs* fs, const char* path, char* buf, size_t len);
int fuse_fs_mknod(struct fuse_fs* fs, const char* path, mode_t mode, dev_t rdev);
int fuse_fs_mkdir(struct fuse_fs* fs, const char* path, mode_t mode);
int fuse_fs_setxattr(struct fuse_fs* fs, const char* path, const char* name, const char* value, size_t size,
                     int flags);
int fuse_fs_getxattr(struct fuse_fs* fs, const char* path, const char* name, char* value, size_t size);
int fuse_fs_listxattr(struct fuse_fs* fs, const char* path, char* list, size_t size);
int fuse_fs_removexattr(struct fuse_fs* fs, const char* path, const char* name);
int fuse_fs_bmap(struct fuse_fs* fs, const char* path, size_t blocksize, uint64_t* idx);
int fuse_fs_ioctl(struct fuse_fs* fs, const char* path, unsigned int cmd, void* arg, struct fuse_file_info* fi,
                  unsigned int flags, void* data);
int fuse_fs_poll(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi, struct fuse_pollhandle* ph,
                 unsigned* reventsp);
int fuse_fs_fallocate(struct fuse_fs* fs, const char* path, int mode, off_t offset, off_t length,
                      struct fuse_file_info* fi);
ssize_t fuse_fs_copy_file_range(struct fuse_fs* fs, const char* path_in, struct fuse_file_info* fi_in,
                                off_t off_in, const char* path_out, struct fuse_file_info* fi_out, off_t off_out,
                                size_t len, int flags);
off_t fuse_fs_lseek(struct fuse_fs* fs, const char* path, off_t off, int whence, struct fuse_file_info* fi);
// Withdraws from conn->want what the layer cannot serve (splice reading without write_buf, POSIX
// locks without lock, BSD locks without flock), then calls the layer's init and keeps its result
// as the layer's private data.
void fuse_fs_init(struct fuse_fs* fs, struct fuse_conn_info* conn, struct fuse_config* cfg);
// Calls the layer's destroy, releases its module and frees the layer.
void fuse_fs_destroy(struct fuse_fs* fs);

#ifdef __cplusplus
}
#endif
