// Request handlers of the high-level library for directories: opendir, readdir and readdirplus
// with the listing buffered per directory handle, releasedir and fsyncdir.
//
// A file system lists entries in one of two ways: with offset 0 for every entry the library keeps
// the whole listing and serves the kernel's offsets itself (entry p has offset p, from 1); with its
// own non-zero offsets the library packs entries into the reply until it is full.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "fuselib/lib/fuse_handlers.h"

namespace {

const unsigned kLargestContents = 0xffffffff;

struct fuse_dh* get_dirhandle(const struct fuse_file_info* llfi, struct fuse_file_info* fi) {
    struct fuse_dh* dh = (struct fuse_dh*)(uintptr_t)llfi->fh;
    memset(fi, 0, sizeof(struct fuse_file_info));
    fi->fh = dh->fh;
    return dh;
}

void free_direntries(struct fuse_direntry* de) {
    while (de) {
        struct fuse_direntry* next = de->next;
        free(de->name);
        free(de);
        de = next;
    }
}

void free_dirhandle(struct fuse_dh* dh) {
    pthread_mutex_destroy(&dh->lock);
    free_direntries(dh->first);
    free(dh->contents);
    free(dh);
}

int extend_contents(struct fuse_dh* dh, unsigned minsize) {
    if (minsize > dh->size) {
        unsigned newsize = dh->size;
        if (!newsize) newsize = 1024;
        while (newsize < minsize) {
            if (newsize >= kLargestContents / 2 + 1) {
                newsize = kLargestContents;
            } else {
                newsize *= 2;
            }
        }
        char* newptr = (char*)realloc(dh->contents, newsize);
        if (!newptr) {
            dh->error = -ENOMEM;
            return -1;
        }
        dh->contents = newptr;
        dh->size = newsize;
    }
    return 0;
}

int fuse_add_direntry_to_dh(struct fuse_dh* dh, const char* name, const struct stat* st) {
    struct fuse_direntry* de = (struct fuse_direntry*)malloc(sizeof(struct fuse_direntry));
    if (!de) {
        dh->error = -ENOMEM;
        return -1;
    }
    de->name = strdup(name);
    if (!de->name) {
        dh->error = -ENOMEM;
        free(de);
        return -1;
    }
    de->stat = *st;
    de->next = NULL;
    *dh->last = de;
    dh->last = &de->next;
    return 0;
}

fuse_ino_t lookup_nodeid(struct fuse* f, fuse_ino_t dir, const char* name) {
    fuse_ino_t res = FUSE_UNKNOWN_INO;
    pthread_mutex_lock(&f->lock);
    struct node* node = lookup_node(f, dir, name);
    if (node) res = node->nodeid;
    pthread_mutex_unlock(&f->lock);
    return res;
}

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int fill_dir(void* dh_, const char* name, const struct stat* statp, off_t off, enum fuse_fill_dir_flags flags) {
    struct fuse_dh* dh = (struct fuse_dh*)dh_;
    if ((flags & ~FUSE_FILL_DIR_PLUS) != 0) {
        dh->error = -EIO;
        return 1;
    }
    struct stat stbuf;
    if (statp) {
        stbuf = *statp;
    } else {
        memset(&stbuf, 0, sizeof(stbuf));
        stbuf.st_ino = FUSE_UNKNOWN_INO;
    }
    if (!dh->fuse->conf.use_ino) {
        stbuf.st_ino = FUSE_UNKNOWN_INO;
        if (dh->fuse->conf.readdir_ino) stbuf.st_ino = (ino_t)lookup_nodeid(dh->fuse, dh->nodeid, name);
    }

    if (off) {
        // The two ways of listing must not be mixed.
        if (dh->filled || dh->first) {
            dh->error = -EIO;
            return 1;
        }
        if (extend_contents(dh, dh->needlen) == -1) return 1;
        size_t newlen =
            dh->len + fuse_add_direntry(dh->req, dh->contents + dh->len, dh->needlen - dh->len, name, &stbuf, off);
        if (newlen > dh->needlen) return 1;
        dh->len = newlen;
    } else {
        dh->filled = 1;
        if (fuse_add_direntry_to_dh(dh, name, &stbuf) == -1) return 1;
    }
    return 0;
}

int fill_dir_plus(void* dh_, const char* name, const struct stat* statp, off_t off,
                  enum fuse_fill_dir_flags flags) {
    struct fuse_dh* dh = (struct fuse_dh*)dh_;
    struct fuse* f = dh->fuse;
    if ((flags & ~FUSE_FILL_DIR_PLUS) != 0) {
        dh->error = -EIO;
        return 1;
    }
    struct fuse_entry_param e;
    memset(&e, 0, sizeof(e));
    bool looked_up = false;
    if (off && statp && (flags & FUSE_FILL_DIR_PLUS)) {
        e.attr = *statp;
        if (!is_dot_or_dotdot(name)) {
            int res = do_lookup(f, dh->nodeid, name, &e);
            if (res) {
                dh->error = res;
                return 1;
            }
            looked_up = true;
        }
    } else {
        e.attr.st_ino = statp ? statp->st_ino : FUSE_UNKNOWN_INO;
    }
    if (!looked_up && !f->conf.use_ino) {
        e.attr.st_ino = FUSE_UNKNOWN_INO;
        if (f->conf.readdir_ino) e.attr.st_ino = (ino_t)lookup_nodeid(f, dh->nodeid, name);
    }

