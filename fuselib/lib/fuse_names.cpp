// Request handlers of the high-level library for names and attributes: lookup and forget, getattr
// and setattr, creating, linking, renaming and removing names (hiding files removed while open),
// readlink, statfs, access, extended attributes, bmap, INIT and DESTROY; and the forwarding of
// kernel interrupts to the serving thread.
//
// Every handler prepares the caller context, takes its paths with the locks it needs, calls the
// stack with interrupts forwarded, gives the paths back and replies.

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "fuselib/lib/fuse_handlers.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

void fuse_interrupt(fuse_req_t req, void* d_) {
    struct fuse_intr_data* d = (struct fuse_intr_data*)d_;
    struct fuse* f = req_fuse(req);
    if (pthread_equal(d->id, pthread_self())) return;

    pthread_mutex_lock(&f->lock);
    while (!d->finished) {
        pthread_kill(d->id, f->conf.intr_signal);
        struct timeval now;
        gettimeofday(&now, NULL);
        struct timespec timeout;
        timeout.tv_sec = now.tv_sec + 1;
        timeout.tv_nsec = now.tv_usec * 1000;
        pthread_cond_timedwait(&d->cond, &f->lock, &timeout);
    }
    pthread_mutex_unlock(&f->lock);
}

void set_stat(struct fuse* f, fuse_ino_t nodeid, struct stat* stbuf) {
    if (!f->conf.use_ino) stbuf->st_ino = nodeid;
    if (f->conf.set_mode) stbuf->st_mode = (stbuf->st_mode & S_IFMT) | (0777 & ~f->conf.umask);
    if (f->conf.set_uid) stbuf->st_uid = f->conf.uid;
    if (f->conf.set_gid) stbuf->st_gid = f->conf.gid;
}

void fuse_lib_init(void* data, struct fuse_conn_info* conn) {
    struct fuse* f = (struct fuse*)data;
    fuse_create_context(f);
    if (conn->capable & FUSE_CAP_EXPORT_SUPPORT) conn->want |= FUSE_CAP_EXPORT_SUPPORT;
    fuse_fs_init(f->fs, conn, &f->conf);
    // intr can only be switched on here, so the handler must be put in place here, before the
    // first interrupt is forwarded.
    if (f->conf.intr && !f->intr_installed && fuse_init_intr_signal(f->conf.intr_signal, &f->intr_installed) == -1) {
        fuse_log(FUSE_LOG_ERR, "fuse: interrupts are not forwarded\n");
        f->conf.intr = 0;
    }
}

void fuse_lib_destroy(void* data) {
    struct fuse* f = (struct fuse*)data;
    fuse_create_context(f);
    fuse_fs_destroy(f->fs);
    f->fs = NULL;
}

void fuse_lib_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_entry_param e;
    memset(&e, 0, sizeof(e));
    char* path = NULL;
    struct node* dot = NULL;
    int err;

    if (name[0] == '.') {
        size_t len = strlen(name);
        if (len == 1 || (name[1] == '.' && len == 2)) {
            pthread_mutex_lock(&f->lock);
            struct node* node = get_node_nocheck(f, parent);
            if (node == NULL) {
                pthread_mutex_unlock(&f->lock);
                reply_entry(req, &e, -ESTALE);
                return;
            }
            if (len == 1) {
                if (f->conf.debug) fuse_log(FUSE_LOG_DEBUG, "LOOKUP-DOT\n");
                dot = node;
                dot->refctr++;
            } else {
                if (f->conf.debug) fuse_log(FUSE_LOG_DEBUG, "LOOKUP-DOTDOT\n");
                // The root is its own parent; a node that left the tree has none any more.
                if (node->nodeid != FUSE_ROOT_ID) {
                    if (node->parent == NULL) {
                        pthread_mutex_unlock(&f->lock);
                        reply_entry(req, &e, -ESTALE);
                        return;
                    }
                    parent = node->parent->nodeid;
                }
            }
            pthread_mutex_unlock(&f->lock);
            name = NULL;
        }
    }

    err = get_path_name(f, parent, name, &path);
    if (!err) {
        struct fuse_intr_data d;
        if (f->conf.debug) fuse_log(FUSE_LOG_DEBUG, "LOOKUP %s\n", path);
        fuse_prepare_interrupt(f, req, &d);
        err = lookup_path(f, parent, name, path, &e, NULL);
        if (err == -ENOENT && f->conf.negative_timeout != 0.0) {
            e.ino = 0;
            e.entry_timeout = f->conf.negative_timeout;
            err = 0;
        }
        fuse_finish_interrupt(f, req, &d);
        free_path(f, parent, path);
    }
    if (dot) {
        pthread_mutex_lock(&f->lock);
        unref_node(f, dot);
        pthread_mutex_unlock(&f->lock);
    }
    reply_entry(req, &e, err);
}

