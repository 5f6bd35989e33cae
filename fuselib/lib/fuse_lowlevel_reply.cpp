// Writing answers to the FUSE device: every reply function, the data path that splices, gathers
// or copies a buffer vector, and the directory-page packing.

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <linux/fuse.h>

#include "fuselib/lib/fuse_i.h"

namespace {

const uint64_t kOffsetMax = 0x7fffffffffffffffULL;

size_t iov_length(const struct iovec* iov, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; i++) total += iov[i].iov_len;
    return total;
}

int device_of(struct fuse_session* se, struct fuse_chan* ch) {
    return ch ? ch->fd : se->fd;
}

int write_to_device(struct fuse_session* se, struct fuse_chan* ch, const struct iovec* iov, int count) {
    fuse_ll_before_send(se);
    ssize_t res = writev(device_of(se, ch), iov, count);
    int err = errno;
    if (res == -1) {
        // ENOENT: the kernel no longer waits for this interrupted request.
        if (!fuse_ll_exited(se) && err != ENOENT) perror("fuse: writing device");
        return -err;
    }
    return 0;
}

// A message of more pieces than one gather write takes is sent as its header piece and one
// coalesced piece, so that it still reaches the kernel in one write.
int write_coalesced(struct fuse_session* se, struct fuse_chan* ch, const struct iovec* iov, int count) {
    size_t rest = iov_length(iov + 1, count - 1);
    char* joined = (char*)malloc(rest ? rest : 1);
    if (!joined) return -ENOMEM;
    size_t at = 0;
    for (int i = 1; i < count; i++) {
        memcpy(joined + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
    }
    struct iovec two[2];
    two[0] = iov[0];
    two[1].iov_base = joined;
    two[1].iov_len = rest;
    int res = write_to_device(se, ch, two, 2);
    free(joined);
    return res;
}

int send_reply_iov_nofree(fuse_req_t req, int error, struct iovec* iov, int count) {
    if (error <= -1000 || error > 0) {
        fuse_log(FUSE_LOG_ERR, "fuse: bad error value: %i\n", error);
        error = -ERANGE;
    }
    struct fuse_out_header out;
    out.unique = req->unique;
    out.error = error;
    iov[0].iov_base = &out;
    iov[0].iov_len = sizeof(out);
    return fuse_send_msg(req->se, req->ch, iov, count);
}

int send_reply_iov(fuse_req_t req, int error, struct iovec* iov, int count) {
    int res = send_reply_iov_nofree(req, error, iov, count);
    fuse_free_req(req);
    return res;
}

int send_reply(fuse_req_t req, int error, const void* arg, size_t argsize) {
    struct iovec iov[2];
    int count = 1;
    if (argsize) {
        iov[1].iov_base = (void*)arg;
        iov[1].iov_len = argsize;
        count++;
    }
    return send_reply_iov(req, error, iov, count);
}

uint64_t calc_timeout_sec(double t) {
    if (t >= 18446744073709551616.0) return UINT64_MAX;
    if (t < 0.0) return 0;
    return (uint64_t)t;
}

uint32_t calc_timeout_nsec(double t) {
    double f = t - (double)calc_timeout_sec(t);
    if (f < 0.0) return 0;
    if (f >= 0.999999999) return 999999999;
    return (uint32_t)(f * 1.0e9);
}

void convert_stat(const struct stat* stbuf, struct fuse_attr* attr) {
    attr->ino = stbuf->st_ino;
    attr->mode = stbuf->st_mode;
    attr->nlink = stbuf->st_nlink;
    attr->uid = stbuf->st_uid;
    attr->gid = stbuf->st_gid;
    attr->rdev = stbuf->st_rdev;
    attr->size = stbuf->st_size;
    attr->blksize = stbuf->st_blksize;
    attr->blocks = stbuf->st_blocks;
    attr->atime = stbuf->st_atim.tv_sec;
    attr->mtime = stbuf->st_mtim.tv_sec;
    attr->ctime = stbuf->st_ctim.tv_sec;
    attr->atimensec = stbuf->st_atim.tv_nsec;
    attr->mtimensec = stbuf->st_mtim.tv_nsec;
    attr->ctimensec = stbuf->st_ctim.tv_nsec;
}

void convert_statfs(const struct statvfs* stbuf, struct fuse_kstatfs* kstatfs) {
    kstatfs->bsize = stbuf->f_bsize;
    kstatfs->frsize = stbuf->f_frsize;
    kstatfs->blocks = stbuf->f_blocks;
    kstatfs->bfree = stbuf->f_bfree;
    kstatfs->bavail = stbuf->f_bavail;
    kstatfs->files = stbuf->f_files;
    kstatfs->ffree = stbuf->f_ffree;
    kstatfs->namelen = stbuf->f_namemax;
}

void fill_entry(struct fuse_entry_out* arg, const struct fuse_entry_param* e) {
    arg->nodeid = e->ino;
    arg->generation = e->generation;
    arg->entry_valid = calc_timeout_sec(e->entry_timeout);
    arg->entry_valid_nsec = calc_timeout_nsec(e->entry_timeout);
    arg->attr_valid = calc_timeout_sec(e->attr_timeout);
    arg->attr_valid_nsec = calc_timeout_nsec(e->attr_timeout);
    convert_stat(&e->attr, &arg->attr);
}

void fill_open(struct fuse_open_out* arg, const struct fuse_file_info* f) {
    arg->fh = f->fh;
    if (f->direct_io) arg->open_flags |= FOPEN_DIRECT_IO;
    if (f->keep_cache) arg->open_flags |= FOPEN_KEEP_CACHE;
    if (f->nonseekable) arg->open_flags |= FOPEN_NONSEEKABLE;
    if (f->cache_readdir) arg->open_flags |= FOPEN_CACHE_DIR;
}

struct fuse_ioctl_iovec* ioctl_iovec_copy(const struct iovec* iov, size_t count) {
    struct fuse_ioctl_iovec* fiov = (struct fuse_ioctl_iovec*)malloc(sizeof(fiov[0]) * count);
    if (!fiov) return NULL;
    for (size_t i = 0; i < count; i++) {
        fiov[i].base = (uintptr_t)iov[i].iov_base;
        fiov[i].len = iov[i].iov_len;
    }
    return fiov;
}

int read_back(int fd, char* buf, size_t len) {
    ssize_t res = read(fd, buf, len);
    if (res == -1) {
        fuse_log(FUSE_LOG_ERR, "fuse: internal error: failed to read back from pipe: %s\n", strerror(errno));
        return -EIO;
    }
    if ((size_t)res != len) {
        fuse_log(FUSE_LOG_ERR, "fuse: internal error: short read back from pipe: %i from %zi\n", (int)res, len);
        return -EIO;
    }
    return 0;
}

// Sends the header pieces and buf's data in one gather write, straight from the buffers when the
// vector stands at its start and holds only memory, else through one copy. Returns like
// fuse_send_data_iov().
int send_data_without_splice(struct fuse_session* se, struct fuse_chan* ch, struct iovec* iov, int iov_count,
                             struct fuse_bufvec* buf, size_t len) {
    bool all_memory = buf->idx == 0 && buf->off == 0;
    for (size_t i = 0; all_memory && i < buf->count; i++) {
        if (buf->buf[i].flags & FUSE_BUF_IS_FD) all_memory = false;
    }
    // More pieces than one gather write takes are copied into one buffer instead.
    size_t pieces = iov_count + buf->count;
    if (all_memory && pieces <= IOV_MAX) {
        struct iovec small[16];
        struct iovec* all = small;
        if (pieces > sizeof(small) / sizeof(small[0])) {
            all = (struct iovec*)malloc(pieces * sizeof(struct iovec));
            if (!all) return ENOMEM;
        }
        memcpy(all, iov, iov_count * sizeof(struct iovec));
        for (size_t i = 0; i < buf->count; i++) {
            all[iov_count + i].iov_base = buf->buf[i].mem;
            all[iov_count + i].iov_len = buf->buf[i].size;
        }
        int res = fuse_send_msg(se, ch, all, (int)pieces);
        if (all != small) free(all);
        return res;
    }

    void* mbuf;
    int res = posix_memalign(&mbuf, getpagesize(), len ? len : 1);
    if (res != 0) return res;
    struct fuse_bufvec mem_buf = FUSE_BUFVEC_INIT(len);
    mem_buf.buf[0].mem = mbuf;
    ssize_t copied = fuse_buf_copy(&mem_buf, buf, (enum fuse_buf_copy_flags)0);
    if (copied < 0) {
        free(mbuf);
        return (int)-copied;
    }
    iov[iov_count].iov_base = mbuf;
    iov[iov_count].iov_len = copied;
    res = fuse_send_msg(se, ch, iov, iov_count + 1);
    free(mbuf);
    return res;
}

}  // namespace

