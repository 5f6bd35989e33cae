// Types shared by both layers of the FUSE library: per-open-file information, the connection
// parameters negotiated with the kernel, buffers and buffer vectors, loop configuration, and the
// process helpers (signal handlers, detaching). Usable from C.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "fuselib/include/fuse_log.h"
#include "fuselib/include/fuse_opt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FUSE_MAJOR_VERSION 3
#define FUSE_MINOR_VERSION 9

struct fuse_session;

// What the library and a file system know about one open file or directory. The dispatcher fills
// it from the kernel's request; open-like operations set the answer bits and fh.
struct fuse_file_info {
    int flags;                    // open(2) flags
    unsigned int writepage : 1;   // a write from the page cache (write-back)
    unsigned int direct_io : 1;   // answer: bypass the page cache
    unsigned int keep_cache : 1;  // answer: keep cached data of earlier opens
    unsigned int flush : 1;       // release or flush should flush data
    unsigned int nonseekable : 1; // answer: the file is not seekable
    unsigned int flock_release : 1; // release should also drop the BSD locks of lock_owner
    unsigned int cache_readdir : 1; // answer: the kernel may cache the directory listing
    unsigned int padding : 25;
    unsigned int padding2 : 32;
    uint64_t fh;                  // the file system's own handle
    uint64_t lock_owner;
    uint32_t poll_events;         // events asked for by poll
};

// Capability bits of fuse_conn_info.capable and .want, by bit number.
#define FUSE_CAP_ASYNC_READ (1 << 0)
#define FUSE_CAP_POSIX_LOCKS (1 << 1)
#define FUSE_CAP_ATOMIC_O_TRUNC (1 << 3)
#define FUSE_CAP_EXPORT_SUPPORT (1 << 4)
#define FUSE_CAP_DONT_MASK (1 << 6)
#define FUSE_CAP_SPLICE_WRITE (1 << 7)      // splice replies into the device
#define FUSE_CAP_SPLICE_MOVE (1 << 8)       // move pages when splicing replies
#define FUSE_CAP_SPLICE_READ (1 << 9)       // splice requests out of the device
#define FUSE_CAP_FLOCK_LOCKS (1 << 10)
#define FUSE_CAP_IOCTL_DIR (1 << 11)
#define FUSE_CAP_AUTO_INVAL_DATA (1 << 12)
#define FUSE_CAP_READDIRPLUS (1 << 13)
#define FUSE_CAP_READDIRPLUS_AUTO (1 << 14)
#define FUSE_CAP_ASYNC_DIO (1 << 15)
#define FUSE_CAP_WRITEBACK_CACHE (1 << 16)
#define FUSE_CAP_NO_OPEN_SUPPORT (1 << 17)
#define FUSE_CAP_PARALLEL_DIROPS (1 << 18)
#define FUSE_CAP_POSIX_ACL (1 << 19)
#define FUSE_CAP_HANDLE_KILLPRIV (1 << 20)
#define FUSE_CAP_NO_OPENDIR_SUPPORT (1 << 24)
#define FUSE_CAP_EXPLICIT_INVAL_DATA (1 << 25)

// Connection parameters, kept in the session. The library fills them at INIT; the file system's
// init operation may change want (to offered bits only) and the limits before the answer is built.
struct fuse_conn_info {
    unsigned proto_major;
    unsigned proto_minor;
    // Largest write the kernel may send. When splice reading is wanted after init and the largest
    // pipe this process can get cannot hold such a request, it is lowered to a power of two pages
    // that fits (512 KiB where pipes may not grow past 1 MiB), so that large requests are
    // spliced; a file system that wants it kept clears FUSE_CAP_SPLICE_READ (no_splice_read).
    unsigned max_write;
    unsigned max_read;        // must equal the mount option max_read when init returns
    unsigned max_readahead;
    unsigned capable;         // FUSE_CAP_* the kernel offers
    unsigned want;            // FUSE_CAP_* in use
    unsigned max_background;  // most background requests the kernel keeps outstanding
    unsigned congestion_threshold;
    unsigned time_gran;       // timestamp granularity in nanoseconds
    unsigned reserved[22];
};

// Connection options a file system may parse from its command line and apply in init.
struct fuse_conn_info_opts;

// Parses the connection options ("max_write=", "splice_read", "readdirplus=no", ...) out of args,
// removing them. Returns a new record to free with free(), or null after logging.
struct fuse_conn_info_opts* fuse_parse_conn_info_opts(struct fuse_args* args);

// Applies a parsed record to conn; meant to be called from the init operation.
void fuse_apply_conn_info_opts(struct fuse_conn_info_opts* opts, struct fuse_conn_info* conn);