void do_forget(struct fuse* f, fuse_ino_t ino, uint64_t nlookup) {
    if (f->conf.debug) {
        fuse_log(FUSE_LOG_DEBUG, "FORGET %llu/%llu\n", (unsigned long long)ino, (unsigned long long)nlookup);
    }
    forget_node(f, ino, nlookup);
}

void fuse_lib_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    do_forget(req_fuse(req), ino, nlookup);
    fuse_reply_none(req);
}

void fuse_lib_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
    struct fuse* f = req_fuse(req);
    for (size_t i = 0; i < count; i++) do_forget(f, forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void fuse_lib_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    struct stat buf;
    memset(&buf, 0, sizeof(buf));
    char* path = NULL;
    int err = fi != NULL ? get_path_nullok(f, ino, &path) : get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_getattr(f->fs, path, &buf, fi);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    if (!err) {
        pthread_mutex_lock(&f->lock);
        struct node* node = get_node(f, ino);
        if (node->is_hidden && buf.st_nlink > 0) buf.st_nlink--;
        if (f->conf.auto_cache) update_stat(node, &buf);
        pthread_mutex_unlock(&f->lock);
        set_stat(f, ino, &buf);
        fuse_reply_attr(req, &buf, f->conf.attr_timeout);
    } else {
        reply_err(req, err);
    }
}