extern "C" int fuse_send_msg(struct fuse_session* se, struct fuse_chan* ch, struct iovec* iov, int count) {
    struct fuse_out_header* out = (struct fuse_out_header*)iov[0].iov_base;
    out->len = iov_length(iov, count);
    if (se->debug) {
        if (out->unique == 0) {
            fuse_log(FUSE_LOG_DEBUG, "NOTIFY: code=%d length=%u\n", out->error, out->len);
        } else if (out->error) {
            fuse_log(FUSE_LOG_DEBUG, "   unique: %llu, error: %i (%s), outsize: %i\n", (unsigned long long)out->unique,
                     out->error, strerror(-out->error), out->len);
        } else {
            fuse_log(FUSE_LOG_DEBUG, "   unique: %llu, success, outsize: %i\n", (unsigned long long)out->unique,
                     out->len);
        }
    }
    if (count > IOV_MAX) return write_coalesced(se, ch, iov, count);
    return write_to_device(se, ch, iov, count);
}

extern "C" int fuse_send_reply_ok(fuse_req_t req, const void* arg, size_t argsize) {
    return send_reply(req, 0, arg, argsize);
}

extern "C" int fuse_send_data_iov(struct fuse_session* se, struct fuse_chan* ch, struct iovec* iov, int iov_count,
                                  struct fuse_bufvec* buf, unsigned int flags) {
    size_t len = fuse_buf_size(buf);
    struct fuse_out_header* out = (struct fuse_out_header*)iov[0].iov_base;
    size_t pagesize = getpagesize();

    if (se->broken_splice_nonblock || (flags & FUSE_BUF_NO_SPLICE) || buf->count == 0)
        return send_data_without_splice(se, ch, iov, iov_count, buf, len);

    // Only a large final buffer is worth splicing.
    size_t last_size = buf->buf[buf->count - 1].size;
    if (buf->count - 1 == buf->idx) last_size -= buf->off;
    if (last_size < 2 * pagesize || se->conn.proto_minor < 14 || !(se->conn.want & FUSE_CAP_SPLICE_WRITE))
        return send_data_without_splice(se, ch, iov, iov_count, buf, len);

    struct fuse_ll_pipe* llp = fuse_ll_get_pipe(se);
    if (llp == NULL) return send_data_without_splice(se, ch, iov, iov_count, buf, len);

    size_t headerlen = iov_length(iov, iov_count);
    out->len = headerlen + len;

    // Room for one page per piece besides the bytes; fragments smaller than a page may still
    // overflow it, which the short-copy handling below takes care of.
    size_t pipesize = pagesize * (iov_count + buf->count + 1) + out->len;
    if (!fuse_ll_grow_pipe(llp, pipesize)) return send_data_without_splice(se, ch, iov, iov_count, buf, len);

    ssize_t moved = vmsplice(llp->pipe[1], iov, iov_count, SPLICE_F_NONBLOCK);
    if (moved == -1) return send_data_without_splice(se, ch, iov, iov_count, buf, len);
    if ((size_t)moved != headerlen) {
        fuse_log(FUSE_LOG_ERR, "fuse: short vmsplice to pipe: %u/%zu\n", (unsigned)moved, headerlen);
        fuse_ll_clear_pipe(se);
        // Nothing reached the device: the request is answered with the error.
        return EIO;
    }

    struct fuse_bufvec pipe_buf = FUSE_BUFVEC_INIT(len);
    pipe_buf.buf[0].flags = FUSE_BUF_IS_FD;
    pipe_buf.buf[0].fd = llp->pipe[1];
    ssize_t copied =
        fuse_buf_copy(&pipe_buf, buf, (enum fuse_buf_copy_flags)(FUSE_BUF_FORCE_SPLICE | FUSE_BUF_SPLICE_NONBLOCK));
    if (copied < 0) {
        if (copied == -EAGAIN || copied == -EINVAL) {
            // EAGAIN with a pipe large enough means this kernel's non-blocking splice cannot be
            // trusted; EINVAL that these buffers cannot be spliced. Either way the pipe holds a
            // header without data.
            if (copied == -EAGAIN) se->broken_splice_nonblock = 1;
            fuse_ll_clear_pipe(se);
            return send_data_without_splice(se, ch, iov, iov_count, buf, len);
        }
        fuse_ll_clear_pipe(se);
        return (int)-copied;
    }

    if (copied != 0 && (size_t)copied < len) {
        // A short count is the end of a file, or a pipe overflowed by small fragments: see whether
        // more data come, and if so send everything through one buffer.
        size_t now_len = copied;
        void* mbuf;
        int res = posix_memalign(&mbuf, pagesize, len);
        if (res != 0) {
            fuse_ll_clear_pipe(se);
            return res;
        }
        struct fuse_bufvec mem_buf = FUSE_BUFVEC_INIT(len);
        mem_buf.buf[0].mem = mbuf;
        mem_buf.off = now_len;
        ssize_t extra = fuse_buf_copy(&mem_buf, buf, (enum fuse_buf_copy_flags)0);
        if (extra > 0) {
            char* header = (char*)malloc(headerlen);
            if (header == NULL) {
                free(mbuf);
                fuse_ll_clear_pipe(se);
                return ENOMEM;
            }
            res = read_back(llp->pipe[0], header, headerlen);
            free(header);
            if (res == 0) res = read_back(llp->pipe[0], (char*)mbuf, now_len);
            if (res != 0) {
                free(mbuf);
                fuse_ll_clear_pipe(se);
                return -res;
            }
            iov[iov_count].iov_base = mbuf;
            iov[iov_count].iov_len = now_len + extra;
            res = fuse_send_msg(se, ch, iov, iov_count + 1);
            free(mbuf);
            return res;
        }
        free(mbuf);
    }

    out->len = headerlen + copied;
    if (se->debug) {
        fuse_log(FUSE_LOG_DEBUG, "   unique: %llu, success, outsize: %i (splice)\n", (unsigned long long)out->unique,
                 out->len);
    }
    unsigned int splice_flags = 0;
    if ((flags & FUSE_BUF_SPLICE_MOVE) && (se->conn.want & FUSE_CAP_SPLICE_MOVE)) splice_flags |= SPLICE_F_MOVE;
    fuse_ll_before_send(se);
    ssize_t spliced = splice(llp->pipe[0], NULL, device_of(se, ch), NULL, out->len, splice_flags);
    if (spliced == -1) {
        int err = errno;
        perror("fuse: splice from pipe");
        fuse_ll_clear_pipe(se);
        return -err;
    }
    if ((size_t)spliced != out->len) {
        fuse_log(FUSE_LOG_ERR, "fuse: short splice from pipe: %u/%u\n", (unsigned)spliced, out->len);
        fuse_ll_clear_pipe(se);
        return -EIO;
    }
    return 0;
}

