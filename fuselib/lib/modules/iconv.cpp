// The "iconv" module: file names are converted between the user's encoding and the encoding of
// the file system below.

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuselib/include/fuse.h"

namespace {

struct iconv {
    struct fuse_fs* next;
    pthread_mutex_t lock;  // the converters keep state between calls
    char* from_code;       // the file system's encoding
    char* to_code;         // the user's encoding
    iconv_t tofs;
    iconv_t fromfs;
};

// The buffer handed to the layer below during a listing.
struct iconv_dh {
    struct iconv* ic;
    void* prev_buf;
    fuse_fill_dir_t prev_filler;
};

struct iconv* iconv_get() {
    return (struct iconv*)fuse_get_context()->private_data;
}

int iconv_convpath(struct iconv* ic, const char* path, char** newpathp, int fromfs) {
    if (path == NULL) {
        *newpathp = NULL;
        return 0;
    }
    size_t pathlen = strlen(path);
    size_t newpathlen = pathlen * 4;
    char* newpath = (char*)malloc(newpathlen + 1);
    if (!newpath) return -ENOMEM;

    iconv_t cd = fromfs ? ic->fromfs : ic->tofs;
    char* in = (char*)path;
    char* p = newpath;
    size_t plen = newpathlen;
    int err = 0;
    pthread_mutex_lock(&ic->lock);
    for (;;) {
        size_t res = ::iconv(cd, &in, &pathlen, &p, &plen);
        if (res != (size_t)-1) break;
        if (errno != E2BIG) {
            err = -EILSEQ;
            break;
        }
        size_t inc = (pathlen + 1) * 4;
        size_t done = p - newpath;
        char* tmp = (char*)realloc(newpath, newpathlen + inc + 1);
        if (!tmp) {
            err = -ENOMEM;
            break;
        }
        newpathlen += inc;
        newpath = tmp;
        p = newpath + done;
        plen += inc;
    }
    if (err) {
        ::iconv(cd, NULL, NULL, NULL, NULL);
        pthread_mutex_unlock(&ic->lock);
        free(newpath);
        return err;
    }
    pthread_mutex_unlock(&ic->lock);
    *p = '\0';
    *newpathp = newpath;
    return 0;
}

// Calls op with path converted for the file system below; the copy is freed afterwards.
template <typename Op>
int with_path(const char* path, Op op) {
    struct iconv* ic = iconv_get();
    char* newpath;
    int err = iconv_convpath(ic, path, &newpath, 0);
    if (!err) {
        err = op(ic, newpath);
        free(newpath);
    }
    return err;
}

// The same for the operations that take two strings.
template <typename Op>
int with_two_paths(const char* first, const char* second, Op op) {
    struct iconv* ic = iconv_get();
    char* newfirst;
    int err = iconv_convpath(ic, first, &newfirst, 0);
    if (!err) {
        char* newsecond;
        err = iconv_convpath(ic, second, &newsecond, 0);
        if (!err) {
            err = op(ic, newfirst, newsecond);
            free(newsecond);
        }
        free(newfirst);
    }
    return err;
}

int iconv_getattr(const char* path, struct stat* stbuf, struct fuse_file_info* fi) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_getattr(ic->next, p, stbuf, fi); });
}

int iconv_access(const char* path, int mask) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_access(ic->next, p, mask); });
}

int iconv_readlink(const char* path, char* buf, size_t size) {
    return with_path(path, [&](struct iconv* ic, const char* p) {
        int err = fuse_fs_readlink(ic->next, p, buf, size);
        if (!err) {
            char* newlink;
            err = iconv_convpath(ic, buf, &newlink, 1);
            if (!err) {
                strncpy(buf, newlink, size - 1);
                buf[size - 1] = '\0';
                free(newlink);
            }
        }
        return err;
    });
}

int iconv_opendir(const char* path, struct fuse_file_info* fi) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_opendir(ic->next, p, fi); });
}

int iconv_dir_fill(void* buf, const char* name, const struct stat* stbuf, off_t off,
                   enum fuse_fill_dir_flags flags) {
    struct iconv_dh* dh = (struct iconv_dh*)buf;
    char* newname;
    int res = 0;
    // A name that cannot be converted is left out.
    if (iconv_convpath(dh->ic, name, &newname, 1) == 0) {
        res = dh->prev_filler(dh->prev_buf, newname, stbuf, off, flags);
        free(newname);
    }
    return res;
}

int iconv_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
                  enum fuse_readdir_flags flags) {
    return with_path(path, [&](struct iconv* ic, const char* p) {
        struct iconv_dh dh;
        dh.ic = ic;
        dh.prev_buf = buf;
        dh.prev_filler = filler;
        return fuse_fs_readdir(ic->next, p, &dh, iconv_dir_fill, offset, fi, flags);
    });
}

int iconv_releasedir(const char* path, struct fuse_file_info* fi) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_releasedir(ic->next, p, fi); });
}

int iconv_mknod(const char* path, mode_t mode, dev_t rdev) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_mknod(ic->next, p, mode, rdev); });
}