void fuse_lib_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, struct fuse_file_info* fi) {
    struct fuse* f = req_fuse_prepare(req);
    struct stat buf;
    memset(&buf, 0, sizeof(buf));
    char* path = NULL;
    int err = fi != NULL ? get_path_nullok(f, ino, &path) : get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = 0;
        if (!err && (valid & FUSE_SET_ATTR_MODE)) err = fuse_fs_chmod(f->fs, path, attr->st_mode, fi);
        if (!err && (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
            uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : (uid_t)-1;
            gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : (gid_t)-1;
            err = fuse_fs_chown(f->fs, path, uid, gid, fi);
        }
        if (!err && (valid & FUSE_SET_ATTR_SIZE)) err = fuse_fs_truncate(f->fs, path, attr->st_size, fi);
        if (!err && (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
            struct timespec tv[2];
            tv[0].tv_sec = 0;
            tv[1].tv_sec = 0;
            tv[0].tv_nsec = UTIME_OMIT;
            tv[1].tv_nsec = UTIME_OMIT;
            if (valid & FUSE_SET_ATTR_ATIME_NOW) {
                tv[0].tv_nsec = UTIME_NOW;
            } else if (valid & FUSE_SET_ATTR_ATIME) {
                tv[0] = attr->st_atim;
            }
            if (valid & FUSE_SET_ATTR_MTIME_NOW) {
                tv[1].tv_nsec = UTIME_NOW;
            } else if (valid & FUSE_SET_ATTR_MTIME) {
                tv[1] = attr->st_mtim;
            }
            err = fuse_fs_utimens(f->fs, path, tv, fi);
        }
        if (!err) err = fuse_fs_getattr(f->fs, path, &buf, fi);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    if (!err) {
        if (f->conf.auto_cache) {
            pthread_mutex_lock(&f->lock);
            update_stat(get_node(f, ino), &buf);
            pthread_mutex_unlock(&f->lock);
        }
        set_stat(f, ino, &buf);
        fuse_reply_attr(req, &buf, f->conf.attr_timeout);
    } else {
        reply_err(req, err);
    }
}

void fuse_lib_access(fuse_req_t req, fuse_ino_t ino, int mask) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_access(f->fs, path, mask);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    reply_err(req, err);
}

void fuse_lib_readlink(fuse_req_t req, fuse_ino_t ino) {
    struct fuse* f = req_fuse_prepare(req);
    char linkname[PATH_MAX + 1];
    char* path = NULL;
    int err = get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_readlink(f->fs, path, linkname, sizeof(linkname));
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    if (!err) {
        linkname[PATH_MAX] = '\0';
        fuse_reply_readlink(req, linkname);
    } else {
        reply_err(req, err);
    }
}

void fuse_lib_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_entry_param e;
    char* path = NULL;
    int err = get_path_name(f, parent, name, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = -ENOSYS;
        if (S_ISREG(mode)) {
            struct fuse_file_info fi;
            memset(&fi, 0, sizeof(fi));
            fi.flags = O_CREAT | O_EXCL | O_WRONLY;
            err = fuse_fs_create(f->fs, path, mode, &fi);
            if (!err) {
                err = lookup_path(f, parent, name, path, &e, &fi);
                fuse_fs_release(f->fs, path, &fi);
            }
        }
        if (err == -ENOSYS) {
            err = fuse_fs_mknod(f->fs, path, mode, rdev);
            if (!err) err = lookup_path(f, parent, name, path, &e, NULL);
        }
        fuse_finish_interrupt(f, req, &d);
        free_path(f, parent, path);
    }
    reply_entry(req, &e, err);
}

void fuse_lib_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_entry_param e;
    char* path = NULL;
    int err = get_path_name(f, parent, name, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_mkdir(f->fs, path, mode);
        if (!err) err = lookup_path(f, parent, name, path, &e, NULL);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, parent, path);
    }
    reply_entry(req, &e, err);
}

bool is_open(struct fuse* f, fuse_ino_t dir, const char* name) {
    pthread_mutex_lock(&f->lock);
    struct node* node = lookup_node(f, dir, name);
    bool open = node && node->open_count > 0;
    pthread_mutex_unlock(&f->lock);
    return open;
}

// Whether two paths are names of one file, as far as the file system's inode numbers tell; they
// identify files only with use_ino.
bool same_file(struct fuse* f, const char* path1, const char* path2) {
    if (!f->conf.use_ino) return false;
    struct stat st1;
    struct stat st2;
    memset(&st1, 0, sizeof(st1));
    memset(&st2, 0, sizeof(st2));
    return fuse_fs_getattr(f->fs, path1, &st1, NULL) == 0 && fuse_fs_getattr(f->fs, path2, &st2, NULL) == 0 &&
           st1.st_ino == st2.st_ino;
}

// Finds a free hidden name in dir for the file oldname. Returns its path (the caller frees it),
// or null when none could be found within ten tries.
char* hidden_name(struct fuse* f, fuse_ino_t dir, const char* oldname, char* newname, size_t bufsize) {
    char* newpath = NULL;
    int failctr = 10;
    int res;
    do {
        pthread_mutex_lock(&f->lock);
        struct node* node = lookup_node(f, dir, oldname);
        if (node == NULL) {
            pthread_mutex_unlock(&f->lock);
            return NULL;
        }
        struct node* newnode;
        do {
            f->hidectr++;
            snprintf(newname, bufsize, ".fuse_hidden%08x%08x", (unsigned int)node->nodeid, f->hidectr);
            newnode = lookup_node(f, dir, newname);
        } while (newnode);
        res = try_get_path(f, dir, newname, &newpath, NULL, false);
        pthread_mutex_unlock(&f->lock);
        if (res) break;

        struct stat buf;
        memset(&buf, 0, sizeof(buf));
        res = fuse_fs_getattr(f->fs, newpath, &buf, NULL);
        if (res == -ENOENT) break;
        free(newpath);
        newpath = NULL;
    } while (res == 0 && --failctr);
    return newpath;
}