extern "C" int fuse_reply_err(fuse_req_t req, int err) {
    return send_reply(req, -err, NULL, 0);
}

extern "C" void fuse_reply_none(fuse_req_t req) {
    fuse_free_req(req);
}

extern "C" int fuse_reply_entry(fuse_req_t req, const struct fuse_entry_param* e) {
    // Before 7.4 only ENOENT meant a negative entry.
    if (!e->ino && req->se->conn.proto_minor < 4) return fuse_reply_err(req, ENOENT);
    struct fuse_entry_out arg;
    memset(&arg, 0, sizeof(arg));
    fill_entry(&arg, e);
    size_t size = req->se->conn.proto_minor < 9 ? FUSE_COMPAT_ENTRY_OUT_SIZE : sizeof(arg);
    return send_reply(req, 0, &arg, size);
}

extern "C" int fuse_reply_create(fuse_req_t req, const struct fuse_entry_param* e, const struct fuse_file_info* f) {
    alignas(8) char buf[sizeof(struct fuse_entry_out) + sizeof(struct fuse_open_out)];
    size_t entrysize = req->se->conn.proto_minor < 9 ? FUSE_COMPAT_ENTRY_OUT_SIZE : sizeof(struct fuse_entry_out);
    struct fuse_entry_out entry;
    memset(&entry, 0, sizeof(entry));
    fill_entry(&entry, e);
    struct fuse_open_out open;
    memset(&open, 0, sizeof(open));
    fill_open(&open, f);
    memcpy(buf, &entry, entrysize);
    memcpy(buf + entrysize, &open, sizeof(open));
    return send_reply(req, 0, buf, entrysize + sizeof(open));
}

