// POSIX record locks and BSD locks in the high-level library. The file system enforces locks;
// the library keeps, per node, the records of the locks it has granted, so that a test for a
// conflicting lock held by another owner is answered without asking the file system.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "fuselib/lib/fuse_handlers.h"

namespace {

void flock_to_lock(const struct flock* flock, struct lock* lock) {
    memset(lock, 0, sizeof(struct lock));
    lock->type = flock->l_type;
    lock->start = flock->l_start;
    lock->end = flock->l_len ? flock->l_start + flock->l_len - 1 : FUSE_OFFSET_MAX;
    lock->pid = flock->l_pid;
}

void lock_to_flock(const struct lock* lock, struct flock* flock) {
    flock->l_type = lock->type;
    flock->l_start = lock->start;
    flock->l_len = (lock->end == FUSE_OFFSET_MAX) ? 0 : lock->end - lock->start + 1;
    flock->l_pid = lock->pid;
}

struct lock* locks_conflict(struct node* node, const struct lock* lock) {
    for (struct lock* l = node->locks; l; l = l->next) {
        if (l->owner != lock->owner && lock->start <= l->end && l->start <= lock->end &&
            (l->type == F_WRLCK || lock->type == F_WRLCK))
            return l;
    }
    return NULL;
}

void delete_lock(struct lock** lockp) {
    struct lock* l = *lockp;
    *lockp = l->next;
    free(l);
}

void insert_lock(struct lock** pos, struct lock* lock) {
    lock->next = *pos;
    *pos = lock;
}

int fuse_lock_common(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct flock* lock, int cmd) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = get_path_nullok(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_lock(f->fs, path, fi, cmd, lock);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    return err;
}

}  // namespace

int locks_insert(struct node* node, struct lock* lock) {
    struct lock* newl1 = NULL;
    struct lock* newl2 = NULL;
    if (lock->type != F_UNLCK || lock->start != 0 || lock->end != FUSE_OFFSET_MAX) {
        newl1 = (struct lock*)malloc(sizeof(struct lock));
        newl2 = (struct lock*)malloc(sizeof(struct lock));
        if (!newl1 || !newl2) {
            free(newl1);
            free(newl2);
            return -ENOLCK;
        }
    }

    struct lock** lp;
    for (lp = &node->locks; *lp;) {
        struct lock* l = *lp;
        if (l->owner != lock->owner) goto skip;

        if (lock->type == l->type) {
            if (l->end < lock->start - 1) goto skip;
            if (lock->end < l->start - 1) break;
            if (l->start <= lock->start && lock->end <= l->end) goto out;
            if (l->start < lock->start) lock->start = l->start;
            if (lock->end < l->end) lock->end = l->end;
            goto delete_it;
        } else {
            if (l->end < lock->start) goto skip;
            if (lock->end < l->start) break;
            if (lock->start <= l->start && l->end <= lock->end) goto delete_it;
            if (l->end <= lock->end) {
                l->end = lock->start - 1;
                goto skip;
            }
            if (lock->start <= l->start) {
                l->start = lock->end + 1;
                break;
            }
            *newl2 = *l;
            newl2->start = lock->end + 1;
            l->end = lock->start - 1;
            insert_lock(&l->next, newl2);
            newl2 = NULL;
        }
    skip:
        lp = &l->next;
        continue;
    delete_it:
        delete_lock(lp);
    }
    if (lock->type != F_UNLCK) {
        *newl1 = *lock;
        insert_lock(lp, newl1);
        newl1 = NULL;
    }
out:
    free(newl1);
    free(newl2);
    return 0;
}

void fuse_lib_getlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct flock* lock) {
    struct fuse* f = req_fuse(req);
    struct lock l;
    flock_to_lock(lock, &l);
    l.owner = fi->lock_owner;
    pthread_mutex_lock(&f->lock);
    struct lock* conflict = locks_conflict(get_node(f, ino), &l);
    if (conflict) lock_to_flock(conflict, lock);
    pthread_mutex_unlock(&f->lock);

    int err = conflict ? 0 : fuse_lock_common(req, ino, fi, lock, F_GETLK);
    if (!err) {
        fuse_reply_lock(req, lock);
    } else {
        reply_err(req, err);
    }
}

void fuse_lib_setlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct flock* lock, int sleep) {
    int err = fuse_lock_common(req, ino, fi, lock, sleep ? F_SETLKW : F_SETLK);
    if (!err) {
        struct fuse* f = req_fuse(req);
        struct lock l;
        flock_to_lock(lock, &l);
        l.owner = fi->lock_owner;
        pthread_mutex_lock(&f->lock);
        // A record that cannot be kept for lack of memory only weakens later conflict tests.
        locks_insert(get_node(f, ino), &l);
        pthread_mutex_unlock(&f->lock);
    }
    reply_err(req, err);
}

void fuse_lib_flock(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, int op) {
    struct fuse* f = req_fuse_prepare(req);
    char* path = NULL;
    int err = get_path_nullok(f, ino, &path);
    if (!err) {
        struct fuse_intr_data d;
        fuse_prepare_interrupt(f, req, &d);
        err = fuse_fs_flock(f->fs, path, fi, op);
        fuse_finish_interrupt(f, req, &d);
        free_path(f, ino, path);
    }
    reply_err(req, err);
}