int hide_node(struct fuse* f, const char* oldpath, fuse_ino_t dir, const char* oldname) {
    char newname[64];
    int err = -EBUSY;
    char* newpath = hidden_name(f, dir, oldname, newname, sizeof(newname));
    if (newpath) {
        err = fuse_fs_rename(f->fs, oldpath, newpath, 0);
        if (!err) err = rename_node(f, dir, oldname, dir, newname, 1);
        free(newpath);
    }
    return err;
}

void fuse_lib_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    struct fuse* f = req_fuse_prepare(req);
    struct node* wnode = NULL;
    char* path = NULL;
    int err = get_path_wrlock(f, parent, name, &path, &wnode);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        if (!f->conf.hard_remove && is_open(f, parent, name)) {
            err = hide_node(f, path, parent, name);
        } else {
            err = fuse_fs_unlink(f->fs, path);
            if (!err) remove_node(f, parent, name);
        }
        fuse_finish_interrupt(f, req, &d);
        free_path_wrlock(f, parent, wnode, path);
    }
    reply_err(req, err);
}

void fuse_lib_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    struct fuse* f = req_fuse_prepare(req);
    struct node* wnode = NULL;
    char* path = NULL;
    int err = get_path_wrlock(f, parent, name, &path, &wnode);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_rmdir(f->fs, path);
        fuse_finish_interrupt(f, req, &d);
        if (!err) remove_node(f, parent, name);
        free_path_wrlock(f, parent, wnode, path);
    }
    reply_err(req, err);
}

void fuse_lib_symlink(fuse_req_t req, const char* linkname, fuse_ino_t parent, const char* name) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_entry_param e;
    char* path = NULL;
    int err = get_path_name(f, parent, name, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_symlink(f->fs, linkname, path);
        if (!err) err = lookup_path(f, parent, name, path, &e, NULL);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, parent, path);
    }
    reply_entry(req, &e, err);
}

void fuse_lib_rename(fuse_req_t req, fuse_ino_t olddir, const char* oldname, fuse_ino_t newdir, const char* newname,
                     unsigned int flags) {
    struct fuse* f = req_fuse_prepare(req);
    char* oldpath = NULL;
    char* newpath = NULL;
    struct node* wnode1 = NULL;
    struct node* wnode2 = NULL;
    int err = get_path2(f, olddir, oldname, newdir, newname, &oldpath, &newpath, &wnode1, &wnode2);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        bool same = false;
        if (!f->conf.hard_remove && !(flags & RENAME_EXCHANGE) && is_open(f, newdir, newname)) {
            // Renaming a file onto another of its own names changes nothing (POSIX): the open
            // target is neither hidden away nor dropped from the tree.
            same = same_file(f, oldpath, newpath);
            if (!same) err = hide_node(f, newpath, newdir, newname);
        }
        if (!err) {
            err = fuse_fs_rename(f->fs, oldpath, newpath, flags);
            if (!err && !same) {
                if (flags & RENAME_EXCHANGE) {
                    err = exchange_node(f, olddir, oldname, newdir, newname);
                } else {
                    err = rename_node(f, olddir, oldname, newdir, newname, 0);
                }
            }
        }
        fuse_finish_interrupt(f, req, &d);
        free_path2(f, olddir, newdir, wnode1, wnode2, oldpath, newpath);
    }
    reply_err(req, err);
}

void fuse_lib_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_entry_param e;
    char* oldpath = NULL;
    char* newpath = NULL;
    int err = get_path2(f, ino, NULL, newparent, newname, &oldpath, &newpath, NULL, NULL);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_link(f->fs, oldpath, newpath);
        if (!err) err = lookup_path(f, newparent, newname, newpath, &e, NULL);
        fuse_finish_interrupt(f, req, &d);
        free_path2(f, ino, newparent, NULL, NULL, oldpath, newpath);
    }
    reply_entry(req, &e, err);
}

