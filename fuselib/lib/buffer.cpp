#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "fuselib/include/fuse_common.h"

namespace {

ssize_t buf_write(const struct fuse_buf* dst, size_t dst_off, const struct fuse_buf* src, size_t src_off, size_t len) {
    size_t copied = 0;
    while (len) {
        ssize_t res;
        if (dst->flags & FUSE_BUF_FD_SEEK) {
            res = pwrite(dst->fd, (char*)src->mem + src_off, len, dst->pos + dst_off);
        } else {
            res = write(dst->fd, (char*)src->mem + src_off, len);
        }
        if (res == -1) {
            if (!copied) return -errno;
            break;
        }
        if (res == 0) break;
        copied += res;
        if (!(dst->flags & FUSE_BUF_FD_RETRY)) break;
        src_off += res;
        dst_off += res;
        len -= res;
    }
    return copied;
}

ssize_t buf_read(const struct fuse_buf* dst, size_t dst_off, const struct fuse_buf* src, size_t src_off, size_t len) {
    size_t copied = 0;
    while (len) {
        ssize_t res;
        if (src->flags & FUSE_BUF_FD_SEEK) {
            res = pread(src->fd, (char*)dst->mem + dst_off, len, src->pos + src_off);
        } else {
            res = read(src->fd, (char*)dst->mem + dst_off, len);
        }
        if (res == -1) {
            if (!copied) return -errno;
            break;
        }
        if (res == 0) break;
        copied += res;
        if (!(src->flags & FUSE_BUF_FD_RETRY)) break;
        src_off += res;
        dst_off += res;
        len -= res;
    }
    return copied;
}

// Descriptor to descriptor through a small stack buffer, so that a copy allocates nothing.
ssize_t buf_bounce(const struct fuse_buf* dst, size_t dst_off, const struct fuse_buf* src, size_t src_off,
                   size_t len) {
    char bounce[4096];
    struct fuse_buf tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.size = sizeof(bounce);
    tmp.mem = bounce;
    tmp.fd = -1;
    size_t copied = 0;
    while (len) {
        size_t this_len = len < sizeof(bounce) ? len : sizeof(bounce);
        ssize_t res = buf_read(&tmp, 0, src, src_off, this_len);
        if (res < 0) {
            if (!copied) return res;
            break;
        }
        if (res == 0) break;
        size_t read_len = res;
        res = buf_write(dst, dst_off, &tmp, 0, read_len);
        if (res < 0) {
            if (!copied) return res;
            break;
        }
        if (res == 0) break;
        copied += res;
        if ((size_t)res < this_len) break;
        dst_off += res;
        src_off += res;
        len -= res;
    }
    return copied;
}

ssize_t buf_splice(const struct fuse_buf* dst, size_t dst_off, const struct fuse_buf* src, size_t src_off,
                   size_t len, enum fuse_buf_copy_flags flags) {
    unsigned int splice_flags = 0;
    if (flags & FUSE_BUF_SPLICE_MOVE) splice_flags |= SPLICE_F_MOVE;
    if (flags & FUSE_BUF_SPLICE_NONBLOCK) splice_flags |= SPLICE_F_NONBLOCK;

    // The kernel advances these positions on each call.
    loff_t src_pos = 0;
    loff_t dst_pos = 0;
    loff_t* src_posp = NULL;
    loff_t* dst_posp = NULL;
    if (src->flags & FUSE_BUF_FD_SEEK) {
        src_pos = src->pos + src_off;
        src_posp = &src_pos;
    }
    if (dst->flags & FUSE_BUF_FD_SEEK) {
        dst_pos = dst->pos + dst_off;
        dst_posp = &dst_pos;
    }

    size_t copied = 0;
    while (len) {
        ssize_t res = splice(src->fd, src_posp, dst->fd, dst_posp, len, splice_flags);
        if (res == -1) {
            if (copied) break;
            if (errno != EINVAL || (flags & FUSE_BUF_FORCE_SPLICE)) return -errno;
            // This pair of descriptors cannot be spliced.
            return buf_bounce(dst, dst_off, src, src_off, len);
        }
        if (res == 0) break;
        copied += res;
        if (!(src->flags & FUSE_BUF_FD_RETRY) && !(dst->flags & FUSE_BUF_FD_RETRY)) break;
        len -= res;
    }
    return copied;
}

ssize_t buf_copy_one(const struct fuse_buf* dst, size_t dst_off, const struct fuse_buf* src, size_t src_off,
                     size_t len, enum fuse_buf_copy_flags flags) {
    int src_is_fd = src->flags & FUSE_BUF_IS_FD;
    int dst_is_fd = dst->flags & FUSE_BUF_IS_FD;
    if (!src_is_fd && !dst_is_fd) {
        char* dstmem = (char*)dst->mem + dst_off;
        char* srcmem = (char*)src->mem + src_off;
        if (len && dstmem != srcmem) {
            if (dstmem + len <= srcmem || srcmem + len <= dstmem) {
                memcpy(dstmem, srcmem, len);
            } else {
                memmove(dstmem, srcmem, len);
            }
        }
        return len;
    }
    if (!src_is_fd) return buf_write(dst, dst_off, src, src_off, len);
    if (!dst_is_fd) return buf_read(dst, dst_off, src, src_off, len);
    if (flags & FUSE_BUF_NO_SPLICE) return buf_bounce(dst, dst_off, src, src_off, len);
    return buf_splice(dst, dst_off, src, src_off, len, flags);
}

const struct fuse_buf* bufvec_current(struct fuse_bufvec* bufv) {
    return bufv->idx < bufv->count ? &bufv->buf[bufv->idx] : NULL;
}

// Moves the cursor forward by len, never beyond the current buffer. Returns 1 while data remains,
// 0 once the vector is exhausted (off then stays at the last buffer's size).
int fuse_bufvec_advance(struct fuse_bufvec* bufv, size_t len) {
    const struct fuse_buf* buf = bufvec_current(bufv);
    if (!buf) return 0;
    bufv->off += len;
    if (bufv->off < buf->size) return 1;
    bufv->idx++;
    if (bufv->idx == bufv->count) return 0;
    bufv->off = 0;
    return 1;
}

}  // namespace

extern "C" size_t fuse_buf_size(const struct fuse_bufvec* bufv) {
    size_t size = 0;
    for (size_t i = 0; i < bufv->count; i++) {
        if (bufv->buf[i].size == SIZE_MAX) return SIZE_MAX;
        size += bufv->buf[i].size;
    }
    return size;
}

extern "C" ssize_t fuse_buf_copy(struct fuse_bufvec* dstv, struct fuse_bufvec* srcv, enum fuse_buf_copy_flags flags) {
    if (dstv == srcv) return fuse_buf_size(dstv);

    size_t copied = 0;
    for (;;) {
        const struct fuse_buf* src = bufvec_current(srcv);
        const struct fuse_buf* dst = bufvec_current(dstv);
        if (!src || !dst) break;

        size_t src_len = src->size - srcv->off;
        size_t dst_len = dst->size - dstv->off;
        size_t len = src_len < dst_len ? src_len : dst_len;

        ssize_t res = buf_copy_one(dst, dstv->off, src, srcv->off, len, flags);
        if (res < 0) {
            if (!copied) return res;
            break;
        }
        copied += res;

        int src_remains = fuse_bufvec_advance(srcv, res);
        int dst_remains = fuse_bufvec_advance(dstv, res);
        if (!src_remains || !dst_remains) break;
        if ((size_t)res < len) break;
    }
    return copied;
}
