// The "subdir" module: every path is made relative to a directory of the layer below, and
// absolute symbolic links inside that directory can be read as relative ones.

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuselib/include/fuse.h"

namespace {

struct subdir {
    char* base;       // prepended to every path; ends in "/" unless empty
    size_t baselen;
    int rellinks;     // read absolute links inside base as relative ones
    struct fuse_fs* next;
};

struct subdir* subdir_get() {
    return (struct subdir*)fuse_get_context()->private_data;
}

int subdir_addpath(struct subdir* d, const char* path, char** newpathp) {
    char* newpath = NULL;
    if (path != NULL) {
        size_t newlen = d->baselen + strlen(path);
        newpath = (char*)malloc(newlen + 2);
        if (!newpath) return -ENOMEM;
        if (path[0] == '/') path++;
        strcpy(newpath, d->base);
        strcpy(newpath + d->baselen, path);
        if (!newpath[0]) strcpy(newpath, ".");
    }
    *newpathp = newpath;
    return 0;
}

// Calls op on the prefixed path, which is freed afterwards.
template <typename Op>
int with_path(const char* path, Op op) {
    struct subdir* d = subdir_get();
    char* newpath;
    int err = subdir_addpath(d, path, &newpath);
    if (!err) {
        err = op(d, newpath);
        free(newpath);
    }
    return err;
}

int subdir_getattr(const char* path, struct stat* stbuf, struct fuse_file_info* fi) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_getattr(d->next, p, stbuf, fi); });
}

int subdir_access(const char* path, int mask) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_access(d->next, p, mask); });
}

int count_components(const char* p) {
    int ctr;
    for (; *p == '/'; p++) {
    }
    for (ctr = 0; *p; ctr++) {
        for (; *p && *p != '/'; p++) {
        }
        for (; *p == '/'; p++) {
        }
    }
    return ctr;
}

void strip_common(const char** sp, const char** tp) {
    const char* s = *sp;
    const char* t = *tp;
    do {
        for (; *s == '/'; ++s) {
        }
        for (; *t == '/'; ++t) {
        }
        *tp = t;
        *sp = s;
        for (; *s == *t && *s && *s != '/'; ++s, ++t) {
        }
    } while ((*s == *t && *s) || (!*s && *t == '/') || (*s == '/' && !*t));
}

// Rewrites the absolute target in buf of the link at path (prefixed) relative to the link, when
// the target lies inside base and the result fits.
void transform_symlink(struct subdir* d, const char* path, char* buf, size_t size) {
    const char* l = buf;
    const char* s = path;
    if (l[0] != '/' || d->base[0] != '/') return;
    strip_common(&l, &s);
    if ((size_t)(l - buf) < d->baselen) return;
    int dotdots = count_components(s);
    if (!dotdots) return;
    dotdots--;
    size_t llen = strlen(l);
    if ((size_t)dotdots * 3 + llen + 2 > size) return;
    memmove(buf + dotdots * 3, l, llen + 1);
    char* p = buf;
    for (int i = 0; i < dotdots; i++, p += 3) memcpy(p, "../", 3);
    if (llen == 0 && dotdots == 0) strcpy(buf, ".");
}

int subdir_readlink(const char* path, char* buf, size_t size) {
    return with_path(path, [&](struct subdir* d, const char* p) {
        int err = fuse_fs_readlink(d->next, p, buf, size);
        if (!err && d->rellinks) transform_symlink(d, p, buf, size);
        return err;
    });
}

int subdir_opendir(const char* path, struct fuse_file_info* fi) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_opendir(d->next, p, fi); });
}

int subdir_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
                   enum fuse_readdir_flags flags) {
    return with_path(path, [&](struct subdir* d, const char* p) {
        return fuse_fs_readdir(d->next, p, buf, filler, offset, fi, flags);
    });
}

int subdir_releasedir(const char* path, struct fuse_file_info* fi) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_releasedir(d->next, p, fi); });
}

int subdir_mknod(const char* path, mode_t mode, dev_t rdev) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_mknod(d->next, p, mode, rdev); });
}

int subdir_mkdir(const char* path, mode_t mode) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_mkdir(d->next, p, mode); });
}

int subdir_unlink(const char* path) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_unlink(d->next, p); });
}

int subdir_rmdir(const char* path) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_rmdir(d->next, p); });
}

int subdir_symlink(const char* from, const char* path) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_symlink(d->next, from, p); });
}