extern "C" int fuse_reply_attr(fuse_req_t req, const struct stat* attr, double attr_timeout) {
    struct fuse_attr_out arg;
    memset(&arg, 0, sizeof(arg));
    arg.attr_valid = calc_timeout_sec(attr_timeout);
    arg.attr_valid_nsec = calc_timeout_nsec(attr_timeout);
    convert_stat(attr, &arg.attr);
    size_t size = req->se->conn.proto_minor < 9 ? FUSE_COMPAT_ATTR_OUT_SIZE : sizeof(arg);
    return send_reply(req, 0, &arg, size);
}

extern "C" int fuse_reply_readlink(fuse_req_t req, const char* linkname) {
    return send_reply(req, 0, linkname, strlen(linkname));
}

extern "C" int fuse_reply_open(fuse_req_t req, const struct fuse_file_info* f) {
    struct fuse_open_out arg;
    memset(&arg, 0, sizeof(arg));
    fill_open(&arg, f);
    return send_reply(req, 0, &arg, sizeof(arg));
}

extern "C" int fuse_reply_write(fuse_req_t req, size_t count) {
    struct fuse_write_out arg;
    memset(&arg, 0, sizeof(arg));
    arg.size = count;
    return send_reply(req, 0, &arg, sizeof(arg));
}