void fuse_lib_statfs(fuse_req_t req, fuse_ino_t ino) {
    struct fuse* f = req_fuse_prepare(req);
    struct statvfs buf;
    memset(&buf, 0, sizeof(buf));
    char* path = NULL;
    int err = 0;
    if (ino) err = get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_statfs(f->fs, path ? path : "/", &buf);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    if (!err) {
        fuse_reply_statfs(req, &buf);
    } else {
        reply_err(req, err);
    }
}

void fuse_lib_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                       int flags) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_setxattr(f->fs, path, name, value, size, flags);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    reply_err(req, err);
}

int common_getxattr(struct fuse* f, fuse_req_t req, fuse_ino_t ino, const char* name, char* value, size_t size) {
    char* path = NULL;
    int err = get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_getxattr(f->fs, path, name, value, size);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    return err;
}

void fuse_lib_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    struct fuse* f = req_fuse_prepare(req);
    if (size) {
        char* value = (char*)malloc(size);
        if (value == NULL) {
            reply_err(req, -ENOMEM);
            return;
        }
        int res = common_getxattr(f, req, ino, name, value, size);
        if (res > 0) {
            fuse_reply_buf(req, value, res);
        } else {
            reply_err(req, res);
        }
        free(value);
    } else {
        int res = common_getxattr(f, req, ino, name, NULL, 0);
        if (res >= 0) {
            fuse_reply_xattr(req, res);
        } else {
            reply_err(req, res);
        }
    }
}

int common_listxattr(struct fuse* f, fuse_req_t req, fuse_ino_t ino, char* list, size_t size) {
    char* path = NULL;
    int err = get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_listxattr(f->fs, path, list, size);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    return err;
}

void fuse_lib_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    struct fuse* f = req_fuse_prepare(req);
    if (size) {
        char* list = (char*)malloc(size);
        if (list == NULL) {
            reply_err(req, -ENOMEM);
            return;
        }
        int res = common_listxattr(f, req, ino, list, size);
        if (res > 0) {
            fuse_reply_buf(req, list, res);
        } else {
            reply_err(req, res);
        }
        free(list);
    } else {
        int res = common_listxattr(f, req, ino, NULL, 0);
        if (res >= 0) {
            fuse_reply_xattr(req, res);
        } else {
            reply_err(req, res);
        }
    }
}

void fuse_lib_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_removexattr(f->fs, path, name);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    reply_err(req, err);
}

void fuse_lib_bmap(fuse_req_t req, fuse_ino_t ino, size_t blocksize, uint64_t idx) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_bmap(f->fs, path, blocksize, &idx);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    if (!err) {
        fuse_reply_bmap(req, idx);
    } else {
        reply_err(req, err);
    }
}

}  // namespace

void fuse_do_prepare_interrupt(fuse_req_t req, struct fuse_intr_data* d) {
    d->id = pthread_self();
    pthread_cond_init(&d->cond, NULL);
    d->finished = 0;
    fuse_req_interrupt_func(req, fuse_interrupt, d);
}

void fuse_do_finish_interrupt(struct fuse* f, fuse_req_t req, struct fuse_intr_data* d) {
    pthread_mutex_lock(&f->lock);
    d->finished = 1;
    pthread_cond_broadcast(&d->cond);
    pthread_mutex_unlock(&f->lock);
    fuse_req_interrupt_func(req, NULL, NULL);
    pthread_cond_destroy(&d->cond);
}

void reply_err(fuse_req_t req, int err) {
    // A negated error number goes to the kernel as it is.
    fuse_reply_err(req, -err);
}

void reply_entry(fuse_req_t req, const struct fuse_entry_param* e, int err) {
    if (err) {
        reply_err(req, err);
        return;
    }
    struct fuse* f = req_fuse(req);
    // -ENOENT: the kernel no longer waits for the answer, so it never takes the lookup.
    if (fuse_reply_entry(req, e) == -ENOENT && e->ino != 0) forget_node(f, e->ino, 1);
}