int iconv_mkdir(const char* path, mode_t mode) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_mkdir(ic->next, p, mode); });
}

int iconv_unlink(const char* path) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_unlink(ic->next, p); });
}

int iconv_rmdir(const char* path) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_rmdir(ic->next, p); });
}

int iconv_symlink(const char* from, const char* to) {
    return with_two_paths(from, to, [&](struct iconv* ic, const char* newfrom, const char* newto) {
        return fuse_fs_symlink(ic->next, newfrom, newto);
    });
}

int iconv_rename(const char* from, const char* to, unsigned int flags) {
    return with_two_paths(from, to, [&](struct iconv* ic, const char* newfrom, const char* newto) {
        return fuse_fs_rename(ic->next, newfrom, newto, flags);
    });
}

int iconv_link(const char* from, const char* to) {
    return with_two_paths(from, to, [&](struct iconv* ic, const char* newfrom, const char* newto) {
        return fuse_fs_link(ic->next, newfrom, newto);
    });
}

int iconv_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_chmod(ic->next, p, mode, fi); });
}

int iconv_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    return with_path(path,
                     [&](struct iconv* ic, const char* p) { return fuse_fs_chown(ic->next, p, uid, gid, fi); });
}

int iconv_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    return with_path(path,
                     [&](struct iconv* ic, const char* p) { return fuse_fs_truncate(ic->next, p, size, fi); });
}

int iconv_utimens(const char* path, const struct timespec ts[2], struct fuse_file_info* fi) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_utimens(ic->next, p, ts, fi); });
}

int iconv_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_create(ic->next, p, mode, fi); });
}

int iconv_open_file(const char* path, struct fuse_file_info* fi) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_open(ic->next, p, fi); });
}

int iconv_read_buf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
    return with_path(path, [&](struct iconv* ic, const char* p) {
        return fuse_fs_read_buf(ic->next, p, bufp, size, offset, fi);
    });
}

int iconv_write_buf(const char* path, struct fuse_bufvec* buf, off_t offset, struct fuse_file_info* fi) {
    return with_path(path,
                     [&](struct iconv* ic, const char* p) { return fuse_fs_write_buf(ic->next, p, buf, offset, fi); });
}

int iconv_statfs(const char* path, struct statvfs* stbuf) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_statfs(ic->next, p, stbuf); });
}

int iconv_flush(const char* path, struct fuse_file_info* fi) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_flush(ic->next, p, fi); });
}

int iconv_release(const char* path, struct fuse_file_info* fi) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_release(ic->next, p, fi); });
}

int iconv_fsync(const char* path, int isdatasync, struct fuse_file_info* fi) {
    return with_path(path,
                     [&](struct iconv* ic, const char* p) { return fuse_fs_fsync(ic->next, p, isdatasync, fi); });
}

int iconv_fsyncdir(const char* path, int isdatasync, struct fuse_file_info* fi) {
    return with_path(path,
                     [&](struct iconv* ic, const char* p) { return fuse_fs_fsyncdir(ic->next, p, isdatasync, fi); });
}

int iconv_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    return with_path(path, [&](struct iconv* ic, const char* p) {
        return fuse_fs_setxattr(ic->next, p, name, value, size, flags);
    });
}

int iconv_getxattr(const char* path, const char* name, char* value, size_t size) {
    return with_path(path,
                     [&](struct iconv* ic, const char* p) { return fuse_fs_getxattr(ic->next, p, name, value, size); });
}

int iconv_listxattr(const char* path, char* list, size_t size) {
    return with_path(path,
                     [&](struct iconv* ic, const char* p) { return fuse_fs_listxattr(ic->next, p, list, size); });
}

int iconv_removexattr(const char* path, const char* name) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_removexattr(ic->next, p, name); });
}

int iconv_lock(const char* path, struct fuse_file_info* fi, int cmd, struct flock* lock) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_lock(ic->next, p, fi, cmd, lock); });
}

int iconv_flock(const char* path, struct fuse_file_info* fi, int op) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_flock(ic->next, p, fi, op); });
}

int iconv_bmap(const char* path, size_t blocksize, uint64_t* idx) {
    return with_path(path, [&](struct iconv* ic, const char* p) { return fuse_fs_bmap(ic->next, p, blocksize, idx); });
}

off_t iconv_lseek(const char* path, off_t off, int whence, struct fuse_file_info* fi) {
    struct iconv* ic = iconv_get();
    char* newpath;
    int err = iconv_convpath(ic, path, &newpath, 0);
    if (err) return err;
    off_t res = fuse_fs_lseek(ic->next, newpath, off, whence, fi);
    free(newpath);
    return res;
}

void* iconv_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    struct iconv* ic = iconv_get();
    fuse_fs_init(ic->next, conn, cfg);
    return ic;
}

void iconv_destroy(void* data) {
    struct iconv* ic = (struct iconv*)data;
    fuse_fs_destroy(ic->next);
    iconv_close(ic->tofs);
    iconv_close(ic->fromfs);
    pthread_mutex_destroy(&ic->lock);
    free(ic->from_code);
    free(ic->to_code);
    free(ic);
}

