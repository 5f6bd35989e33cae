// Receiving one request from the FUSE device, by read(2) or by splicing it into the thread's pipe.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <linux/fuse.h>

#include "fuselib/lib/fuse_i.h"

namespace {

// INIT may lower the size while other workers wait for requests; a buffer allocated before stays
// large enough.
size_t receive_size(struct fuse_session* se) {
    return __atomic_load_n(&se->bufsize, __ATOMIC_RELAXED);
}

int alloc_receive_buffer(struct fuse_session* se, struct fuse_buf* buf) {
    if (buf->mem) return 0;
    buf->mem = malloc(receive_size(se));
    if (!buf->mem) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate read buffer\n");
        return -ENOMEM;
    }
    return 0;
}

int receive_by_read(struct fuse_session* se, struct fuse_buf* buf, struct fuse_chan* ch) {
    int res = alloc_receive_buffer(se, buf);
    if (res < 0) return res;
    for (;;) {
        ssize_t n = read(ch ? ch->fd : se->fd, buf->mem, receive_size(se));
        int err = errno;
        if (fuse_ll_exited(se)) return 0;
        if (n == -1) {
            // The kernel dropped an interrupted request before it was read.
            if (err == ENOENT) continue;
            // Unmounted, or the connection was aborted through /sys/fs/fuse/connections.
            if (err == ENODEV) {
                fuse_session_exit(se);
                return 0;
            }
            if (err != EINTR && err != EAGAIN) perror("fuse: reading device");
            return -err;
        }
        if ((size_t)n < sizeof(struct fuse_in_header)) {
            fuse_log(FUSE_LOG_ERR, "short read on fuse device\n");
            return -EIO;
        }
        buf->flags = (enum fuse_buf_flags)0;
        buf->size = n;
        return (int)n;
    }
}

int receive(struct fuse_session* se, struct fuse_buf* buf, struct fuse_chan* ch) {
    size_t bufsize = receive_size(se);
    unsigned minor = __atomic_load_n(&se->conn.proto_minor, __ATOMIC_RELAXED);
    unsigned want = __atomic_load_n(&se->conn.want, __ATOMIC_RELAXED);
    if (minor < 14 || !(want & FUSE_CAP_SPLICE_READ)) return receive_by_read(se, buf, ch);

    struct fuse_ll_pipe* llp = fuse_ll_get_pipe(se);
    if (llp == NULL) return receive_by_read(se, buf, ch);
    if (!fuse_ll_grow_pipe(llp, bufsize)) return receive_by_read(se, buf, ch);

    ssize_t res = splice(ch ? ch->fd : se->fd, NULL, llp->pipe[1], NULL, bufsize, 0);
    int err = errno;
    if (fuse_ll_exited(se)) return 0;
    if (res == -1) {
        if (err == ENODEV) {
            fuse_session_exit(se);
            return 0;
        }
        if (err != EINTR && err != EAGAIN) perror("fuse: splice from device");
        return -err;
    }
    if ((size_t)res < sizeof(struct fuse_in_header)) {
        fuse_log(FUSE_LOG_ERR, "short splice from fuse device\n");
        return -EIO;
    }

    struct fuse_buf spliced;
    memset(&spliced, 0, sizeof(spliced));
    spliced.size = res;
    spliced.flags = FUSE_BUF_IS_FD;
    spliced.fd = llp->pipe[0];

    // Short requests, FORGET among them, always end up in memory: splicing them gains nothing and
    // the multi-threaded loop must see their headers.
    if ((size_t)res < sizeof(struct fuse_in_header) + sizeof(struct fuse_write_in) + getpagesize()) {
        int alloc = alloc_receive_buffer(se, buf);
        if (alloc < 0) return alloc;
        buf->size = bufsize;
        buf->flags = (enum fuse_buf_flags)0;

        struct fuse_bufvec src = FUSE_BUFVEC_INIT(0);
        src.buf[0] = spliced;
        struct fuse_bufvec dst = FUSE_BUFVEC_INIT(0);
        dst.buf[0] = *buf;
        ssize_t copied = fuse_buf_copy(&dst, &src, (enum fuse_buf_copy_flags)0);
        if (copied < 0) {
            fuse_log(FUSE_LOG_ERR, "fuse: copy from pipe: %s\n", strerror(-copied));
            fuse_ll_clear_pipe(se);
            return (int)copied;
        }
        if ((size_t)copied < spliced.size) {
            fuse_log(FUSE_LOG_ERR, "fuse: copy from pipe: short read\n");
            fuse_ll_clear_pipe(se);
            return -EIO;
        }
    } else {
        // buf->mem stays allocated for later requests.
        buf->fd = spliced.fd;
        buf->flags = spliced.flags;
    }
    buf->size = spliced.size;
    return (int)buf->size;
}

}  // namespace

extern "C" int fuse_session_receive_buf_int(struct fuse_session* se, struct fuse_buf* buf, struct fuse_chan* ch) {
    int res = receive(se, buf, ch);
    if (res > 0) fuse_ll_after_receive(se);
    return res;
}

extern "C" int fuse_session_receive_buf(struct fuse_session* se, struct fuse_buf* buf) {
    return fuse_session_receive_buf_int(se, buf, NULL);
}
