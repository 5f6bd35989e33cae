// Internals of the FUSE library shared by its source files: the session, requests, channels and
// the per-thread splice pipes. Not for file systems.

#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/uio.h>

#include "fuselib/include/fuse_lowlevel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PACKAGE_VERSION "3.9.2"

// The protocol minor this library speaks.
#define FUSE_LL_KERNEL_MINOR_VERSION 31

// Room for the request headers in front of the data of a receive buffer.
#define FUSE_BUFFER_HEADER_SIZE 0x1000
// Pages of data in a receive buffer when the kernel offers FUSE_MAX_PAGES, and when it does not.
#define FUSE_MAX_MAX_PAGES 256
#define FUSE_DEFAULT_MAX_PAGES_PER_REQ 32
// The kernel refuses to read requests into smaller buffers.
#define FUSE_MIN_READ_BUFFER 8192

struct mount_opts;
struct cuse_data;

// A worker's own device descriptor. The worker holds one reference and every request received on
// it one more, so the descriptor stays open until the last reply on it has been written.
struct fuse_chan {
    pthread_mutex_t lock;  // guards ctr
    int ctr;
    int fd;
};

// One kernel request, from dispatch until its last reference goes (its reply, or later when an
// interrupt holds it at that moment).
struct fuse_req {
    struct fuse_session* se;
    uint64_t unique;
    int ctr;               // references; guarded by the session lock
    pthread_mutex_t lock;  // serialises the interrupt callback with its registration
    struct fuse_ctx ctx;
    struct fuse_chan* ch;  // channel it came on, holding one reference; null for the session's fd
    int interrupted;
    unsigned int ioctl_64bit : 1;
    union {
        struct {
            uint64_t unique;  // an interrupt request: the request to interrupt
        } i;
        struct {
            fuse_interrupt_func_t func;
            void* data;
        } ni;
    } u;
    struct fuse_req* next;
    struct fuse_req* prev;
};

// A notification waiting for the kernel's answer (FUSE_NOTIFY_REPLY with unique as its id).
struct fuse_notify_req {
    uint64_t unique;
    void (*reply)(struct fuse_notify_req* nreq, fuse_req_t req, fuse_ino_t nodeid, const void* inarg,
                  const struct fuse_buf* buf);
    struct fuse_notify_req* next;
    struct fuse_notify_req* prev;
};

// One connection between a file system in this process and the kernel's FUSE device.
struct fuse_session {
    char* mountpoint;           // set when the library mounted; null for an adopted descriptor
    volatile int exited;        // ends the loops; set by any thread or a signal handler
    int fd;                     // the device, -1 until mounted
    struct mount_opts* mo;
    int debug;                  // log every request and reply
    int deny_others;            // allow_root: only the owner and root may use the mount
    struct fuse_lowlevel_ops op;
    int got_init;
    struct cuse_data* cuse_data;  // null for a file system
    void* userdata;
    uid_t owner;
    struct fuse_conn_info conn;
    struct fuse_req list;       // requests being served
    struct fuse_req interrupts; // interrupts whose target has not arrived yet
    pthread_mutex_t lock;       // guards the lists, notify_ctr and every request's ctr, u, interrupted
    int got_destroy;
    pthread_key_t pipe_key;     // each thread's splice pipe
    int broken_splice_nonblock; // never splice replies again; only goes from 0 to 1
    uint64_t notify_ctr;
    struct fuse_notify_req notify_list;
    size_t bufsize;             // size of a receive buffer
    int error;                  // final status: a negated error or a signal number; 0 when none
};

struct fuse_pollhandle {
    uint64_t kh;
    struct fuse_session* se;
};

// Pages a new pipe holds.
#define FUSE_LL_NEW_PIPE_PAGES 16

// A thread's splice pipe: non-blocking, close-on-exec.
struct fuse_ll_pipe {
    size_t size;
    int can_grow;  // cleared once the kernel refused to grow it
    int pipe[2];
};

// ---- Requests (fuse_lowlevel.cpp).

// Returns a new request with one reference, or null after logging.
struct fuse_req* fuse_ll_alloc_req(struct fuse_session* se);
// Drops the request's reference taken at dispatch: called by every reply function.
void fuse_free_req(fuse_req_t req);
// Frees a request that never entered the session's list of requests being served.
void fuse_ll_destroy_unlisted_req(struct fuse_req* req);
// Matches waiting interrupts against a new request and adds it to the list being served; an older
// interrupt whose target never came is answered EAGAIN so that the kernel sends it again later.
void fuse_ll_queue_request(struct fuse_session* se, struct fuse_req* req);
// FUSE_INTERRUPT.
void fuse_ll_do_interrupt(fuse_req_t req, fuse_ino_t nodeid, const void* inarg);