int subdir_rename(const char* from, const char* to, unsigned int flags) {
    return with_path(from, [&](struct subdir* d, const char* newfrom) {
        char* newto;
        int err = subdir_addpath(d, to, &newto);
        if (!err) {
            err = fuse_fs_rename(d->next, newfrom, newto, flags);
            free(newto);
        }
        return err;
    });
}

int subdir_link(const char* from, const char* to) {
    return with_path(from, [&](struct subdir* d, const char* newfrom) {
        char* newto;
        int err = subdir_addpath(d, to, &newto);
        if (!err) {
            err = fuse_fs_link(d->next, newfrom, newto);
            free(newto);
        }
        return err;
    });
}

int subdir_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_chmod(d->next, p, mode, fi); });
}

int subdir_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    return with_path(path,
                     [&](struct subdir* d, const char* p) { return fuse_fs_chown(d->next, p, uid, gid, fi); });
}

int subdir_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    return with_path(path,
                     [&](struct subdir* d, const char* p) { return fuse_fs_truncate(d->next, p, size, fi); });
}

int subdir_utimens(const char* path, const struct timespec ts[2], struct fuse_file_info* fi) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_utimens(d->next, p, ts, fi); });
}

int subdir_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_create(d->next, p, mode, fi); });
}

int subdir_open(const char* path, struct fuse_file_info* fi) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_open(d->next, p, fi); });
}

int subdir_read_buf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
    return with_path(path, [&](struct subdir* d, const char* p) {
        return fuse_fs_read_buf(d->next, p, bufp, size, offset, fi);
    });
}

int subdir_write_buf(const char* path, struct fuse_bufvec* buf, off_t offset, struct fuse_file_info* fi) {
    return with_path(path,
                     [&](struct subdir* d, const char* p) { return fuse_fs_write_buf(d->next, p, buf, offset, fi); });
}

int subdir_statfs(const char* path, struct statvfs* stbuf) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_statfs(d->next, p, stbuf); });
}

int subdir_flush(const char* path, struct fuse_file_info* fi) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_flush(d->next, p, fi); });
}

int subdir_release(const char* path, struct fuse_file_info* fi) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_release(d->next, p, fi); });
}

int subdir_fsync(const char* path, int isdatasync, struct fuse_file_info* fi) {
    return with_path(path,
                     [&](struct subdir* d, const char* p) { return fuse_fs_fsync(d->next, p, isdatasync, fi); });
}

int subdir_fsyncdir(const char* path, int isdatasync, struct fuse_file_info* fi) {
    return with_path(path,
                     [&](struct subdir* d, const char* p) { return fuse_fs_fsyncdir(d->next, p, isdatasync, fi); });
}

int subdir_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    return with_path(path, [&](struct subdir* d, const char* p) {
        return fuse_fs_setxattr(d->next, p, name, value, size, flags);
    });
}

int subdir_getxattr(const char* path, const char* name, char* value, size_t size) {
    return with_path(path,
                     [&](struct subdir* d, const char* p) { return fuse_fs_getxattr(d->next, p, name, value, size); });
}

int subdir_listxattr(const char* path, char* list, size_t size) {
    return with_path(path,
                     [&](struct subdir* d, const char* p) { return fuse_fs_listxattr(d->next, p, list, size); });
}

int subdir_removexattr(const char* path, const char* name) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_removexattr(d->next, p, name); });
}

int subdir_lock(const char* path, struct fuse_file_info* fi, int cmd, struct flock* lock) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_lock(d->next, p, fi, cmd, lock); });
}

int subdir_flock(const char* path, struct fuse_file_info* fi, int op) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_flock(d->next, p, fi, op); });
}

int subdir_bmap(const char* path, size_t blocksize, uint64_t* idx) {
    return with_path(path, [&](struct subdir* d, const char* p) { return fuse_fs_bmap(d->next, p, blocksize, idx); });
}

off_t subdir_lseek(const char* path, off_t off, int whence, struct fuse_file_info* fi) {
    struct subdir* d = subdir_get();
    char* newpath;
    int err = subdir_addpath(d, path, &newpath);
    if (err) return err;
    off_t res = fuse_fs_lseek(d->next, newpath, off, whence, fi);
    free(newpath);
    return res;
}

void* subdir_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    struct subdir* d = subdir_get();
    fuse_fs_init(d->next, conn, cfg);
    return d;
}