struct fuse_operations make_iconv_oper() {
    struct fuse_operations op;
    memset(&op, 0, sizeof(op));
    op.destroy = iconv_destroy;
    op.init = iconv_init;
    op.getattr = iconv_getattr;
    op.access = iconv_access;
    op.readlink = iconv_readlink;
    op.opendir = iconv_opendir;
    op.readdir = iconv_readdir;
    op.releasedir = iconv_releasedir;
    op.mknod = iconv_mknod;
    op.mkdir = iconv_mkdir;
    op.symlink = iconv_symlink;
    op.unlink = iconv_unlink;
    op.rmdir = iconv_rmdir;
    op.rename = iconv_rename;
    op.link = iconv_link;
    op.chmod = iconv_chmod;
    op.chown = iconv_chown;
    op.truncate = iconv_truncate;
    op.utimens = iconv_utimens;
    op.create = iconv_create;
    op.open = iconv_open_file;
    op.read_buf = iconv_read_buf;
    op.write_buf = iconv_write_buf;
    op.statfs = iconv_statfs;
    op.flush = iconv_flush;
    op.release = iconv_release;
    op.fsync = iconv_fsync;
    op.fsyncdir = iconv_fsyncdir;
    op.setxattr = iconv_setxattr;
    op.getxattr = iconv_getxattr;
    op.listxattr = iconv_listxattr;
    op.removexattr = iconv_removexattr;
    op.lock = iconv_lock;
    op.flock = iconv_flock;
    op.bmap = iconv_bmap;
    op.lseek = iconv_lseek;
    return op;
}

const struct fuse_operations iconv_oper = make_iconv_oper();

enum { KEY_HELP };

#define ICONV_OPT(t, p) { t, offsetof(struct iconv, p), 0 }

const struct fuse_opt iconv_opts[] = {
    FUSE_OPT_KEY("-h", KEY_HELP),
    FUSE_OPT_KEY("--help", KEY_HELP),
    ICONV_OPT("from_code=%s", from_code),
    ICONV_OPT("to_code=%s", to_code),
    FUSE_OPT_END,
};

void iconv_help() {
    std::string previous = setlocale(LC_CTYPE, NULL);
    setlocale(LC_CTYPE, "");
    std::string charmap = nl_langinfo(CODESET);
    setlocale(LC_CTYPE, previous.c_str());
    printf("    -o from_code=CHARSET   original encoding of file names (default: UTF-8)\n"
           "    -o to_code=CHARSET\t    new encoding of the file names (default: %s)\n",
           charmap.c_str());
}

int iconv_opt_proc(void* data, const char* arg, int key, struct fuse_args* outargs) {
    (void)data;
    (void)arg;
    (void)outargs;
    if (!key) {
        iconv_help();
        return -1;
    }
    return 1;
}

struct fuse_fs* iconv_new(struct fuse_args* args, struct fuse_fs* next[]) {
    struct iconv* ic = (struct iconv*)calloc(1, sizeof(struct iconv));
    if (ic == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse-iconv: memory allocation failed\n");
        return NULL;
    }
    if (fuse_opt_parse(args, ic, iconv_opts, iconv_opt_proc) == -1) goto out_free;
    if (!next || !next[0] || next[1]) {
        fuse_log(FUSE_LOG_ERR, "fuse-iconv: exactly one next filesystem required\n");
        goto out_free;
    }

    {
        const char* from = ic->from_code ? ic->from_code : "UTF-8";
        const char* to = ic->to_code ? ic->to_code : "";
        // An empty name means the encoding of the locale, which is taken from the environment for
        // the time of the set-up.
        std::string previous_locale;
        if (!*to) {
            previous_locale = setlocale(LC_CTYPE, NULL);
            setlocale(LC_CTYPE, "");
        }
        bool ok = false;
        ic->tofs = iconv_open(from, to);
        if (ic->tofs == (iconv_t)-1) {
            fuse_log(FUSE_LOG_ERR, "fuse-iconv: cannot convert from %s to %s\n", to, from);
        } else {
            ic->fromfs = iconv_open(to, from);
            if (ic->fromfs == (iconv_t)-1) {
                fuse_log(FUSE_LOG_ERR, "fuse-iconv: cannot convert from %s to %s\n", from, to);
                iconv_close(ic->tofs);
            } else {
                ok = true;
            }
        }
        if (!previous_locale.empty()) setlocale(LC_CTYPE, previous_locale.c_str());
        if (!ok) goto out_free;
    }

    {
        pthread_mutex_init(&ic->lock, NULL);
        ic->next = next[0];
        struct fuse_fs* fs = fuse_fs_new(&iconv_oper, sizeof(iconv_oper), ic);
        if (!fs) {
            iconv_close(ic->fromfs);
            iconv_close(ic->tofs);
            pthread_mutex_destroy(&ic->lock);
            goto out_free;
        }
        return fs;
    }

out_free:
    free(ic->from_code);
    free(ic->to_code);
    free(ic);
    return NULL;
}

}  // namespace

extern "C" {
fuse_module_factory_t fuse_module_iconv_factory = iconv_new;
}