// Kinds of buffer and how to use its descriptor (bit values).
enum fuse_buf_flags {
    FUSE_BUF_IS_FD = (1 << 1),     // the buffer is the descriptor fd, not memory
    FUSE_BUF_FD_SEEK = (1 << 2),   // positioned I/O at pos plus the offset
    FUSE_BUF_FD_RETRY = (1 << 3),  // repeat short transfers until done, end of file or error
};

// Options of fuse_buf_copy().
enum fuse_buf_copy_flags {
    FUSE_BUF_NO_SPLICE = (1 << 1),       // between descriptors, copy through a bounce buffer
    FUSE_BUF_FORCE_SPLICE = (1 << 2),    // fail with -EINVAL rather than fall back
    FUSE_BUF_SPLICE_MOVE = (1 << 3),     // SPLICE_F_MOVE
    FUSE_BUF_SPLICE_NONBLOCK = (1 << 4), // SPLICE_F_NONBLOCK
};

// One buffer: a stretch of memory or a descriptor. size SIZE_MAX means as much as the descriptor
// gives.
struct fuse_buf {
    size_t size;
    enum fuse_buf_flags flags;
    void* mem;  // for a memory buffer
    int fd;     // for a descriptor buffer, else -1
    off_t pos;  // used only with FUSE_BUF_FD_SEEK
};

struct fuse_bufvec;

// Lending callbacks of a vector. The library never calls ref; it calls unref exactly once, through
// fuse_free_buf() on the thread that served the request, after the reply that used the vector has
// been written. A consumer that keeps a lent vector's memory calls ref once per reference it keeps
// and unref once per reference it drops; the lender frees the vector and its memory when its count
// reaches zero, so ref and unref must be safe against calls from several threads.
struct fuse_bufvec_ops {
    void (*ref)(struct fuse_bufvec* bufv);
    void (*unref)(struct fuse_bufvec* bufv);
};

// A chain of buffers with a cursor (idx, off) that copies consume. A vector of count buffers is
// allocated with room for all of them after the fixed members. Without ops.unref the vector
// belongs to whoever allocated it (vector and memory buffers from malloc, freed by
// fuse_free_buf(); descriptors are never closed). With ops.unref the vector, its memory and
// private_data stay the lender's, and the library only borrows them until fuse_free_buf().
struct fuse_bufvec {
    struct fuse_bufvec_ops ops;  // both null for every vector the library builds
    void* private_data;          // the lender's own; never read by the library
    size_t count;
    size_t idx;                  // current buffer; only moves forward; count when exhausted
    size_t off;                  // offset within the current buffer
    struct fuse_buf buf[1];
};

// A one-buffer vector of the given size, without ops, with mem null and fd -1.
#define FUSE_BUFVEC_INIT(size__)                                                        \
    { { NULL, NULL }, NULL, 1, 0, 0, { { (size__), (enum fuse_buf_flags)0, NULL, -1, 0 } } }

// The sum of the sizes of all count buffers, whatever the cursor says; SIZE_MAX as soon as one
// buffer has size SIZE_MAX.
size_t fuse_buf_size(const struct fuse_bufvec* bufv);

// Copies from src's cursor to dst's cursor and advances both by what was copied, choosing memory
// copies, read/write loops or splicing by the kinds of the buffers. Returns the bytes copied, or a
// negated error number when nothing could be copied (an error after some bytes is dropped).
// Copying a vector onto itself copies nothing and returns its size.
ssize_t fuse_buf_copy(struct fuse_bufvec* dst, struct fuse_bufvec* src, enum fuse_buf_copy_flags flags);

// Configuration of the multi-threaded loop.
struct fuse_loop_config {
    int clone_fd;               // give each worker its own device descriptor
    unsigned max_idle_threads;  // most idle workers kept
};

// Detaches the process unless foreground: forks, the parent exits with 0 once the child has
// started a new session, moved to "/" and pointed its standard streams at "/dev/null". In the
// foreground only changes to "/". Returns 0, or -1 after perror().
int fuse_daemonize(int foreground);

// Makes SIGHUP, SIGINT and SIGTERM end se's loop (the signal number becomes its result) and
// neutralises SIGPIPE, touching only signals whose disposition is the default. One session at a
// time owns the handlers. Returns 0 or -1 after perror().
int fuse_set_signal_handlers(struct fuse_session* se);

// Restores the default disposition of the signals whose handler is still the library's own.
void fuse_remove_signal_handlers(struct fuse_session* se);

#ifdef __cplusplus
}
#endif
