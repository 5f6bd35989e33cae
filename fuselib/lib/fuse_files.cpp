// Request handlers of the high-level library for open files and their data: open and create
// (counting open handles per node and deciding whether the kernel may keep its cached data), read
// (releasing the file system's buffer vector exactly once, after the reply), write, flush,
// release (removing a hidden file at its last close), fsync, ioctl, poll, fallocate,
// copy_file_range and lseek.

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <linux/fuse.h>

#include "fuselib/lib/fuse_handlers.h"

namespace {

// With auto_cache, lets the kernel keep its cached data while size and modification time stay
// as they were when the data were cached. Called and returns with the handle's lock held.
void open_auto_cache(struct fuse* f, fuse_ino_t ino, const char* path, struct fuse_file_info* fi) {
    struct node* node = get_node(f, ino);
    if (node->cache_valid) {
        struct timespec now;
        fuse_curr_time(&now);
        if (fuse_diff_timespec(&now, &node->stat_updated) > f->conf.ac_attr_timeout) {
            struct stat stbuf;
            pthread_mutex_unlock(&f->lock);
            int err = fuse_fs_getattr(f->fs, path, &stbuf, fi);
            pthread_mutex_lock(&f->lock);
            // The node cannot go away meanwhile: the kernel holds its lookup while opening it.
            node = get_node(f, ino);
            if (!err) {
                update_stat(node, &stbuf);
            } else {
                node->cache_valid = 0;
            }
        }
    }
    if (node->cache_valid) fi->keep_cache = 1;
    node->cache_valid = 1;
}

void fuse_do_release(struct fuse* f, fuse_ino_t ino, const char* path, struct fuse_file_info* fi) {
    bool unlink_hidden = false;
    fuse_fs_release(f->fs, path, fi);

    pthread_mutex_lock(&f->lock);
    struct node* node = get_node(f, ino);
    assert(node->open_count > 0);
    if (node->open_count > 0) --node->open_count;
    if (node->is_hidden && !node->open_count) {
        unlink_hidden = true;
        node->is_hidden = 0;
    }
    pthread_mutex_unlock(&f->lock);

    if (unlink_hidden) {
        if (path) {
            fuse_fs_unlink(f->fs, path);
        } else if (f->conf.nullpath_ok) {
            char* unlinkpath = NULL;
            if (get_path(f, ino, &unlinkpath) == 0) fuse_fs_unlink(f->fs, unlinkpath);
            free_path(f, ino, unlinkpath);
        }
    }
}

// Flushes, then drops every POSIX lock of the handle's owner in the file system and in the node's
// list. Returns the flush result; -ENOSYS only when neither flush nor lock exists.
int fuse_flush_common(struct fuse* f, fuse_req_t req, fuse_ino_t ino, const char* path, struct fuse_file_info* fi) {
    struct fuse_intr_data d;
    fuse_prepare_interrupt(f, req, &d);
    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    int err = fuse_fs_flush(f->fs, path, fi);
    int errlock = fuse_fs_lock(f->fs, path, fi, F_SETLK, &lock);
    fuse_finish_interrupt(f, req, &d);

    if (errlock != -ENOSYS) {
        struct lock l;
        memset(&l, 0, sizeof(l));
        l.type = F_UNLCK;
        l.start = 0;
        l.end = FUSE_OFFSET_MAX;
        l.owner = fi->lock_owner;
        pthread_mutex_lock(&f->lock);
        locks_insert(get_node(f, ino), &l);
        pthread_mutex_unlock(&f->lock);
        // With a lock operation a flush is always needed, so a missing flush is no failure.
        if (err == -ENOSYS) err = 0;
    }
    return err;
}

}  // namespace

void fuse_lib_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_open(f->fs, path, fi);
        if (!err) {
            if (f->conf.direct_io) fi->direct_io = 1;
            if (f->conf.kernel_cache) fi->keep_cache = 1;
            if (f->conf.auto_cache) {
                pthread_mutex_lock(&f->lock);
                open_auto_cache(f, ino, path, fi);
                pthread_mutex_unlock(&f->lock);
            }
        }
        fuse_finish_interrupt(f, req, &d);
    }
    if (!err) {
        pthread_mutex_lock(&f->lock);
        get_node(f, ino)->open_count++;
        pthread_mutex_unlock(&f->lock);
        // -ENOENT: the open was interrupted and the kernel will never release the file.
        if (fuse_reply_open(req, fi) == -ENOENT) fuse_do_release(f, ino, path, fi);
    } else {
        reply_err(req, err);
    }
    free_path(f, ino, path);
}

void fuse_lib_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_entry_param e;
    char* path = NULL;
    int err = get_path_name(f, parent, name, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_create(f->fs, path, mode, fi);
        if (!err) {
            err = lookup_path(f, parent, name, path, &e, fi);
            if (err) {
                fuse_fs_release(f->fs, path, fi);
            } else if (!S_ISREG(e.attr.st_mode)) {
                err = -EIO;
                fuse_fs_release(f->fs, path, fi);
                forget_node(f, e.ino, 1);
            } else {
                if (f->conf.direct_io) fi->direct_io = 1;
                if (f->conf.kernel_cache) fi->keep_cache = 1;
            }
        }
        fuse_finish_interrupt(f, req, &d);
    }
    if (!err) {
        pthread_mutex_lock(&f->lock);
        get_node(f, e.ino)->open_count++;
        pthread_mutex_unlock(&f->lock);
        if (fuse_reply_create(req, &e, fi) == -ENOENT) {
            fuse_do_release(f, e.ino, path, fi);
            forget_node(f, e.ino, 1);
        }
    } else {
        reply_err(req, err);
    }
    free_path(f, parent, path);
}

