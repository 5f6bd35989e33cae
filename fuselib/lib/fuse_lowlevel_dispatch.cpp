// Dispatching one received request: checks against the session's state and access rule,
// interrupt registration, decoding of the opcode's record and the call of the file system's
// operation, or the library's own answer when the operation is missing.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <linux/fuse.h>

#include "fuselib/lib/fuse_i.h"

#ifndef FUSE_COMPAT_SETXATTR_IN_SIZE
#define FUSE_COMPAT_SETXATTR_IN_SIZE 8
#endif

namespace {

// The first byte behind a record.
#define PARAM(inarg) ((char*)(inarg) + sizeof(*(inarg)))

// The largest 64-bit offset: a lock to the end of the file.
const uint64_t kOffsetMax = 0x7fffffffffffffffULL;

// Opcodes up to this one are in the table; CUSE_INIT (4096) is handled apart.
const uint32_t kLastOpcode = FUSE_COPY_FILE_RANGE;

void fill_fi(struct fuse_file_info* fi) {
    memset(fi, 0, sizeof(*fi));
}

unsigned minor_of(fuse_req_t req) {
    return req->se->conn.proto_minor;
}

const struct fuse_lowlevel_ops& ops_of(fuse_req_t req) {
    return req->se->op;
}

void do_lookup(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const char* name = (const char*)inarg;
    if (ops_of(req).lookup) {
        ops_of(req).lookup(req, nodeid, name);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_forget(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_forget_in* arg = (const struct fuse_forget_in*)inarg;
    if (ops_of(req).forget) {
        ops_of(req).forget(req, nodeid, arg->nlookup);
    } else {
        fuse_reply_none(req);
    }
}

void do_batch_forget(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    (void)nodeid;
    struct fuse_session* se = req->se;
    const struct fuse_batch_forget_in* arg = (const struct fuse_batch_forget_in*)inarg;
    struct fuse_forget_one* param = (struct fuse_forget_one*)PARAM(arg);

    if (se->op.forget_multi) {
        se->op.forget_multi(req, arg->count, (struct fuse_forget_data*)param);
        return;
    }
    if (se->op.forget) {
        for (unsigned i = 0; i < arg->count; i++) {
            struct fuse_req* one = fuse_ll_alloc_req(se);
            if (one == NULL) break;
            one->unique = req->unique;
            one->ctx = req->ctx;
            one->ch = NULL;
            se->op.forget(one, param[i].nodeid, param[i].nlookup);
        }
    }
    fuse_reply_none(req);
}

void do_getattr(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    struct fuse_file_info* fip = NULL;
    struct fuse_file_info fi;
    if (minor_of(req) >= 9) {
        const struct fuse_getattr_in* arg = (const struct fuse_getattr_in*)inarg;
        if (arg->getattr_flags & FUSE_GETATTR_FH) {
            fill_fi(&fi);
            fi.fh = arg->fh;
            fip = &fi;
        }
    }
    if (ops_of(req).getattr) {
        ops_of(req).getattr(req, nodeid, fip);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_setattr(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_setattr_in* arg = (const struct fuse_setattr_in*)inarg;
    if (!ops_of(req).setattr) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    struct stat stbuf;
    memset(&stbuf, 0, sizeof(stbuf));
    stbuf.st_mode = arg->mode;
    stbuf.st_uid = arg->uid;
    stbuf.st_gid = arg->gid;
    stbuf.st_size = arg->size;
    stbuf.st_atim.tv_sec = arg->atime;
    stbuf.st_mtim.tv_sec = arg->mtime;
    stbuf.st_ctim.tv_sec = arg->ctime;
    stbuf.st_atim.tv_nsec = arg->atimensec;
    stbuf.st_mtim.tv_nsec = arg->mtimensec;
    stbuf.st_ctim.tv_nsec = arg->ctimensec;

    uint32_t valid = arg->valid;
    struct fuse_file_info* fip = NULL;
    struct fuse_file_info fi;
    if (valid & FATTR_FH) {
        valid &= ~FATTR_FH;
        fill_fi(&fi);
        fi.fh = arg->fh;
        fip = &fi;
    }
    valid &= FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME |
             FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME;
    ops_of(req).setattr(req, nodeid, &stbuf, valid, fip);
}

void do_readlink(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    (void)inarg;
    if (ops_of(req).readlink) {
        ops_of(req).readlink(req, nodeid);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_mknod(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_mknod_in* arg = (const struct fuse_mknod_in*)inarg;
    const char* name = PARAM(arg);
    if (minor_of(req) >= 12) {
        req->ctx.umask = arg->umask;
    } else {
        name = (const char*)inarg + FUSE_COMPAT_MKNOD_IN_SIZE;
    }
    if (ops_of(req).mknod) {
        ops_of(req).mknod(req, nodeid, name, arg->mode, arg->rdev);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_mkdir(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_mkdir_in* arg = (const struct fuse_mkdir_in*)inarg;
    if (minor_of(req) >= 12) req->ctx.umask = arg->umask;
    if (ops_of(req).mkdir) {
        ops_of(req).mkdir(req, nodeid, PARAM(arg), arg->mode);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_unlink(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    if (ops_of(req).unlink) {
        ops_of(req).unlink(req, nodeid, (const char*)inarg);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_rmdir(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    if (ops_of(req).rmdir) {
        ops_of(req).rmdir(req, nodeid, (const char*)inarg);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_symlink(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const char* name = (const char*)inarg;
    const char* linkname = name + strlen(name) + 1;
    if (ops_of(req).symlink) {
        ops_of(req).symlink(req, linkname, nodeid, name);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_rename(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_rename_in* arg = (const struct fuse_rename_in*)inarg;
    const char* oldname = PARAM(arg);
    const char* newname = oldname + strlen(oldname) + 1;
    if (ops_of(req).rename) {
        ops_of(req).rename(req, nodeid, oldname, arg->newdir, newname, 0);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_rename2(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_rename2_in* arg = (const struct fuse_rename2_in*)inarg;
    const char* oldname = PARAM(arg);
    const char* newname = oldname + strlen(oldname) + 1;
    if (ops_of(req).rename) {
        ops_of(req).rename(req, nodeid, oldname, arg->newdir, newname, arg->flags);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_link(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_link_in* arg = (const struct fuse_link_in*)inarg;
    if (ops_of(req).link) {
        ops_of(req).link(req, arg->oldnodeid, nodeid, PARAM(arg));
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_create(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_create_in* arg = (const struct fuse_create_in*)inarg;
    if (!ops_of(req).create) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.flags = arg->flags;
    const char* name = PARAM(arg);
    if (minor_of(req) >= 12) {
        req->ctx.umask = arg->umask;
    } else {
        name = (const char*)inarg + sizeof(struct fuse_open_in);
    }
    ops_of(req).create(req, nodeid, name, arg->mode, &fi);
}

void do_open(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_open_in* arg = (const struct fuse_open_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.flags = arg->flags;
    if (ops_of(req).open) {
        ops_of(req).open(req, nodeid, &fi);
    } else {
        fuse_reply_open(req, &fi);
    }
}

void do_read(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_read_in* arg = (const struct fuse_read_in*)inarg;
    if (!ops_of(req).read) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    if (minor_of(req) >= 9) {
        fi.lock_owner = arg->lock_owner;
        fi.flags = arg->flags;
    }
    ops_of(req).read(req, nodeid, arg->size, arg->offset, &fi);
}

void do_write(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_write_in* arg = (const struct fuse_write_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    fi.writepage = (arg->write_flags & FUSE_WRITE_CACHE) != 0;
    const char* param;
    if (minor_of(req) < 9) {
        param = (const char*)inarg + FUSE_COMPAT_WRITE_IN_SIZE;
    } else {
        fi.lock_owner = arg->lock_owner;
        fi.flags = arg->flags;
        param = PARAM(arg);
    }
    if (ops_of(req).write) {
        ops_of(req).write(req, nodeid, param, arg->size, arg->offset, &fi);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_write_buf(fuse_req_t req, fuse_ino_t nodeid, const void* inarg, const struct fuse_buf* ibuf) {
    struct fuse_session* se = req->se;
    const struct fuse_write_in* arg = (const struct fuse_write_in*)inarg;
    struct fuse_bufvec bufv = FUSE_BUFVEC_INIT(0);
    bufv.buf[0] = *ibuf;

    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    fi.writepage = (arg->write_flags & FUSE_WRITE_CACHE) != 0;

    if (se->conn.proto_minor < 9) {
        // Such an old kernel never splices, so the buffer is memory.
        bufv.buf[0].mem = (char*)inarg + FUSE_COMPAT_WRITE_IN_SIZE;
        bufv.buf[0].size -= sizeof(struct fuse_in_header) + FUSE_COMPAT_WRITE_IN_SIZE;
    } else {
        fi.lock_owner = arg->lock_owner;
        fi.flags = arg->flags;
        // A spliced request's pipe already stands at the data.
        if (!(bufv.buf[0].flags & FUSE_BUF_IS_FD)) bufv.buf[0].mem = PARAM(arg);
        bufv.buf[0].size -= sizeof(struct fuse_in_header) + sizeof(struct fuse_write_in);
    }
    if (bufv.buf[0].size < arg->size) {
        fuse_log(FUSE_LOG_ERR, "fuse: do_write_buf: buffer size too small\n");
        fuse_reply_err(req, EIO);
    } else {
        bufv.buf[0].size = arg->size;
        se->op.write_buf(req, nodeid, &bufv, arg->offset, &fi);
    }
    // Leftover data must not precede the next request.
    if ((ibuf->flags & FUSE_BUF_IS_FD) && bufv.idx < bufv.count) fuse_ll_clear_pipe(se);
}

void do_flush(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_flush_in* arg = (const struct fuse_flush_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    fi.flush = 1;
    if (minor_of(req) >= 7) fi.lock_owner = arg->lock_owner;
    if (ops_of(req).flush) {
        ops_of(req).flush(req, nodeid, &fi);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_release(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_release_in* arg = (const struct fuse_release_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.flags = arg->flags;
    fi.fh = arg->fh;
    if (minor_of(req) >= 8) {
        fi.flush = (arg->release_flags & FUSE_RELEASE_FLUSH) ? 1 : 0;
        fi.lock_owner = arg->lock_owner;
    }
    if (arg->release_flags & FUSE_RELEASE_FLOCK_UNLOCK) {
        fi.flock_release = 1;
        fi.lock_owner = arg->lock_owner;
    }
    if (ops_of(req).release) {
        ops_of(req).release(req, nodeid, &fi);
    } else {
        fuse_reply_err(req, 0);
    }
}

void do_fsync(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_fsync_in* arg = (const struct fuse_fsync_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    if (ops_of(req).fsync) {
        ops_of(req).fsync(req, nodeid, arg->fsync_flags & 1, &fi);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_opendir(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_open_in* arg = (const struct fuse_open_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.flags = arg->flags;
    if (ops_of(req).opendir) {
        ops_of(req).opendir(req, nodeid, &fi);
    } else {
        fuse_reply_open(req, &fi);
    }
}

void do_readdir(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_read_in* arg = (const struct fuse_read_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    if (ops_of(req).readdir) {
        ops_of(req).readdir(req, nodeid, arg->size, arg->offset, &fi);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_readdirplus(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_read_in* arg = (const struct fuse_read_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    if (ops_of(req).readdirplus) {
        ops_of(req).readdirplus(req, nodeid, arg->size, arg->offset, &fi);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_releasedir(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_release_in* arg = (const struct fuse_release_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.flags = arg->flags;
    fi.fh = arg->fh;
    if (ops_of(req).releasedir) {
        ops_of(req).releasedir(req, nodeid, &fi);
    } else {
        fuse_reply_err(req, 0);
    }
}

void do_fsyncdir(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_fsync_in* arg = (const struct fuse_fsync_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    if (ops_of(req).fsyncdir) {
        ops_of(req).fsyncdir(req, nodeid, arg->fsync_flags & 1, &fi);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_statfs(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    (void)inarg;
    if (ops_of(req).statfs) {
        ops_of(req).statfs(req, nodeid);
    } else {
        struct statvfs buf;
        memset(&buf, 0, sizeof(buf));
        buf.f_namemax = 255;
        buf.f_bsize = 512;
        fuse_reply_statfs(req, &buf);
    }
}

void do_setxattr(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    // The record of protocol 7.31 is the 8-byte one.
    const struct fuse_setxattr_in* arg = (const struct fuse_setxattr_in*)inarg;
    const char* name = (const char*)inarg + FUSE_COMPAT_SETXATTR_IN_SIZE;
    const char* value = name + strlen(name) + 1;
    if (ops_of(req).setxattr) {
        ops_of(req).setxattr(req, nodeid, name, value, arg->size, arg->flags);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_getxattr(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_getxattr_in* arg = (const struct fuse_getxattr_in*)inarg;
    if (ops_of(req).getxattr) {
        ops_of(req).getxattr(req, nodeid, PARAM(arg), arg->size);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_listxattr(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_getxattr_in* arg = (const struct fuse_getxattr_in*)inarg;
    if (ops_of(req).listxattr) {
        ops_of(req).listxattr(req, nodeid, arg->size);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_removexattr(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    if (ops_of(req).removexattr) {
        ops_of(req).removexattr(req, nodeid, (const char*)inarg);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void convert_fuse_file_lock(const struct fuse_file_lock* fl, struct flock* flock) {
    memset(flock, 0, sizeof(*flock));
    flock->l_type = fl->type;
    flock->l_whence = SEEK_SET;
    flock->l_start = fl->start;
    if (fl->end == kOffsetMax) {
        flock->l_len = 0;
    } else {
        flock->l_len = fl->end - fl->start + 1;
    }
    flock->l_pid = fl->pid;
}

void do_getlk(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_lk_in* arg = (const struct fuse_lk_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    fi.lock_owner = arg->owner;
    struct flock flock;
    convert_fuse_file_lock(&arg->lk, &flock);
    if (ops_of(req).getlk) {
        ops_of(req).getlk(req, nodeid, &fi, &flock);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_setlk_common(fuse_req_t req, fuse_ino_t nodeid, const void* inarg, int sleep) {
    const struct fuse_lk_in* arg = (const struct fuse_lk_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    fi.lock_owner = arg->owner;

    if (arg->lk_flags & FUSE_LK_FLOCK) {
        int op = 0;
        switch (arg->lk.type) {
            case F_RDLCK:
                op = LOCK_SH;
                break;
            case F_WRLCK:
                op = LOCK_EX;
                break;
            case F_UNLCK:
                op = LOCK_UN;
                break;
        }
        if (!sleep) op |= LOCK_NB;
        if (ops_of(req).flock) {
            ops_of(req).flock(req, nodeid, &fi, op);
        } else {
            fuse_reply_err(req, ENOSYS);
        }
        return;
    }
    struct flock flock;
    convert_fuse_file_lock(&arg->lk, &flock);
    if (ops_of(req).setlk) {
        ops_of(req).setlk(req, nodeid, &fi, &flock, sleep);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_setlk(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    do_setlk_common(req, nodeid, inarg, 0);
}

void do_setlkw(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    do_setlk_common(req, nodeid, inarg, 1);
}

void do_access(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_access_in* arg = (const struct fuse_access_in*)inarg;
    if (ops_of(req).access) {
        ops_of(req).access(req, nodeid, arg->mask);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_bmap(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_bmap_in* arg = (const struct fuse_bmap_in*)inarg;
    if (ops_of(req).bmap) {
        ops_of(req).bmap(req, nodeid, arg->blocksize, arg->block);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_destroy(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    (void)nodeid;
    (void)inarg;
    struct fuse_session* se = req->se;
    se->got_destroy = 1;
    if (se->op.destroy) se->op.destroy(se->userdata);
    fuse_send_reply_ok(req, NULL, 0);
}

void do_ioctl(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_ioctl_in* arg = (const struct fuse_ioctl_in*)inarg;
    unsigned int flags = arg->flags;
    const void* in_buf = arg->in_size ? PARAM(arg) : NULL;

    if ((flags & FUSE_IOCTL_DIR) && !(req->se->conn.want & FUSE_CAP_IOCTL_DIR)) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    if (sizeof(void*) == 4 && minor_of(req) >= 16 && !(flags & FUSE_IOCTL_32BIT)) req->ioctl_64bit = 1;
    if (ops_of(req).ioctl) {
        ops_of(req).ioctl(req, nodeid, arg->cmd, (void*)(uintptr_t)arg->arg, &fi, flags, in_buf, arg->in_size,
                          arg->out_size);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_poll(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_poll_in* arg = (const struct fuse_poll_in*)inarg;
    if (!ops_of(req).poll) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    fi.poll_events = arg->events;

    struct fuse_pollhandle* ph = NULL;
    if (arg->flags & FUSE_POLL_SCHEDULE_NOTIFY) {
        ph = (struct fuse_pollhandle*)malloc(sizeof(struct fuse_pollhandle));
        if (ph == NULL) {
            fuse_reply_err(req, ENOMEM);
            return;
        }
        ph->kh = arg->kh;
        ph->se = req->se;
    }
    ops_of(req).poll(req, nodeid, &fi, ph);
}

void do_fallocate(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_fallocate_in* arg = (const struct fuse_fallocate_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    if (ops_of(req).fallocate) {
        ops_of(req).fallocate(req, nodeid, arg->mode, arg->offset, arg->length, &fi);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_copy_file_range(fuse_req_t req, fuse_ino_t nodeid_in, const void* inarg) {
    const struct fuse_copy_file_range_in* arg = (const struct fuse_copy_file_range_in*)inarg;
    struct fuse_file_info fi_in;
    fill_fi(&fi_in);
    fi_in.fh = arg->fh_in;
    struct fuse_file_info fi_out;
    fill_fi(&fi_out);
    fi_out.fh = arg->fh_out;
    if (ops_of(req).copy_file_range) {
        ops_of(req).copy_file_range(req, nodeid_in, arg->off_in, &fi_in, arg->nodeid_out, arg->off_out, &fi_out,
                                    arg->len, (int)arg->flags);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

void do_lseek(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    const struct fuse_lseek_in* arg = (const struct fuse_lseek_in*)inarg;
    struct fuse_file_info fi;
    fill_fi(&fi);
    fi.fh = arg->fh;
    if (ops_of(req).lseek) {
        ops_of(req).lseek(req, nodeid, arg->offset, arg->whence, &fi);
    } else {
        fuse_reply_err(req, ENOSYS);
    }
}

// A placeholder for the slots whose requests take their own path in the dispatcher.
void do_elsewhere(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    (void)nodeid;
    (void)inarg;
    fuse_reply_err(req, ENOSYS);
}

struct fuse_ll_op {
    void (*func)(fuse_req_t req, fuse_ino_t nodeid, const void* inarg);
    const char* name;
};

const struct fuse_ll_op fuse_ll_ops[kLastOpcode + 1] = {
    {NULL, NULL},                             // 0
    {do_lookup, "LOOKUP"},                    // 1
    {do_forget, "FORGET"},                    // 2
    {do_getattr, "GETATTR"},                  // 3
    {do_setattr, "SETATTR"},                  // 4
    {do_readlink, "READLINK"},                // 5
    {do_symlink, "SYMLINK"},                  // 6
    {NULL, NULL},                             // 7
    {do_mknod, "MKNOD"},                      // 8
    {do_mkdir, "MKDIR"},                      // 9
    {do_unlink, "UNLINK"},                    // 10
    {do_rmdir, "RMDIR"},                      // 11
    {do_rename, "RENAME"},                    // 12
    {do_link, "LINK"},                        // 13
    {do_open, "OPEN"},                        // 14
    {do_read, "READ"},                        // 15
    {do_write, "WRITE"},                      // 16
    {do_statfs, "STATFS"},                    // 17
    {do_release, "RELEASE"},                  // 18
    {NULL, NULL},                             // 19
    {do_fsync, "FSYNC"},                      // 20
    {do_setxattr, "SETXATTR"},                // 21
    {do_getxattr, "GETXATTR"},                // 22
    {do_listxattr, "LISTXATTR"},              // 23
    {do_removexattr, "REMOVEXATTR"},          // 24
    {do_flush, "FLUSH"},                      // 25
    {fuse_ll_do_init, "INIT"},                // 26
    {do_opendir, "OPENDIR"},                  // 27
    {do_readdir, "READDIR"},                  // 28
    {do_releasedir, "RELEASEDIR"},            // 29
    {do_fsyncdir, "FSYNCDIR"},                // 30
    {do_getlk, "GETLK"},                      // 31
    {do_setlk, "SETLK"},                      // 32
    {do_setlkw, "SETLKW"},                    // 33
    {do_access, "ACCESS"},                    // 34
    {do_create, "CREATE"},                    // 35
    {fuse_ll_do_interrupt, "INTERRUPT"},      // 36
    {do_bmap, "BMAP"},                        // 37
    {do_destroy, "DESTROY"},                  // 38
    {do_ioctl, "IOCTL"},                      // 39
    {do_poll, "POLL"},                        // 40
    {do_elsewhere, "NOTIFY_REPLY"},           // 41
    {do_batch_forget, "BATCH_FORGET"},        // 42
    {do_fallocate, "FALLOCATE"},              // 43
    {do_readdirplus, "READDIRPLUS"},          // 44
    {do_rename2, "RENAME2"},                  // 45
    {do_lseek, "LSEEK"},                      // 46
    {do_copy_file_range, "COPY_FILE_RANGE"},  // 47
};

typedef void (*ll_handler)(fuse_req_t req, fuse_ino_t nodeid, const void* inarg);

ll_handler handler_of(uint32_t opcode) {
    if (opcode <= kLastOpcode) return fuse_ll_ops[opcode].func;
    if (opcode == CUSE_INIT) return cuse_lowlevel_init;
    return NULL;
}

const char* opname(uint32_t opcode) {
    if (opcode <= kLastOpcode && fuse_ll_ops[opcode].name) return fuse_ll_ops[opcode].name;
    if (opcode == CUSE_INIT) return "CUSE_INIT";
    return "???";
}

// Requests on files already opened, which allow_root lets through for anyone.
bool allowed_for_others(uint32_t opcode) {
    switch (opcode) {
        case FUSE_INIT:
        case FUSE_READ:
        case FUSE_WRITE:
        case FUSE_FSYNC:
        case FUSE_RELEASE:
        case FUSE_READDIR:
        case FUSE_FSYNCDIR:
        case FUSE_RELEASEDIR:
        case FUSE_NOTIFY_REPLY:
        case FUSE_READDIRPLUS:
            return true;
    }
    return false;
}

// Copies what bufv's cursor has left in the pipe into dst. Returns the bytes copied or a negated
// error number after logging.
ssize_t copy_from_pipe(struct fuse_bufvec* dst, struct fuse_bufvec* src) {
    ssize_t res = fuse_buf_copy(dst, src, (enum fuse_buf_copy_flags)0);
    if (res < 0) {
        fuse_log(FUSE_LOG_ERR, "fuse: copy from pipe: %s\n", strerror(-res));
        return res;
    }
    if ((size_t)res < fuse_buf_size(dst)) {
        fuse_log(FUSE_LOG_ERR, "fuse: copy from pipe: short read\n");
        return -EIO;
    }
    return res;
}

}  // namespace

extern "C" void fuse_session_process_buf_int(struct fuse_session* se, const struct fuse_buf* buf,
                                             struct fuse_chan* ch) {
    const size_t write_header_size = sizeof(struct fuse_in_header) + sizeof(struct fuse_write_in);
    struct fuse_bufvec bufv = FUSE_BUFVEC_INIT(0);
    bufv.buf[0] = *buf;
    struct fuse_bufvec tmpbuf = FUSE_BUFVEC_INIT(write_header_size);
    void* mbuf = NULL;
    struct fuse_in_header* in;
    struct fuse_req* req;
    const void* inarg;
    int err;

    if (buf->flags & FUSE_BUF_IS_FD) {
        if (buf->size < tmpbuf.buf[0].size) tmpbuf.buf[0].size = buf->size;
        mbuf = malloc(tmpbuf.buf[0].size);
        if (mbuf == NULL) {
            fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate header\n");
            goto clear_pipe;
        }
        tmpbuf.buf[0].mem = mbuf;
        if (copy_from_pipe(&tmpbuf, &bufv) < 0) goto clear_pipe;
        in = (struct fuse_in_header*)mbuf;
    } else {
        in = (struct fuse_in_header*)buf->mem;
    }

    if (se->debug) {
        fuse_log(FUSE_LOG_DEBUG, "unique: %llu, opcode: %s (%i), nodeid: %llu, insize: %zu, pid: %u\n",
                 (unsigned long long)in->unique, opname(in->opcode), in->opcode, (unsigned long long)in->nodeid,
                 buf->size, in->pid);
    }

    req = fuse_ll_alloc_req(se);
    if (req == NULL) {
        struct fuse_out_header out;
        memset(&out, 0, sizeof(out));
        out.unique = in->unique;
        out.error = -ENOMEM;
        struct iovec iov;
        iov.iov_base = &out;
        iov.iov_len = sizeof(out);
        fuse_send_msg(se, ch, &iov, 1);
        goto clear_pipe;
    }
    req->unique = in->unique;
    req->ctx.uid = in->uid;
    req->ctx.gid = in->gid;
    req->ctx.pid = in->pid;
    req->ch = ch ? fuse_chan_get(ch) : NULL;

    err = EIO;
    if (!se->got_init) {
        uint32_t expected = se->cuse_data ? CUSE_INIT : FUSE_INIT;
        if (in->opcode != expected) goto reply_err;
    } else if (in->opcode == FUSE_INIT || in->opcode == CUSE_INIT) {
        goto reply_err;
    }

    err = EACCES;
    if (se->deny_others && in->uid != se->owner && in->uid != 0 && !allowed_for_others(in->opcode)) goto reply_err;

    err = ENOSYS;
    if (handler_of(in->opcode) == NULL) goto reply_err;

    if (in->opcode != FUSE_INTERRUPT) fuse_ll_queue_request(se, req);

    if ((buf->flags & FUSE_BUF_IS_FD) && write_header_size < buf->size &&
        (in->opcode != FUSE_WRITE || !se->op.write_buf) && in->opcode != FUSE_NOTIFY_REPLY) {
        err = ENOMEM;
        void* newmbuf = realloc(mbuf, buf->size);
        if (newmbuf == NULL) goto reply_err;
        mbuf = newmbuf;

        struct fuse_bufvec rest = FUSE_BUFVEC_INIT(buf->size - write_header_size);
        rest.buf[0].mem = (char*)mbuf + write_header_size;
        ssize_t res = copy_from_pipe(&rest, &bufv);
        err = (int)-res;
        if (res < 0) goto reply_err;
        in = (struct fuse_in_header*)mbuf;
    }

    inarg = (const void*)&in[1];
    if (in->opcode == FUSE_WRITE && se->op.write_buf) {
        do_write_buf(req, in->nodeid, inarg, buf);
    } else if (in->opcode == FUSE_NOTIFY_REPLY) {
        fuse_ll_do_notify_reply(req, in->nodeid, inarg, buf);
    } else {
        handler_of(in->opcode)(req, in->nodeid, inarg);
    }

out_free:
    free(mbuf);
    return;

reply_err:
    fuse_reply_err(req, err);
clear_pipe:
    if (buf->flags & FUSE_BUF_IS_FD) fuse_ll_clear_pipe(se);
    goto out_free;
}

extern "C" void fuse_session_process_buf(struct fuse_session* se, const struct fuse_buf* buf) {
    fuse_session_process_buf_int(se, buf, NULL);
}