extern "C" int fuse_reply_buf(fuse_req_t req, const char* buf, size_t size) {
    return send_reply(req, 0, buf, size);
}

extern "C" int fuse_reply_data(fuse_req_t req, struct fuse_bufvec* bufv, enum fuse_buf_copy_flags flags) {
    struct iovec iov[2];
    struct fuse_out_header out;
    out.unique = req->unique;
    out.error = 0;
    iov[0].iov_base = &out;
    iov[0].iov_len = sizeof(out);
    int res = fuse_send_data_iov(req->se, req->ch, iov, 1, bufv, flags);
    if (res <= 0) {
        fuse_free_req(req);
        return res;
    }
    return fuse_reply_err(req, res);
}

extern "C" int fuse_reply_iov(fuse_req_t req, const struct iovec* iov, int count) {
    struct iovec* padded = (struct iovec*)malloc((count + 1) * sizeof(struct iovec));
    if (padded == NULL) return fuse_reply_err(req, ENOMEM);
    memcpy(padded + 1, iov, count * sizeof(struct iovec));
    int res = send_reply_iov(req, 0, padded, count + 1);
    free(padded);
    return res;
}

extern "C" int fuse_reply_statfs(fuse_req_t req, const struct statvfs* stbuf) {
    struct fuse_statfs_out arg;
    memset(&arg, 0, sizeof(arg));
    convert_statfs(stbuf, &arg.st);
    size_t size = req->se->conn.proto_minor < 4 ? FUSE_COMPAT_STATFS_SIZE : sizeof(arg);
    return send_reply(req, 0, &arg, size);
}