void fuse_lib_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_bufvec* buf = NULL;
    char* path = NULL;
    int res = get_path_nullok(f, ino, &path);
    if (res == 0) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        res = fuse_fs_read_buf(f->fs, path, &buf, size, off, fi);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    if (res == 0) {
        if (buf) {
            fuse_reply_data(req, buf, FUSE_BUF_SPLICE_MOVE);
        } else {
            fuse_reply_buf(req, NULL, 0);
        }
    } else {
        reply_err(req, res);
    }
    // Exactly once, on every path, and only after the reply has been written.
    fuse_free_buf(buf);
}

void fuse_lib_write_buf(fuse_req_t req, fuse_ino_t ino, struct fuse_bufvec* buf, off_t off,
                        struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int res = get_path_nullok(f, ino, &path);
    if (res == 0) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        res = fuse_fs_write_buf(f->fs, path, buf, off, fi);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    if (res >= 0) {
        fuse_reply_write(req, res);
    } else {
        reply_err(req, res);
    }
}

void fuse_lib_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = get_path_nullok(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_fsync(f->fs, path, datasync, fi);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    reply_err(req, err);
}

void fuse_lib_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    get_path_nullok(f, ino, &path);
    int err = fuse_flush_common(f, req, ino, path, fi);
    free_path(f, ino, path);
    reply_err(req, err);
}

void fuse_lib_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = 0;
    get_path_nullok(f, ino, &path);
    if (fi->flush) {
        err = fuse_flush_common(f, req, ino, path, fi);
        if (err == -ENOSYS) err = 0;
    }
    struct fuse_intr_data d;
    fuse_prepare_interrupt(f, req, &d);
    fuse_do_release(f, ino, path, fi);
    fuse_finish_interrupt(f, req, &d);
    free_path(f, ino, path);
    reply_err(req, err);
}

void fuse_lib_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void* arg, struct fuse_file_info* llfi,
                    unsigned int flags, const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_file_info fi;
    char* path = NULL;
    char* out_buf = NULL;
    int err = -EPERM;
    if (flags & FUSE_IOCTL_UNRESTRICTED) goto err;

    if (flags & FUSE_IOCTL_DIR) {
        memset(&fi, 0, sizeof(fi));
        fi.fh = ((const struct fuse_dh*)(uintptr_t)llfi->fh)->fh;
    } else {
        fi = *llfi;
    }
    if (out_bufsz) {
        err = -ENOMEM;
        out_buf = (char*)malloc(out_bufsz);
        if (!out_buf) goto err;
        // The kernel sends equal sizes when both are given; never copy past either buffer.
        if (in_bufsz) memcpy(out_buf, in_buf, in_bufsz < out_bufsz ? in_bufsz : out_bufsz);
    }

    err = get_path_nullok(f, ino, &path);
    if (err) goto err;
    {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_ioctl(f->fs, path, cmd, arg, &fi, flags, out_buf ? (void*)out_buf : (void*)in_buf);
        fuse_finish_interrupt(f, req, &d);
    }
    free_path(f, ino, path);
    if (err < 0) goto err;
    fuse_reply_ioctl(req, err, out_buf, out_bufsz);
    goto out;
err:
    reply_err(req, err);
out:
    free(out_buf);
}

void fuse_lib_poll(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct fuse_pollhandle* ph) {
    struct fuse* f = req_fuse_prepare(req);
    unsigned revents = 0;
    char* path = NULL;
    int err = get_path_nullok(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_poll(f->fs, path, fi, ph, &revents);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    if (!err) {
        fuse_reply_poll(req, revents);
    } else {
        reply_err(req, err);
    }
}

void fuse_lib_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                        struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = get_path_nullok(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_fallocate(f->fs, path, mode, offset, length, fi);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    reply_err(req, err);
}

void fuse_lib_copy_file_range(fuse_req_t req, fuse_ino_t nodeid_in, off_t off_in, struct fuse_file_info* fi_in,
                              fuse_ino_t nodeid_out, off_t off_out, struct fuse_file_info* fi_out, size_t len,
                              int flags) {
    struct fuse* f = req_fuse_prepare(req);
    char* path_in = NULL;
    char* path_out = NULL;
    int err = get_path_nullok(f, nodeid_in, &path_in);
    if (err) {
        reply_err(req, err);
        return;
    }
    err = get_path_nullok(f, nodeid_out, &path_out);
    if (err) {
        free_path(f, nodeid_in, path_in);
        reply_err(req, err);
        return;
    }
    struct fuse_intr_data d;
    fuse_prepare_interrupt(f, req, &d);
    ssize_t res = fuse_fs_copy_file_range(f->fs, path_in, fi_in, off_in, path_out, fi_out, off_out, len, flags);
    fuse_finish_interrupt(f, req, &d);
    if (res >= 0) {
        fuse_reply_write(req, res);
    } else {
        reply_err(req, (int)res);
    }
    free_path(f, nodeid_in, path_in);
    free_path(f, nodeid_out, path_out);
}

void fuse_lib_lseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = get_path(f, ino, &path);
    if (err) {
        reply_err(req, err);
        return;
    }
    struct fuse_intr_data d;
    fuse_prepare_interrupt(f, req, &d);
    off_t res = fuse_fs_lseek(f->fs, path, off, whence, fi);
    fuse_finish_interrupt(f, req, &d);
    free_path(f, ino, path);
    if (res >= 0) {
        fuse_reply_lseek(req, res);
    } else {
        reply_err(req, (int)res);
    }
}
