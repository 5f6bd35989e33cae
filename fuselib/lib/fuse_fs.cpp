// The calls through which the library and modules reach one layer of the file-system stack: each
// sets the caller context's private data to the layer's, supplies the default of a missing
// operation, prints the debug lines and, for read and write, adapts between buffer vectors and
// flat memory.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>

#include "fuselib/lib/fuse_highlevel_i.h"

namespace {

void enter(struct fuse_fs* fs) {
    struct fuse_context* context = fuse_get_context();
    if (context) context->private_data = fs->user_data;
}

// The file-handle text of the debug lines: at most 9 digits, or "NULL" without a record.
const char* file_info_string(const struct fuse_file_info* fi, char* buf, size_t len) {
    if (fi == NULL) return "NULL";
    snprintf(buf, len, "%llu", (unsigned long long)fi->fh);
    return buf;
}

unsigned long long fh_of(const struct fuse_file_info* fi) {
    return (unsigned long long)fi->fh;
}

mode_t caller_umask() {
    struct fuse_context* context = fuse_get_context();
    return context ? context->umask : 0;
}

const char* lock_cmd_name(int cmd) {
    switch (cmd) {
        case F_GETLK:
            return "F_GETLK";
        case F_SETLK:
            return "F_SETLK";
        case F_SETLKW:
            return "F_SETLKW";
    }
    return "???";
}

const char* lock_type_name(int type) {
    switch (type) {
        case F_RDLCK:
            return "F_RDLCK";
        case F_WRLCK:
            return "F_WRLCK";
        case F_UNLCK:
            return "F_UNLCK";
    }
    return "???";
}

const char* flock_op_name(int op) {
    switch (op & ~LOCK_NB) {
        case LOCK_SH:
            return "LOCK_SH";
        case LOCK_EX:
            return "LOCK_EX";
        case LOCK_UN:
            return "LOCK_UN";
    }
    return "???";
}

}  // namespace

extern "C" struct fuse_fs* fuse_fs_new(const struct fuse_operations* op, size_t op_size, void* user_data) {
    if (sizeof(struct fuse_operations) < op_size) {
        fuse_log(FUSE_LOG_ERR, "fuse: warning: library too old, some operations may not not work\n");
        op_size = sizeof(struct fuse_operations);
    }
    struct fuse_fs* fs = (struct fuse_fs*)calloc(1, sizeof(struct fuse_fs));
    if (!fs) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate fuse_fs object\n");
        return NULL;
    }
    fs->user_data = user_data;
    if (op) memcpy(&fs->op, op, op_size);
    return fs;
}

extern "C" int fuse_fs_getattr(struct fuse_fs* fs, const char* path, struct stat* buf, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.getattr) return -ENOSYS;
    if (fs->debug) {
        char text[10];
        fuse_log(FUSE_LOG_DEBUG, "getattr[%s] %s\n", file_info_string(fi, text, sizeof(text)), path);
    }
    return fs->op.getattr(path, buf, fi);
}

extern "C" int fuse_fs_rename(struct fuse_fs* fs, const char* oldpath, const char* newpath, unsigned int flags) {
    enter(fs);
    if (!fs->op.rename) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "rename %s %s 0x%x\n", oldpath, newpath, flags);
    return fs->op.rename(oldpath, newpath, flags);
}

extern "C" int fuse_fs_unlink(struct fuse_fs* fs, const char* path) {
    enter(fs);
    if (!fs->op.unlink) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "unlink %s\n", path);
    return fs->op.unlink(path);
}

extern "C" int fuse_fs_rmdir(struct fuse_fs* fs, const char* path) {
    enter(fs);
    if (!fs->op.rmdir) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "rmdir %s\n", path);
    return fs->op.rmdir(path);
}

extern "C" int fuse_fs_symlink(struct fuse_fs* fs, const char* linkname, const char* path) {
    enter(fs);
    if (!fs->op.symlink) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "symlink %s %s\n", linkname, path);
    return fs->op.symlink(linkname, path);
}

extern "C" int fuse_fs_link(struct fuse_fs* fs, const char* oldpath, const char* newpath) {
    enter(fs);
    if (!fs->op.link) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "link %s %s\n", oldpath, newpath);
    return fs->op.link(oldpath, newpath);
}