int do_lookup(struct fuse* f, fuse_ino_t nodeid, const char* name, struct fuse_entry_param* e) {
    struct node* node = find_node(f, nodeid, name);
    if (node == NULL) return -ENOMEM;
    e->ino = node->nodeid;
    e->generation = node->generation;
    e->entry_timeout = f->conf.entry_timeout;
    e->attr_timeout = f->conf.attr_timeout;
    if (f->conf.auto_cache) {
        pthread_mutex_lock(&f->lock);
        update_stat(node, &e->attr);
        pthread_mutex_unlock(&f->lock);
    }
    set_stat(f, e->ino, &e->attr);
    return 0;
}

int lookup_path(struct fuse* f, fuse_ino_t nodeid, const char* name, const char* path, struct fuse_entry_param* e,
                struct fuse_file_info* fi) {
    memset(e, 0, sizeof(struct fuse_entry_param));
    int res = fuse_fs_getattr(f->fs, path, &e->attr, fi);
    if (res == 0) {
        res = do_lookup(f, nodeid, name, e);
        if (res == 0 && f->conf.debug) fuse_log(FUSE_LOG_DEBUG, "   NODEID: %llu\n", (unsigned long long)e->ino);
    }
    return res;
}


void update_stat(struct node* node, const struct stat* stbuf) {
    if (node->cache_valid &&
        (node->mtime.tv_sec != stbuf->st_mtim.tv_sec || node->mtime.tv_nsec != stbuf->st_mtim.tv_nsec ||
         stbuf->st_size != node->size)) {
        node->cache_valid = 0;
    }
    node->mtime = stbuf->st_mtim;
    node->size = stbuf->st_size;
    fuse_curr_time(&node->stat_updated);
}

const struct fuse_lowlevel_ops fuse_path_ops = {
    fuse_lib_init,          // init
    fuse_lib_destroy,       // destroy
    fuse_lib_lookup,        // lookup
    fuse_lib_forget,        // forget
    fuse_lib_getattr,       // getattr
    fuse_lib_setattr,       // setattr
    fuse_lib_readlink,      // readlink
    fuse_lib_mknod,         // mknod
    fuse_lib_mkdir,         // mkdir
    fuse_lib_unlink,        // unlink
    fuse_lib_rmdir,         // rmdir
    fuse_lib_symlink,       // symlink
    fuse_lib_rename,        // rename
    fuse_lib_link,          // link
    fuse_lib_open,          // open
    fuse_lib_read,          // read
    NULL,                   // write: writes always arrive through write_buf
    fuse_lib_flush,         // flush
    fuse_lib_release,       // release
    fuse_lib_fsync,         // fsync
    fuse_lib_opendir,       // opendir
    fuse_lib_readdir,       // readdir
    fuse_lib_releasedir,    // releasedir
    fuse_lib_fsyncdir,      // fsyncdir
    fuse_lib_statfs,        // statfs
    fuse_lib_setxattr,      // setxattr
    fuse_lib_getxattr,      // getxattr
    fuse_lib_listxattr,     // listxattr
    fuse_lib_removexattr,   // removexattr
    fuse_lib_access,        // access
    fuse_lib_create,        // create
    fuse_lib_getlk,         // getlk
    fuse_lib_setlk,         // setlk
    fuse_lib_bmap,          // bmap
    fuse_lib_ioctl,         // ioctl
    fuse_lib_poll,          // poll
    fuse_lib_write_buf,     // write_buf
    NULL,                   // retrieve_reply
    fuse_lib_forget_multi,  // forget_multi
    fuse_lib_flock,         // flock
    fuse_lib_fallocate,     // fallocate
    fuse_lib_readdirplus,   // readdirplus
    fuse_lib_copy_file_range,  // copy_file_range
    fuse_lib_lseek,         // lseek
};