    if (off) {
        size_t newlen = 0;
        if (dh->filled || dh->first) {
            dh->error = -EIO;
        } else if (extend_contents(dh, dh->needlen) == 0) {
            newlen = dh->len +
                     fuse_add_direntry_plus(dh->req, dh->contents + dh->len, dh->needlen - dh->len, name, &e, off);
            if (newlen <= dh->needlen) {
                dh->len = newlen;
                return 0;
            }
        }
        // The kernel never sees this entry, so it will never forget the lookup taken for it.
        if (looked_up) forget_node(f, e.ino, 1);
        return 1;
    }

    dh->filled = 1;
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_ino = e.attr.st_ino;
    if (fuse_add_direntry_to_dh(dh, name, &st) == -1) return 1;
    return 0;
}

int readdir_fill(struct fuse* f, fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_dh* dh,
                 struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    char* path = NULL;
    int err = f->fs->op.readdir ? get_path_nullok(f, ino, &path) : get_path(f, ino, &path);
    if (!err) {
        fuse_fill_dir_t filler = (flags & FUSE_READDIR_PLUS) ? fill_dir_plus : fill_dir;
        free_direntries(dh->first);
        dh->first = NULL;
        dh->last = &dh->first;
        dh->len = 0;
        dh->error = 0;
        dh->needlen = size;
        dh->filled = 0;
        dh->req = req;
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_readdir(f->fs, path, dh, filler, off, fi, flags);
        fuse_finish_interrupt(f, req, &d);
        dh->req = NULL;
        if (!err) err = dh->error;
        if (err) dh->filled = 0;
        free_path(f, ino, path);
    }
    return err;
}

int readdir_fill_from_list(fuse_req_t req, struct fuse_dh* dh, off_t off, enum fuse_readdir_flags flags) {
    dh->len = 0;
    if (extend_contents(dh, dh->needlen) == -1) return dh->error;

    struct fuse_direntry* de = dh->first;
    off_t pos;
    for (pos = 0; pos < off && de; pos++) de = de->next;
    while (de) {
        char* p = dh->contents + dh->len;
        unsigned rem = dh->needlen - dh->len;
        size_t thislen;
        pos++;
        if (flags & FUSE_READDIR_PLUS) {
            // Node id 0: the kernel takes no attributes and no lookup from the entry.
            struct fuse_entry_param e;
            memset(&e, 0, sizeof(e));
            e.attr = de->stat;
            thislen = fuse_add_direntry_plus(req, p, rem, de->name, &e, pos);
        } else {
            thislen = fuse_add_direntry(req, p, rem, de->name, &de->stat, pos);
        }
        if (dh->len + thislen > dh->needlen) break;
        dh->len += thislen;
        de = de->next;
    }
    return 0;
}

void fuse_readdir_common(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* llfi,
                         enum fuse_readdir_flags flags) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_file_info fi;
    struct fuse_dh* dh = get_dirhandle(llfi, &fi);
    int err;

    pthread_mutex_lock(&dh->lock);
    // A listing read from the start is always asked of the file system again.
    if (!off) dh->filled = 0;
    if (!dh->filled) {
        err = readdir_fill(f, req, ino, size, off, dh, &fi, flags);
        if (err) {
            reply_err(req, err);
            goto out;
        }
    }
    if (dh->filled) {
        dh->needlen = size;
        err = readdir_fill_from_list(req, dh, off, flags);
        if (err) {
            reply_err(req, err);
            goto out;
        }
    }
    fuse_reply_buf(req, dh->contents, dh->len);
out:
    pthread_mutex_unlock(&dh->lock);
}

}  // namespace

void fuse_lib_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* llfi) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_dh* dh = (struct fuse_dh*)calloc(1, sizeof(struct fuse_dh));
    if (dh == NULL) {
        reply_err(req, -ENOMEM);
        return;
    }
    dh->fuse = f;
    dh->nodeid = ino;
    dh->last = &dh->first;
    pthread_mutex_init(&dh->lock, NULL);
    llfi->fh = (uintptr_t)dh;

    struct fuse_file_info fi;
    memset(&fi, 0, sizeof(fi));
    fi.flags = llfi->flags;

    char* path = NULL;
    int err = get_path(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_opendir(f->fs, path, &fi);
        fuse_finish_interrupt(f, req, &d);
        dh->fh = fi.fh;
    }
    if (!err) {
        // -ENOENT: the opendir was interrupted and the kernel will never release the handle.
        if (fuse_reply_open(req, llfi) == -ENOENT) {
            fuse_fs_releasedir(f->fs, path, &fi);
            free_dirhandle(dh);
        }
    } else {
        reply_err(req, err);
        free_dirhandle(dh);
    }
    free_path(f, ino, path);
}

void fuse_lib_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* llfi) {
    fuse_readdir_common(req, ino, size, off, llfi, (enum fuse_readdir_flags)0);
}

void fuse_lib_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* llfi) {
    fuse_readdir_common(req, ino, size, off, llfi, FUSE_READDIR_PLUS);
}

void fuse_lib_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* llfi) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_file_info fi;
    struct fuse_dh* dh = get_dirhandle(llfi, &fi);
    char* path = NULL;
    get_path_nullok(f, ino, &path);
    struct fuse_intr_data d;
    fuse_prepare_interrupt(f, req, &d);
    fuse_fs_releasedir(f->fs, path, &fi);
    fuse_finish_interrupt(f, req, &d);
    free_path(f, ino, path);

    // A listing still being filled finishes first.
    pthread_mutex_lock(&dh->lock);
    pthread_mutex_unlock(&dh->lock);
    free_dirhandle(dh);
    reply_err(req, 0);
}

void fuse_lib_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* llfi) {
    struct fuse* f = req_fuse_prepare(req);
    struct fuse_file_info fi;
    get_dirhandle(llfi, &fi);
    char* path = NULL;
    int err = get_path_nullok(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_fsyncdir(f->fs, path, datasync, &fi);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    reply_err(req, err);
}