extern "C" int fuse_fs_release(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.release) return 0;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "release%s[%llu] flags: 0x%x\n", fi->flush ? "+flush" : "", fh_of(fi), fi->flags);
    }
    return fs->op.release(path, fi);
}

extern "C" int fuse_fs_opendir(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.opendir) return 0;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "opendir flags: 0x%x %s\n", fi->flags, path);
    int err = fs->op.opendir(path, fi);
    if (fs->debug && !err) fuse_log(FUSE_LOG_DEBUG, "   opendir[%llu] flags: 0x%x %s\n", fh_of(fi), fi->flags, path);
    return err;
}

extern "C" int fuse_fs_open(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.open) return 0;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "open flags: 0x%x %s\n", fi->flags, path);
    int err = fs->op.open(path, fi);
    if (fs->debug && !err) fuse_log(FUSE_LOG_DEBUG, "   open[%llu] flags: 0x%x %s\n", fh_of(fi), fi->flags, path);
    return err;
}

extern "C" int fuse_fs_read_buf(struct fuse_fs* fs, const char* path, struct fuse_bufvec** bufp, size_t size,
                                off_t off, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.read && !fs->op.read_buf) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "read[%llu] %zu bytes from %llu flags: 0x%x\n", fh_of(fi), size,
                 (unsigned long long)off, fi->flags);
    }

    int res;
    if (fs->op.read_buf) {
        res = fs->op.read_buf(path, bufp, size, off, fi);
        if (res < 0) return res;
    } else {
        struct fuse_bufvec* buf = (struct fuse_bufvec*)malloc(sizeof(struct fuse_bufvec));
        if (buf == NULL) return -ENOMEM;
        void* mem = malloc(size ? size : 1);
        if (mem == NULL) {
            free(buf);
            return -ENOMEM;
        }
        struct fuse_bufvec init = FUSE_BUFVEC_INIT(size);
        *buf = init;
        buf->buf[0].mem = mem;
        *bufp = buf;
        res = fs->op.read(path, (char*)mem, size, off, fi);
        if (res < 0) return res;
        buf->buf[0].size = res;
    }

    size_t returned = *bufp ? fuse_buf_size(*bufp) : 0;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "   read[%llu] %zu bytes from %llu\n", fh_of(fi), returned, (unsigned long long)off);
    }
    if (returned > size) fuse_log(FUSE_LOG_ERR, "fuse: read too many bytes\n");
    return 0;
}

extern "C" int fuse_fs_read(struct fuse_fs* fs, const char* path, char* mem, size_t size, off_t off,
                            struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.read && !fs->op.read_buf) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "read[%llu] %zu bytes from %llu flags: 0x%x\n", fh_of(fi), size,
                 (unsigned long long)off, fi->flags);
    }

    int res;
    if (fs->op.read_buf) {
        struct fuse_bufvec* buf = NULL;
        res = fs->op.read_buf(path, &buf, size, off, fi);
        if (res >= 0) {
            res = 0;
            if (buf) {
                struct fuse_bufvec dst = FUSE_BUFVEC_INIT(size);
                dst.buf[0].mem = mem;
                res = (int)fuse_buf_copy(&dst, buf, (enum fuse_buf_copy_flags)0);
            }
        }
        fuse_free_buf(buf);
    } else {
        res = fs->op.read(path, mem, size, off, fi);
    }

    if (fs->debug && res >= 0) {
        fuse_log(FUSE_LOG_DEBUG, "   read[%llu] %u bytes from %llu\n", fh_of(fi), res, (unsigned long long)off);
    }
    if (res >= 0 && res > (int)size) fuse_log(FUSE_LOG_ERR, "fuse: read too many bytes\n");
    return res;
}