extern "C" int fuse_reply_xattr(fuse_req_t req, size_t count) {
    struct fuse_getxattr_out arg;
    memset(&arg, 0, sizeof(arg));
    arg.size = count;
    return send_reply(req, 0, &arg, sizeof(arg));
}

extern "C" int fuse_reply_lock(fuse_req_t req, const struct flock* lock) {
    struct fuse_lk_out arg;
    memset(&arg, 0, sizeof(arg));
    arg.lk.type = lock->l_type;
    if (lock->l_type != F_UNLCK) {
        arg.lk.start = lock->l_start;
        if (lock->l_len == 0) {
            arg.lk.end = kOffsetMax;
        } else {
            arg.lk.end = lock->l_start + lock->l_len - 1;
        }
    }
    arg.lk.pid = lock->l_pid;
    return send_reply(req, 0, &arg, sizeof(arg));
}

extern "C" int fuse_reply_bmap(fuse_req_t req, uint64_t idx) {
    struct fuse_bmap_out arg;
    memset(&arg, 0, sizeof(arg));
    arg.block = idx;
    return send_reply(req, 0, &arg, sizeof(arg));
}

extern "C" int fuse_reply_ioctl_retry(fuse_req_t req, const struct iovec* in_iov, size_t in_count,
                                      const struct iovec* out_iov, size_t out_count) {
    struct fuse_ioctl_out arg;
    memset(&arg, 0, sizeof(arg));
    arg.flags |= FUSE_IOCTL_RETRY;
    arg.in_iovs = in_count;
    arg.out_iovs = out_count;

    struct iovec iov[4];
    int count = 1;
    iov[count].iov_base = &arg;
    iov[count].iov_len = sizeof(arg);
    count++;

    struct fuse_ioctl_iovec* in_fiov = NULL;
    struct fuse_ioctl_iovec* out_fiov = NULL;
    int res;
    if (req->se->conn.proto_minor < 16) {
        if (in_count) {
            iov[count].iov_base = (void*)in_iov;
            iov[count].iov_len = sizeof(in_iov[0]) * in_count;
            count++;
        }
        if (out_count) {
            iov[count].iov_base = (void*)out_iov;
            iov[count].iov_len = sizeof(out_iov[0]) * out_count;
            count++;
        }
    } else {
        // Non-compat 64-bit ioctls cannot be handled on a 32-bit host.
        if (sizeof(void*) == 4 && req->ioctl_64bit) return fuse_reply_err(req, EINVAL);
        if (in_count) {
            in_fiov = ioctl_iovec_copy(in_iov, in_count);
            if (!in_fiov) goto enomem;
            iov[count].iov_base = (void*)in_fiov;
            iov[count].iov_len = sizeof(in_fiov[0]) * in_count;
            count++;
        }
        if (out_count) {
            out_fiov = ioctl_iovec_copy(out_iov, out_count);
            if (!out_fiov) goto enomem;
            iov[count].iov_base = (void*)out_fiov;
            iov[count].iov_len = sizeof(out_fiov[0]) * out_count;
            count++;
        }
    }
    res = send_reply_iov(req, 0, iov, count);
    free(in_fiov);
    free(out_fiov);
    return res;

enomem:
    free(in_fiov);
    free(out_fiov);
    return fuse_reply_err(req, ENOMEM);
}