// ---- Receiving and dispatching.
int fuse_session_receive_buf_int(struct fuse_session* se, struct fuse_buf* buf, struct fuse_chan* ch);
void fuse_session_process_buf_int(struct fuse_session* se, const struct fuse_buf* buf, struct fuse_chan* ch);

// ---- INIT (fuse_lowlevel_init.cpp).
void fuse_ll_do_init(fuse_req_t req, fuse_ino_t nodeid, const void* inarg);

// ---- Sending (fuse_lowlevel_reply.cpp).

// Writes one message of count pieces, the first holding the header, to the channel's descriptor
// or else the session's. Returns 0 or a negated errno.
int fuse_send_msg(struct fuse_session* se, struct fuse_chan* ch, struct iovec* iov, int count);
// Answers req with success and arg, and ends it.
int fuse_send_reply_ok(fuse_req_t req, const void* arg, size_t argsize);
// Sends the header pieces iov[0..iov_count) followed by the data of buf. Returns 0, a negated
// errno when writing to the device failed, or a positive error number when nothing was sent.
int fuse_send_data_iov(struct fuse_session* se, struct fuse_chan* ch, struct iovec* iov, int iov_count,
                       struct fuse_bufvec* buf, unsigned int flags);
// The notification-reply path of FUSE_NOTIFY_REPLY.
void fuse_ll_do_notify_reply(fuse_req_t req, fuse_ino_t nodeid, const void* inarg, const struct fuse_buf* buf);

// ---- Splice pipes (fuse_pipe.cpp).

// Returns the calling thread's pipe, creating it on first use; null when it cannot be made.
struct fuse_ll_pipe* fuse_ll_get_pipe(struct fuse_session* se);
// Closes and forgets the calling thread's pipe with whatever it holds.
void fuse_ll_clear_pipe(struct fuse_session* se);
void fuse_ll_pipe_free(struct fuse_ll_pipe* llp);
// The destructor of the session's pipe key.
void fuse_ll_pipe_destructor(void* data);
// Makes llp hold at least wanted bytes. The kernel is asked once: when it refuses, the pipe is grown
// to the system maximum ("/proc/sys/fs/pipe-max-size") instead and never asked again. Returns 1
// when the pipe holds wanted bytes, 0 when the caller must do without splicing this time.
int fuse_ll_grow_pipe(struct fuse_ll_pipe* llp, size_t wanted);

// ---- Channels and threads (fuse_loop_mt.cpp).
struct fuse_chan* fuse_chan_get(struct fuse_chan* ch);
void fuse_chan_put(struct fuse_chan* ch);
// Starts a thread as the library's workers are started: stack size from "FUSE_THREAD_STACK",
// SIGTERM, SIGINT, SIGHUP and SIGQUIT blocked. Returns 0 or -1 after logging.
int fuse_start_thread(pthread_t* thread_id, void* (*func)(void*), void* arg);

// ---- Character devices: the CUSE_INIT handler, present only when the CUSE code is linked in.
void cuse_lowlevel_init(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) __attribute__((weak));

// ---- Ordering through the device, told to the thread sanitizer.
// A request can depend on a reply written before it, possibly by another worker (the handle an
// OPENDIR reply gave comes back in READDIR). The kernel orders the two, and the thread sanitizer
// sees that through read(2) and writev(2) on the device but not through splice(2), which the
// library uses both ways. Every send calls fuse_ll_before_send and every request received calls
// fuse_ll_after_receive, so that the sanitizer sees the same order. Nothing outside that build.
#if defined(__SANITIZE_THREAD__)
#define FUSE_LL_TELL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FUSE_LL_TELL_THREAD_SANITIZER 1
#endif
#endif
#ifdef FUSE_LL_TELL_THREAD_SANITIZER
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
static inline void fuse_ll_before_send(struct fuse_session* se) { __tsan_release(se); }
static inline void fuse_ll_after_receive(struct fuse_session* se) { __tsan_acquire(se); }
#else
static inline void fuse_ll_before_send(struct fuse_session* se) { (void)se; }
static inline void fuse_ll_after_receive(struct fuse_session* se) { (void)se; }
#endif

// The exit flag is also written from signal handlers and read by every worker.
static inline int fuse_ll_exited(const struct fuse_session* se) {
    return __atomic_load_n(&se->exited, __ATOMIC_RELAXED);
}

#ifdef __cplusplus
}
#endif