extern "C" int fuse_fs_write_buf(struct fuse_fs* fs, const char* path, struct fuse_bufvec* buf, off_t off,
                                 struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.write_buf && !fs->op.write) return -ENOSYS;
    size_t size = fuse_buf_size(buf);
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "write%s[%llu] %zu bytes to %llu flags: 0x%x\n", fi->writepage ? "page" : "",
                 fh_of(fi), size, (unsigned long long)off, fi->flags);
    }

    int res;
    if (fs->op.write_buf) {
        res = fs->op.write_buf(path, buf, off, fi);
    } else if (buf->count == 1 && !(buf->buf[0].flags & FUSE_BUF_IS_FD)) {
        res = fs->op.write(path, (const char*)buf->buf[0].mem, buf->buf[0].size, off, fi);
    } else {
        void* mem = malloc(size ? size : 1);
        if (mem == NULL) return -ENOMEM;
        struct fuse_bufvec tmp = FUSE_BUFVEC_INIT(size);
        tmp.buf[0].mem = mem;
        ssize_t copied = fuse_buf_copy(&tmp, buf, (enum fuse_buf_copy_flags)0);
        if (copied <= 0) {
            res = (int)copied;
        } else {
            res = fs->op.write(path, (const char*)mem, copied, off, fi);
        }
        free(mem);
    }

    if (fs->debug && res >= 0) {
        fuse_log(FUSE_LOG_DEBUG, "   write%s[%llu] %u bytes to %llu\n", fi->writepage ? "page" : "", fh_of(fi),
                 res, (unsigned long long)off);
    }
    if (res > (int)size) fuse_log(FUSE_LOG_ERR, "fuse: wrote too many bytes\n");
    return res;
}

extern "C" int fuse_fs_write(struct fuse_fs* fs, const char* path, const char* mem, size_t size, off_t off,
                             struct fuse_file_info* fi) {
    struct fuse_bufvec bufv = FUSE_BUFVEC_INIT(size);
    bufv.buf[0].mem = (void*)mem;
    return fuse_fs_write_buf(fs, path, &bufv, off, fi);
}

extern "C" int fuse_fs_fsync(struct fuse_fs* fs, const char* path, int datasync, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.fsync) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "fsync[%llu] datasync: %i\n", fh_of(fi), datasync);
    return fs->op.fsync(path, datasync, fi);
}

extern "C" int fuse_fs_fsyncdir(struct fuse_fs* fs, const char* path, int datasync, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.fsyncdir) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "fsyncdir[%llu] datasync: %i\n", fh_of(fi), datasync);
    return fs->op.fsyncdir(path, datasync, fi);
}

extern "C" int fuse_fs_flush(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.flush) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "flush[%llu]\n", fh_of(fi));
    return fs->op.flush(path, fi);
}

extern "C" int fuse_fs_statfs(struct fuse_fs* fs, const char* path, struct statvfs* buf) {
    enter(fs);
    if (!fs->op.statfs) {
        buf->f_namemax = 255;
        buf->f_bsize = 512;
        return 0;
    }
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "statfs %s\n", path);
    return fs->op.statfs(path, buf);
}

extern "C" int fuse_fs_releasedir(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.releasedir) return 0;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "releasedir[%llu] flags: 0x%x\n", fh_of(fi), fi->flags);
    return fs->op.releasedir(path, fi);
}

extern "C" int fuse_fs_readdir(struct fuse_fs* fs, const char* path, void* buf, fuse_fill_dir_t filler, off_t off,
                               struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    enter(fs);
    if (!fs->op.readdir) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "readdir%s[%llu] from %llu\n", (flags & FUSE_READDIR_PLUS) ? "plus" : "", fh_of(fi),
                 (unsigned long long)off);
    }
    return fs->op.readdir(path, buf, filler, off, fi, flags);
}

extern "C" int fuse_fs_create(struct fuse_fs* fs, const char* path, mode_t mode, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.create) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "create flags: 0x%x %s 0%o umask=0%03o\n", fi->flags, path, mode, caller_umask());
    }
    int err = fs->op.create(path, mode, fi);
    if (fs->debug && !err) fuse_log(FUSE_LOG_DEBUG, "   create[%llu] flags: 0x%x %s\n", fh_of(fi), fi->flags, path);
    return err;
}

extern "C" int fuse_fs_lock(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi, int cmd,
                            struct flock* lock) {
    enter(fs);
    if (!fs->op.lock) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "lock[%llu] %s %s start: %llu len: %llu pid: %llu\n", fh_of(fi), lock_cmd_name(cmd),
                 lock_type_name(lock->l_type), (unsigned long long)lock->l_start, (unsigned long long)lock->l_len,
                 (unsigned long long)lock->l_pid);
    }
    return fs->op.lock(path, fi, cmd, lock);
}

