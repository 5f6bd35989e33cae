// Answering FUSE_INIT: the protocol version, the capabilities in use, the largest write and
// readahead, the background limits and the size of the receive buffer.

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <linux/fuse.h>

#include "fuselib/lib/fuse_i.h"
#include "fuselib/lib/mount.h"

namespace {

// Kernel INIT flags and the capability bits they offer.
struct capability {
    uint32_t kernel_flag;
    unsigned cap;
};

const struct capability kOffered[] = {
    {FUSE_ASYNC_READ, FUSE_CAP_ASYNC_READ},
    {FUSE_POSIX_LOCKS, FUSE_CAP_POSIX_LOCKS},
    {FUSE_ATOMIC_O_TRUNC, FUSE_CAP_ATOMIC_O_TRUNC},
    {FUSE_EXPORT_SUPPORT, FUSE_CAP_EXPORT_SUPPORT},
    {FUSE_DONT_MASK, FUSE_CAP_DONT_MASK},
    {FUSE_FLOCK_LOCKS, FUSE_CAP_FLOCK_LOCKS},
    {FUSE_AUTO_INVAL_DATA, FUSE_CAP_AUTO_INVAL_DATA},
    {FUSE_DO_READDIRPLUS, FUSE_CAP_READDIRPLUS},
    {FUSE_READDIRPLUS_AUTO, FUSE_CAP_READDIRPLUS_AUTO},
    {FUSE_ASYNC_DIO, FUSE_CAP_ASYNC_DIO},
    {FUSE_WRITEBACK_CACHE, FUSE_CAP_WRITEBACK_CACHE},
    {FUSE_NO_OPEN_SUPPORT, FUSE_CAP_NO_OPEN_SUPPORT},
    {FUSE_PARALLEL_DIROPS, FUSE_CAP_PARALLEL_DIROPS},
    {FUSE_POSIX_ACL, FUSE_CAP_POSIX_ACL},
    {FUSE_HANDLE_KILLPRIV, FUSE_CAP_HANDLE_KILLPRIV},
    {FUSE_NO_OPENDIR_SUPPORT, FUSE_CAP_NO_OPENDIR_SUPPORT},
    {FUSE_EXPLICIT_INVAL_DATA, FUSE_CAP_EXPLICIT_INVAL_DATA},
};

// Wanted capability bits and the INIT flags they become in the answer. Bits missing here are
// used by the library itself or never switched on in the kernel.
const struct capability kSent[] = {
    {FUSE_ASYNC_READ, FUSE_CAP_ASYNC_READ},
    {FUSE_POSIX_LOCKS, FUSE_CAP_POSIX_LOCKS},
    {FUSE_ATOMIC_O_TRUNC, FUSE_CAP_ATOMIC_O_TRUNC},
    {FUSE_EXPORT_SUPPORT, FUSE_CAP_EXPORT_SUPPORT},
    {FUSE_DONT_MASK, FUSE_CAP_DONT_MASK},
    {FUSE_FLOCK_LOCKS, FUSE_CAP_FLOCK_LOCKS},
    {FUSE_AUTO_INVAL_DATA, FUSE_CAP_AUTO_INVAL_DATA},
    {FUSE_DO_READDIRPLUS, FUSE_CAP_READDIRPLUS},
    {FUSE_READDIRPLUS_AUTO, FUSE_CAP_READDIRPLUS_AUTO},
    {FUSE_ASYNC_DIO, FUSE_CAP_ASYNC_DIO},
    {FUSE_WRITEBACK_CACHE, FUSE_CAP_WRITEBACK_CACHE},
    {FUSE_POSIX_ACL, FUSE_CAP_POSIX_ACL},
    {FUSE_EXPLICIT_INVAL_DATA, FUSE_CAP_EXPLICIT_INVAL_DATA},
};

// Makes the negotiated parameters the session's. Workers that wait for the next request read
// proto_minor, want and bufsize meanwhile, so those are stored atomically; the file system's init
// works on a copy for the same reason.
void publish(struct fuse_session* se, const struct fuse_conn_info* conn, size_t bufsize) {
    struct fuse_conn_info* to = &se->conn;
    to->proto_major = conn->proto_major;
    __atomic_store_n(&to->proto_minor, conn->proto_minor, __ATOMIC_RELAXED);
    to->max_write = conn->max_write;
    to->max_read = conn->max_read;
    to->max_readahead = conn->max_readahead;
    to->capable = conn->capable;
    __atomic_store_n(&to->want, conn->want, __ATOMIC_RELAXED);
    to->max_background = conn->max_background;
    to->congestion_threshold = conn->congestion_threshold;
    to->time_gran = conn->time_gran;
    __atomic_store_n(&se->bufsize, bufsize, __ATOMIC_RELAXED);
}

// A spliced request must fit the receiving thread's pipe whole: one page for the headers and one
// page per page of data. Without CAP_SYS_RESOURCE a pipe cannot grow past pipe-max-size (1 MiB by
// default), which the default receive buffer of 256 pages plus headers exceeds, so no request
// would ever be spliced. Lowers max_write to what the largest pipe this process can get holds,
// rounded down to a power of two pages: an odd size would cut every aligned 1 MiB direct read or
// write into a large request and a small tail, where halves are served side by side. A process
// that cannot grow pipes at all keeps its large writes and reads every request; so do threads
// whose pipe later cannot grow as far.
void fit_write_to_pipe(struct fuse_session* se, struct fuse_conn_info* conn, size_t bufsize) {
    struct fuse_ll_pipe* llp = fuse_ll_get_pipe(se);
    if (llp == NULL) return;
    size_t wanted = std::min(bufsize, (size_t)conn->max_write + FUSE_BUFFER_HEADER_SIZE);
    size_t pagesize = getpagesize();
    if (fuse_ll_grow_pipe(llp, wanted) || llp->size <= FUSE_LL_NEW_PIPE_PAGES * pagesize) return;
    size_t fits = llp->size - pagesize;
    size_t max_write = pagesize;
    while (max_write * 2 <= fits) max_write *= 2;
    conn->max_write = max_write;
    if (se->debug) {
        fuse_log(FUSE_LOG_DEBUG, "max_write lowered to %u to fit a %zu-byte pipe\n", conn->max_write, llp->size);
    }
}

// Refuses INIT and ends the session with -EPROTO.
void abort_init(fuse_req_t req) {
    struct fuse_session* se = req->se;
    fuse_reply_err(req, EPROTO);
    se->error = -EPROTO;
    fuse_session_exit(se);
}

}  // namespace