void subdir_destroy(void* data) {
    struct subdir* d = (struct subdir*)data;
    fuse_fs_destroy(d->next);
    free(d->base);
    free(d);
}

struct fuse_operations make_subdir_oper() {
    struct fuse_operations op;
    memset(&op, 0, sizeof(op));
    op.destroy = subdir_destroy;
    op.init = subdir_init;
    op.getattr = subdir_getattr;
    op.access = subdir_access;
    op.readlink = subdir_readlink;
    op.opendir = subdir_opendir;
    op.readdir = subdir_readdir;
    op.releasedir = subdir_releasedir;
    op.mknod = subdir_mknod;
    op.mkdir = subdir_mkdir;
    op.symlink = subdir_symlink;
    op.unlink = subdir_unlink;
    op.rmdir = subdir_rmdir;
    op.rename = subdir_rename;
    op.link = subdir_link;
    op.chmod = subdir_chmod;
    op.chown = subdir_chown;
    op.truncate = subdir_truncate;
    op.utimens = subdir_utimens;
    op.create = subdir_create;
    op.open = subdir_open;
    op.read_buf = subdir_read_buf;
    op.write_buf = subdir_write_buf;
    op.statfs = subdir_statfs;
    op.flush = subdir_flush;
    op.release = subdir_release;
    op.fsync = subdir_fsync;
    op.fsyncdir = subdir_fsyncdir;
    op.setxattr = subdir_setxattr;
    op.getxattr = subdir_getxattr;
    op.listxattr = subdir_listxattr;
    op.removexattr = subdir_removexattr;
    op.lock = subdir_lock;
    op.flock = subdir_flock;
    op.bmap = subdir_bmap;
    op.lseek = subdir_lseek;
    return op;
}

const struct fuse_operations subdir_oper = make_subdir_oper();

enum { KEY_HELP };

#define SUBDIR_OPT(t, p, v) { t, offsetof(struct subdir, p), v }

const struct fuse_opt subdir_opts[] = {
    FUSE_OPT_KEY("-h", KEY_HELP),
    FUSE_OPT_KEY("--help", KEY_HELP),
    SUBDIR_OPT("subdir=%s", base, 0),
    SUBDIR_OPT("rellinks", rellinks, 1),
    SUBDIR_OPT("norellinks", rellinks, 0),
    FUSE_OPT_END,
};

void subdir_help() {
    printf("    -o subdir=DIR\t    prepend this directory to all paths (mandatory)\n"
           "    -o [no]rellinks\t    transform absolute symlinks to relative\n");
}

int subdir_opt_proc(void* data, const char* arg, int key, struct fuse_args* outargs) {
    (void)data;
    (void)arg;
    (void)outargs;
    if (!key) {
        subdir_help();
        return -1;
    }
    return 1;
}

struct fuse_fs* subdir_new(struct fuse_args* args, struct fuse_fs* next[]) {
    struct subdir* d = (struct subdir*)calloc(1, sizeof(struct subdir));
    if (d == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse-subdir: memory allocation failed\n");
        return NULL;
    }
    struct fuse_fs* fs;
    if (fuse_opt_parse(args, d, subdir_opts, subdir_opt_proc) == -1) goto out_free;
    if (!next || !next[0] || next[1]) {
        fuse_log(FUSE_LOG_ERR, "fuse-subdir: exactly one next filesystem required\n");
        goto out_free;
    }
    if (!d->base) {
        fuse_log(FUSE_LOG_ERR, "fuse-subdir: missing 'subdir' option\n");
        goto out_free;
    }
    if (d->base[0] && d->base[strlen(d->base) - 1] != '/') {
        char* tmp = (char*)realloc(d->base, strlen(d->base) + 2);
        if (!tmp) {
            fuse_log(FUSE_LOG_ERR, "fuse-subdir: memory allocation failed\n");
            goto out_free;
        }
        d->base = tmp;
        strcat(d->base, "/");
    }
    d->baselen = strlen(d->base);
    d->next = next[0];
    fs = fuse_fs_new(&subdir_oper, sizeof(subdir_oper), d);
    if (!fs) goto out_free;
    return fs;

out_free:
    free(d->base);
    free(d);
    return NULL;
}

}  // namespace

extern "C" {
fuse_module_factory_t fuse_module_subdir_factory = subdir_new;
}