extern "C" int fuse_fs_flock(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi, int op) {
    enter(fs);
    if (!fs->op.flock) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "lock[%llu] %s%s\n", fh_of(fi), flock_op_name(op), (op & LOCK_NB) ? "|LOCK_NB" : "");
    }
    return fs->op.flock(path, fi, op);
}

extern "C" int fuse_fs_chown(struct fuse_fs* fs, const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.chown) return -ENOSYS;
    if (fs->debug) {
        char text[10];
        fuse_log(FUSE_LOG_DEBUG, "chown[%s] %s %lu %lu\n", file_info_string(fi, text, sizeof(text)), path,
                 (unsigned long)uid, (unsigned long)gid);
    }
    return fs->op.chown(path, uid, gid, fi);
}

extern "C" int fuse_fs_truncate(struct fuse_fs* fs, const char* path, off_t size, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.truncate) return -ENOSYS;
    if (fs->debug) {
        char text[10];
        fuse_log(FUSE_LOG_DEBUG, "truncate[%s] %llu\n", file_info_string(fi, text, sizeof(text)),
                 (unsigned long long)size);
    }
    return fs->op.truncate(path, size, fi);
}

extern "C" int fuse_fs_utimens(struct fuse_fs* fs, const char* path, const struct timespec tv[2],
                               struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.utimens) return -ENOSYS;
    if (fs->debug) {
        char text[10];
        fuse_log(FUSE_LOG_DEBUG, "utimens[%s] %s %li.%09lu %li.%09lu\n", file_info_string(fi, text, sizeof(text)),
                 path, (long)tv[0].tv_sec, (unsigned long)tv[0].tv_nsec, (long)tv[1].tv_sec,
                 (unsigned long)tv[1].tv_nsec);
    }
    return fs->op.utimens(path, tv, fi);
}

extern "C" int fuse_fs_access(struct fuse_fs* fs, const char* path, int mask) {
    enter(fs);
    if (!fs->op.access) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "access %s 0%o\n", path, mask);
    return fs->op.access(path, mask);
}

extern "C" int fuse_fs_readlink(struct fuse_fs* fs, const char* path, char* buf, size_t len) {
    enter(fs);
    if (!fs->op.readlink) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "readlink %s %lu\n", path, (unsigned long)len);
    return fs->op.readlink(path, buf, len);
}

extern "C" int fuse_fs_mknod(struct fuse_fs* fs, const char* path, mode_t mode, dev_t rdev) {
    enter(fs);
    if (!fs->op.mknod) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "mknod %s 0%o 0x%llx umask=0%03o\n", path, mode, (unsigned long long)rdev,
                 caller_umask());
    }
    return fs->op.mknod(path, mode, rdev);
}

extern "C" int fuse_fs_mkdir(struct fuse_fs* fs, const char* path, mode_t mode) {
    enter(fs);
    if (!fs->op.mkdir) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "mkdir %s 0%o umask=0%03o\n", path, mode, caller_umask());
    return fs->op.mkdir(path, mode);
}

extern "C" int fuse_fs_setxattr(struct fuse_fs* fs, const char* path, const char* name, const char* value,
                                size_t size, int flags) {
    enter(fs);
    if (!fs->op.setxattr) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "setxattr %s %s %lu 0x%x\n", path, name, (unsigned long)size, flags);
    return fs->op.setxattr(path, name, value, size, flags);
}

extern "C" int fuse_fs_getxattr(struct fuse_fs* fs, const char* path, const char* name, char* value, size_t size) {
    enter(fs);
    if (!fs->op.getxattr) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "getxattr %s %s %lu\n", path, name, (unsigned long)size);
    return fs->op.getxattr(path, name, value, size);
}

extern "C" int fuse_fs_listxattr(struct fuse_fs* fs, const char* path, char* list, size_t size) {
    enter(fs);
    if (!fs->op.listxattr) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "listxattr %s %lu\n", path, (unsigned long)size);
    return fs->op.listxattr(path, list, size);
}

extern "C" int fuse_fs_bmap(struct fuse_fs* fs, const char* path, size_t blocksize, uint64_t* idx) {
    enter(fs);
    if (!fs->op.bmap) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "bmap %s blocksize: %lu index: %llu\n", path, (unsigned long)blocksize,
                 (unsigned long long)*idx);
    }
    return fs->op.bmap(path, blocksize, idx);
}