extern "C" int fuse_reply_ioctl(fuse_req_t req, int result, const void* buf, size_t size) {
    struct fuse_ioctl_out arg;
    memset(&arg, 0, sizeof(arg));
    arg.result = result;
    struct iovec iov[3];
    int count = 1;
    iov[count].iov_base = &arg;
    iov[count].iov_len = sizeof(arg);
    count++;
    if (size) {
        iov[count].iov_base = (void*)buf;
        iov[count].iov_len = size;
        count++;
    }
    return send_reply_iov(req, 0, iov, count);
}

extern "C" int fuse_reply_ioctl_iov(fuse_req_t req, int result, const struct iovec* iov, int count) {
    struct iovec* padded = (struct iovec*)malloc((count + 2) * sizeof(struct iovec));
    if (padded == NULL) return fuse_reply_err(req, ENOMEM);
    struct fuse_ioctl_out arg;
    memset(&arg, 0, sizeof(arg));
    arg.result = result;
    padded[1].iov_base = &arg;
    padded[1].iov_len = sizeof(arg);
    memcpy(&padded[2], iov, count * sizeof(struct iovec));
    int res = send_reply_iov(req, 0, padded, count + 2);
    free(padded);
    return res;
}

extern "C" int fuse_reply_poll(fuse_req_t req, unsigned revents) {
    struct fuse_poll_out arg;
    memset(&arg, 0, sizeof(arg));
    arg.revents = revents;
    return send_reply(req, 0, &arg, sizeof(arg));
}

extern "C" int fuse_reply_lseek(fuse_req_t req, off_t off) {
    struct fuse_lseek_out arg;
    memset(&arg, 0, sizeof(arg));
    arg.offset = off;
    return send_reply(req, 0, &arg, sizeof(arg));
}

extern "C" size_t fuse_add_direntry(fuse_req_t req, char* buf, size_t bufsize, const char* name,
                                    const struct stat* stbuf, off_t off) {
    (void)req;
    size_t namelen = strlen(name);
    size_t entlen = FUSE_NAME_OFFSET + namelen;
    size_t entlen_padded = FUSE_DIRENT_ALIGN(entlen);
    if (buf == NULL || entlen_padded > bufsize) return entlen_padded;

    struct fuse_dirent* dirent = (struct fuse_dirent*)buf;
    dirent->ino = stbuf->st_ino;
    dirent->off = off;
    dirent->namelen = namelen;
    dirent->type = (stbuf->st_mode & S_IFMT) >> 12;
    memcpy(buf + FUSE_NAME_OFFSET, name, namelen);
    memset(buf + entlen, 0, entlen_padded - entlen);
    return entlen_padded;
}

extern "C" size_t fuse_add_direntry_plus(fuse_req_t req, char* buf, size_t bufsize, const char* name,
                                         const struct fuse_entry_param* e, off_t off) {
    (void)req;
    size_t namelen = strlen(name);
    size_t entlen = FUSE_NAME_OFFSET_DIRENTPLUS + namelen;
    size_t entlen_padded = FUSE_DIRENT_ALIGN(entlen);
    if (buf == NULL || entlen_padded > bufsize) return entlen_padded;

    struct fuse_direntplus* dp = (struct fuse_direntplus*)buf;
    memset(&dp->entry_out, 0, sizeof(dp->entry_out));
    fill_entry(&dp->entry_out, e);
    struct fuse_dirent* dirent = &dp->dirent;
    dirent->ino = e->attr.st_ino;
    dirent->off = off;
    dirent->namelen = namelen;
    dirent->type = (e->attr.st_mode & S_IFMT) >> 12;
    memcpy(buf + FUSE_NAME_OFFSET_DIRENTPLUS, name, namelen);
    memset(buf + entlen, 0, entlen_padded - entlen);
    return entlen_padded;
}