extern "C" void fuse_ll_do_init(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    (void)nodeid;
    // Only the fields of the 7.31 record are read: a 7.31 kernel sends nothing more.
    const struct fuse_init_in* arg = (const struct fuse_init_in*)inarg;
    struct fuse_session* se = req->se;
    struct fuse_conn_info negotiated = se->conn;
    struct fuse_conn_info* conn = &negotiated;
    size_t bufsize = se->bufsize;
    size_t pagesize = getpagesize();

    if (se->debug) {
        fuse_log(FUSE_LOG_DEBUG, "INIT: %u.%u\n", arg->major, arg->minor);
        if (arg->major == 7 && arg->minor >= 6) {
            fuse_log(FUSE_LOG_DEBUG, "flags=0x%08x\n", arg->flags);
            fuse_log(FUSE_LOG_DEBUG, "max_readahead=0x%08x\n", arg->max_readahead);
        }
    }
    conn->proto_major = arg->major;
    conn->proto_minor = arg->minor;
    conn->capable = 0;
    conn->want = 0;

    struct fuse_init_out outarg;
    memset(&outarg, 0, sizeof(outarg));
    outarg.major = FUSE_KERNEL_VERSION;
    outarg.minor = FUSE_LL_KERNEL_MINOR_VERSION;

    if (arg->major < 7) {
        fuse_log(FUSE_LOG_ERR, "fuse: unsupported protocol version: %u.%u\n", arg->major, arg->minor);
        publish(se, conn, bufsize);
        fuse_reply_err(req, EPROTO);
        return;
    }
    if (arg->major > 7) {
        // The kernel sends INIT again with major 7.
        publish(se, conn, bufsize);
        fuse_send_reply_ok(req, &outarg, sizeof(outarg));
        return;
    }

    if (arg->minor >= 6) {
        if (arg->max_readahead < conn->max_readahead) conn->max_readahead = arg->max_readahead;
        for (const struct capability& c : kOffered) {
            if (arg->flags & c.kernel_flag) conn->capable |= c.cap;
        }
        if (!(arg->flags & FUSE_MAX_PAGES)) {
            size_t max_bufsize = FUSE_DEFAULT_MAX_PAGES_PER_REQ * pagesize + FUSE_BUFFER_HEADER_SIZE;
            if (bufsize > max_bufsize) bufsize = max_bufsize;
        }
    } else {
        conn->max_readahead = 0;
    }
    if (conn->proto_minor >= 14) conn->capable |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_READ;
    if (conn->proto_minor >= 18) conn->capable |= FUSE_CAP_IOCTL_DIR;

    const struct fuse_lowlevel_ops& op = se->op;
    struct {
        bool wanted;
        unsigned cap;
    } defaults[] = {
        {true, FUSE_CAP_ASYNC_READ},
        {true, FUSE_CAP_PARALLEL_DIROPS},
        {true, FUSE_CAP_AUTO_INVAL_DATA},
        {true, FUSE_CAP_HANDLE_KILLPRIV},
        {true, FUSE_CAP_ASYNC_DIO},
        {true, FUSE_CAP_IOCTL_DIR},
        {true, FUSE_CAP_ATOMIC_O_TRUNC},
        {op.write_buf != NULL, FUSE_CAP_SPLICE_READ},
        {op.getlk != NULL && op.setlk != NULL, FUSE_CAP_POSIX_LOCKS},
        {op.flock != NULL, FUSE_CAP_FLOCK_LOCKS},
        {op.readdirplus != NULL, FUSE_CAP_READDIRPLUS},
        {op.readdirplus != NULL && op.readdir != NULL, FUSE_CAP_READDIRPLUS_AUTO},
    };
    for (const auto& d : defaults) {
        if (d.wanted && (conn->capable & d.cap)) conn->want |= d.cap;
    }
    conn->time_gran = 1;

    if (bufsize < FUSE_MIN_READ_BUFFER) {
        fuse_log(FUSE_LOG_ERR, "fuse: warning: buffer size too small: %zu\n", bufsize);
        bufsize = FUSE_MIN_READ_BUFFER;
    }
    if (conn->max_write > bufsize - FUSE_BUFFER_HEADER_SIZE) conn->max_write = bufsize - FUSE_BUFFER_HEADER_SIZE;

    se->got_init = 1;
    publish(se, conn, bufsize);
    if (op.init) op.init(se->userdata, conn);

    if (conn->want & ~conn->capable) {
        fuse_log(FUSE_LOG_ERR,
                 "fuse: error: filesystem requested capabilities 0x%x that are not supported by kernel, aborting.\n",
                 conn->want & ~conn->capable);
        publish(se, conn, bufsize);
        abort_init(req);
        return;
    }
    unsigned max_read_mo = get_max_read(se->mo);
    if (conn->max_read != max_read_mo) {
        fuse_log(FUSE_LOG_ERR,
                 "fuse: error: init() and fuse_session_new() requested different maximum read size (%u vs %u)\n",
                 conn->max_read, max_read_mo);
        publish(se, conn, bufsize);
        abort_init(req);
        return;
    }
    if ((conn->want & FUSE_CAP_SPLICE_READ) && conn->proto_minor >= 14) fit_write_to_pipe(se, conn, bufsize);
    // Receive buffers no larger than the largest write needs.
    if (conn->max_write < bufsize - FUSE_BUFFER_HEADER_SIZE) bufsize = conn->max_write + FUSE_BUFFER_HEADER_SIZE;

    outarg.flags |= FUSE_BIG_WRITES;
    for (const struct capability& c : kSent) {
        if (conn->want & c.cap) outarg.flags |= c.kernel_flag;
    }
    if (arg->flags & FUSE_MAX_PAGES) {
        outarg.flags |= FUSE_MAX_PAGES;
        outarg.max_pages = (conn->max_write - 1) / pagesize + 1;
    }
    outarg.max_readahead = conn->max_readahead;
    outarg.max_write = conn->max_write;
    if (conn->proto_minor >= 13) {
        if (conn->max_background >= (1 << 16)) conn->max_background = (1 << 16) - 1;
        if (conn->congestion_threshold > conn->max_background) conn->congestion_threshold = conn->max_background;
        if (!conn->congestion_threshold) conn->congestion_threshold = conn->max_background * 3 / 4;
        outarg.max_background = conn->max_background;
        outarg.congestion_threshold = conn->congestion_threshold;
    }
    if (conn->proto_minor >= 23) outarg.time_gran = conn->time_gran;
    publish(se, conn, bufsize);

    if (se->debug) {
        fuse_log(FUSE_LOG_DEBUG, "   INIT: %u.%u\n", outarg.major, outarg.minor);
        fuse_log(FUSE_LOG_DEBUG, "   flags=0x%08x\n", outarg.flags);
        fuse_log(FUSE_LOG_DEBUG, "   max_readahead=0x%08x\n", outarg.max_readahead);
        fuse_log(FUSE_LOG_DEBUG, "   max_write=0x%08x\n", outarg.max_write);
        fuse_log(FUSE_LOG_DEBUG, "   max_background=%i\n", outarg.max_background);
        fuse_log(FUSE_LOG_DEBUG, "   congestion_threshold=%i\n", outarg.congestion_threshold);
        fuse_log(FUSE_LOG_DEBUG, "   time_gran=%u\n", outarg.time_gran);
    }

    size_t outargsize = sizeof(outarg);
    if (arg->minor < 5) {
        outargsize = FUSE_COMPAT_INIT_OUT_SIZE;
    } else if (arg->minor < 23) {
        outargsize = FUSE_COMPAT_22_INIT_OUT_SIZE;
    }
    fuse_send_reply_ok(req, &outarg, outargsize);
}