extern "C" int fuse_fs_removexattr(struct fuse_fs* fs, const char* path, const char* name) {
    enter(fs);
    if (!fs->op.removexattr) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "removexattr %s %s\n", path, name);
    return fs->op.removexattr(path, name);
}

extern "C" int fuse_fs_ioctl(struct fuse_fs* fs, const char* path, unsigned int cmd, void* arg,
                             struct fuse_file_info* fi, unsigned int flags, void* data) {
    enter(fs);
    if (!fs->op.ioctl) return -ENOSYS;
    if (fs->debug) fuse_log(FUSE_LOG_DEBUG, "ioctl[%llu] 0x%x flags: 0x%x\n", fh_of(fi), cmd, flags);
    return fs->op.ioctl(path, cmd, arg, fi, flags, data);
}

extern "C" int fuse_fs_poll(struct fuse_fs* fs, const char* path, struct fuse_file_info* fi,
                            struct fuse_pollhandle* ph, unsigned* reventsp) {
    enter(fs);
    if (!fs->op.poll) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "poll[%llu] ph: %p, events 0x%x\n", fh_of(fi), (void*)ph, fi->poll_events);
    }
    int res = fs->op.poll(path, fi, ph, reventsp);
    if (fs->debug && !res) fuse_log(FUSE_LOG_DEBUG, "   poll[%llu] revents: 0x%x\n", fh_of(fi), *reventsp);
    return res;
}

extern "C" int fuse_fs_fallocate(struct fuse_fs* fs, const char* path, int mode, off_t offset, off_t length,
                                 struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.fallocate) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "fallocate %s mode %x, offset: %llu, length: %llu\n", path, mode,
                 (unsigned long long)offset, (unsigned long long)length);
    }
    return fs->op.fallocate(path, mode, offset, length, fi);
}

extern "C" ssize_t fuse_fs_copy_file_range(struct fuse_fs* fs, const char* path_in, struct fuse_file_info* fi_in,
                                           off_t off_in, const char* path_out, struct fuse_file_info* fi_out,
                                           off_t off_out, size_t len, int flags) {
    enter(fs);
    if (!fs->op.copy_file_range) return -ENOSYS;
    if (fs->debug) {
        fuse_log(FUSE_LOG_DEBUG, "copy_file_range from %s:%llu to %s:%llu, length: %llu\n", path_in,
                 (unsigned long long)off_in, path_out, (unsigned long long)off_out, (unsigned long long)len);
    }
    return fs->op.copy_file_range(path_in, fi_in, off_in, path_out, fi_out, off_out, len, flags);
}

extern "C" off_t fuse_fs_lseek(struct fuse_fs* fs, const char* path, off_t off, int whence,
                               struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.lseek) return -ENOSYS;
    if (fs->debug) {
        char text[10];
        fuse_log(FUSE_LOG_DEBUG, "lseek[%s] %llu %d\n", file_info_string(fi, text, sizeof(text)),
                 (unsigned long long)off, whence);
    }
    return fs->op.lseek(path, off, whence, fi);
}

extern "C" int fuse_fs_chmod(struct fuse_fs* fs, const char* path, mode_t mode, struct fuse_file_info* fi) {
    enter(fs);
    if (!fs->op.chmod) return -ENOSYS;
    if (fs->debug) {
        char text[10];
        fuse_log(FUSE_LOG_DEBUG, "chmod[%s] %s %llo\n", file_info_string(fi, text, sizeof(text)), path,
                 (unsigned long long)mode);
    }
    return fs->op.chmod(path, mode, fi);
}

extern "C" void fuse_fs_init(struct fuse_fs* fs, struct fuse_conn_info* conn, struct fuse_config* cfg) {
    enter(fs);
    if (!fs->op.write_buf) conn->want &= ~FUSE_CAP_SPLICE_READ;
    if (!fs->op.lock) conn->want &= ~FUSE_CAP_POSIX_LOCKS;
    if (!fs->op.flock) conn->want &= ~FUSE_CAP_FLOCK_LOCKS;
    if (fs->op.init) fs->user_data = fs->op.init(conn, cfg);
}

extern "C" void fuse_fs_destroy(struct fuse_fs* fs) {
    enter(fs);
    if (fs->op.destroy) fs->op.destroy(fs->user_data);
    if (fs->m) fuse_put_module(fs->m);
    free(fs);
}
