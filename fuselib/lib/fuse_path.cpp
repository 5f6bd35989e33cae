// Paths of nodes and the tree locks that keep them stable while an operation runs: a path
// read-locks every node on its way to the root, an operation that removes or replaces a name
// write-locks the named child, and requests that cannot take their locks wait in one queue in
// arrival order. Only the head of the queue may hold part of what it wants, which keeps the queue
// free of both deadlock and starvation.

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "fuselib/lib/fuse_highlevel_i.h"

namespace {

const size_t kFirstPathBuffer = 256;
const size_t kLargestPathBuffer = 0xffffffff;

// Prepends "/" and name in front of s, which points into *buf of *bufsize bytes; the part built so
// far moves to the end of a doubled buffer when there is no room. Returns the new start, or null
// when out of memory.
char* add_name(char** buf, size_t* bufsize, char* s, const char* name) {
    size_t len = strlen(name);
    if ((size_t)(s - *buf) < len + 1) {
        size_t pathlen = *bufsize - (s - *buf);
        size_t newbufsize = *bufsize;
        while (newbufsize < pathlen + len + 1) {
            if (newbufsize >= kLargestPathBuffer / 2 + 1) {
                if (newbufsize == kLargestPathBuffer) return NULL;
                newbufsize = kLargestPathBuffer;
            } else {
                newbufsize *= 2;
            }
        }
        char* newbuf = (char*)realloc(*buf, newbufsize);
        if (newbuf == NULL) return NULL;
        *buf = newbuf;
        s = newbuf + newbufsize - pathlen;
        memmove(s, newbuf + *bufsize - pathlen, pathlen);
        *bufsize = newbufsize;
    }
    s -= len;
    memcpy(s, name, len);
    s--;
    *s = '/';
    return s;
}

void wake_up_queued(struct fuse* f);

int wait_path(struct fuse* f, struct lock_queue_element* qe) {
    queue_path(f, qe);
    do {
        pthread_cond_wait(&qe->cond, &f->lock);
    } while (!qe->done);
    dequeue_path(f, qe);
    return qe->err;
}

int get_path_common(struct fuse* f, fuse_ino_t nodeid, const char* name, char** path, struct node** wnode) {
    pthread_mutex_lock(&f->lock);
    int err = try_get_path(f, nodeid, name, path, wnode, true);
    if (err == -EAGAIN) {
        struct lock_queue_element qe;
        memset(&qe, 0, sizeof(qe));
        qe.nodeid1 = nodeid;
        qe.name1 = name;
        qe.path1 = path;
        qe.wnode1 = wnode;
        debug_path(f, "QUEUE PATH", nodeid, name, !!wnode);
        err = wait_path(f, &qe);
        debug_path(f, "DEQUEUE PATH", nodeid, name, !!wnode);
    }
    pthread_mutex_unlock(&f->lock);
    return err;
}

int try_get_path2(struct fuse* f, fuse_ino_t nodeid1, const char* name1, fuse_ino_t nodeid2, const char* name2,
                  char** path1, char** path2, struct node** wnode1, struct node** wnode2) {
    int err = try_get_path(f, nodeid1, name1, path1, wnode1, true);
    if (!err) {
        err = try_get_path(f, nodeid2, name2, path2, wnode2, true);
        if (err) {
            unlock_path(f, nodeid1, wnode1 ? *wnode1 : NULL, NULL);
            free(*path1);
            *path1 = NULL;
        }
    }
    return err;
}

// Gives back what a queued request holds, so that it holds nothing while it waits.
void queue_element_unlock(struct fuse* f, struct lock_queue_element* qe) {
    if (qe->first_locked) {
        unlock_path(f, qe->nodeid1, qe->wnode1 ? *qe->wnode1 : NULL, NULL);
        free(*qe->path1);
        *qe->path1 = NULL;
        qe->first_locked = false;
    }
    if (qe->second_locked) {
        unlock_path(f, qe->nodeid2, qe->wnode2 ? *qe->wnode2 : NULL, NULL);
        free(*qe->path2);
        *qe->path2 = NULL;
        qe->second_locked = false;
    }
}

void queue_element_wakeup(struct fuse* f, struct lock_queue_element* qe) {
    bool first = (qe == f->lockq);
    int err = 0;
    if (!qe->path1) {
        // Only waiting for the node to be unlocked.
        if (get_node(f, qe->nodeid1)->treelock == 0) pthread_cond_signal(&qe->cond);
        return;
    }
    if (!qe->first_locked) {
        err = try_get_path(f, qe->nodeid1, qe->name1, qe->path1, qe->wnode1, true);
        if (!err) {
            qe->first_locked = true;
        } else if (err != -EAGAIN) {
            goto err_unlock;
        }
    }
    if (!qe->second_locked && qe->path2) {
        err = try_get_path(f, qe->nodeid2, qe->name2, qe->path2, qe->wnode2, true);
        if (!err) {
            qe->second_locked = true;
        } else if (err != -EAGAIN) {
            goto err_unlock;
        }
    }
    if (qe->first_locked && (qe->second_locked || !qe->path2)) {
        err = 0;
        goto done;
    }
    if (!first) queue_element_unlock(f, qe);
    return;

err_unlock:
    queue_element_unlock(f, qe);
done:
    qe->err = err;
    qe->done = true;
    pthread_cond_signal(&qe->cond);
}

void wake_up_queued(struct fuse* f) {
    for (struct lock_queue_element* qe = f->lockq; qe != NULL; qe = qe->next) queue_element_wakeup(f, qe);
}

}  // namespace

extern "C" void debug_path(struct fuse* f, const char* msg, fuse_ino_t nodeid, const char* name, bool wr) {
    if (!f->conf.debug) return;
    struct node* wnode = NULL;
    if (wr && name) wnode = lookup_node(f, nodeid, name);
    if (wnode) {
        fuse_log(FUSE_LOG_DEBUG, "%s %llu (w)\n", msg, (unsigned long long)wnode->nodeid);
    } else {
        fuse_log(FUSE_LOG_DEBUG, "%s %llu\n", msg, (unsigned long long)nodeid);
    }
}

extern "C" void queue_path(struct fuse* f, struct lock_queue_element* qe) {
    pthread_cond_init(&qe->cond, NULL);
    qe->next = NULL;
    struct lock_queue_element** qp;
    for (qp = &f->lockq; *qp != NULL; qp = &(*qp)->next) {
    }
    *qp = qe;
}

extern "C" void dequeue_path(struct fuse* f, struct lock_queue_element* qe) {
    pthread_cond_destroy(&qe->cond);
    struct lock_queue_element** qp;
    for (qp = &f->lockq; *qp != qe; qp = &(*qp)->next) {
    }
    *qp = qe->next;
}

extern "C" int try_get_path(struct fuse* f, fuse_ino_t nodeid, const char* name, char** path, struct node** wnodep,
                            bool need_lock) {
    size_t bufsize = kFirstPathBuffer;
    struct node* node = NULL;
    struct node* wnode = NULL;
    int err;

    *path = NULL;
    char* buf = (char*)malloc(bufsize);
    if (buf == NULL) return -ENOMEM;
    char* s = buf + bufsize - 1;
    *s = '\0';

    if (name != NULL) {
        s = add_name(&buf, &bufsize, s, name);
        err = -ENOMEM;
        if (s == NULL) goto out_free;
    }

    if (wnodep) {
        assert(need_lock);
        wnode = lookup_node(f, nodeid, name);
        if (wnode) {
            if (wnode->treelock != 0) {
                // A waiting writer turns newcomers away, so readers cannot starve it.
                if (wnode->treelock > 0) wnode->treelock += TREELOCK_WAIT_OFFSET;
                err = -EAGAIN;
                goto out_free;
            }
            wnode->treelock = TREELOCK_WRITE;
        }
    }

    for (node = get_node(f, nodeid); node->nodeid != FUSE_ROOT_ID; node = node->parent) {
        err = -ENOENT;
        if (node->name == NULL || node->parent == NULL) goto out_unlock;
        err = -ENOMEM;
        s = add_name(&buf, &bufsize, s, node->name);
        if (s == NULL) goto out_unlock;
        if (need_lock) {
            err = -EAGAIN;
            if (node->treelock < 0) goto out_unlock;
            node->treelock++;
        }
    }

    if (s[0]) {
        memmove(buf, s, bufsize - (s - buf));
    } else {
        strcpy(buf, "/");
    }
    *path = buf;
    if (wnodep) *wnodep = wnode;
    return 0;

out_unlock:
    if (need_lock) unlock_path(f, nodeid, wnode, node);
out_free:
    free(buf);
    return err;
}

extern "C" void unlock_path(struct fuse* f, fuse_ino_t nodeid, struct node* wnode, struct node* end) {
    if (wnode) {
        assert(wnode->treelock == TREELOCK_WRITE);
        wnode->treelock = 0;
    }
    for (struct node* node = get_node(f, nodeid); node != end && node->nodeid != FUSE_ROOT_ID; node = node->parent) {
        assert(node->treelock != 0);
        assert(node->treelock != TREELOCK_WAIT_OFFSET);
        assert(node->treelock != TREELOCK_WRITE);
        node->treelock--;
        if (node->treelock == TREELOCK_WAIT_OFFSET) node->treelock = 0;
    }
}

extern "C" int get_path(struct fuse* f, fuse_ino_t nodeid, char** path) {
    return get_path_common(f, nodeid, NULL, path, NULL);
}

extern "C" int get_path_nullok(struct fuse* f, fuse_ino_t nodeid, char** path) {
    if (f->conf.nullpath_ok) {
        *path = NULL;
        return 0;
    }
    int err = get_path_common(f, nodeid, NULL, path, NULL);
    if (err == -ENOENT) err = 0;
    return err;
}

extern "C" int get_path_name(struct fuse* f, fuse_ino_t nodeid, const char* name, char** path) {
    return get_path_common(f, nodeid, name, path, NULL);
}

extern "C" int get_path_wrlock(struct fuse* f, fuse_ino_t nodeid, const char* name, char** path,
                               struct node** wnode) {
    return get_path_common(f, nodeid, name, path, wnode);
}

extern "C" int get_path2(struct fuse* f, fuse_ino_t nodeid1, const char* name1, fuse_ino_t nodeid2,
                         const char* name2, char** path1, char** path2, struct node** wnode1, struct node** wnode2) {
    pthread_mutex_lock(&f->lock);
    int err = try_get_path2(f, nodeid1, name1, nodeid2, name2, path1, path2, wnode1, wnode2);
    if (err == -EAGAIN) {
        struct lock_queue_element qe;
        memset(&qe, 0, sizeof(qe));
        qe.nodeid1 = nodeid1;
        qe.name1 = name1;
        qe.path1 = path1;
        qe.wnode1 = wnode1;
        qe.nodeid2 = nodeid2;
        qe.name2 = name2;
        qe.path2 = path2;
        qe.wnode2 = wnode2;
        debug_path(f, "QUEUE PATH1", nodeid1, name1, !!wnode1);
        debug_path(f, "      PATH2", nodeid2, name2, !!wnode2);
        err = wait_path(f, &qe);
        debug_path(f, "DEQUEUE PATH1", nodeid1, name1, !!wnode1);
        debug_path(f, "        PATH2", nodeid2, name2, !!wnode2);
    }
    pthread_mutex_unlock(&f->lock);
    return err;
}

extern "C" void free_path_wrlock(struct fuse* f, fuse_ino_t nodeid, struct node* wnode, char* path) {
    if (path == NULL) return;
    pthread_mutex_lock(&f->lock);
    unlock_path(f, nodeid, wnode, NULL);
    if (f->lockq) wake_up_queued(f);
    pthread_mutex_unlock(&f->lock);
    free(path);
}

extern "C" void free_path(struct fuse* f, fuse_ino_t nodeid, char* path) {
    free_path_wrlock(f, nodeid, NULL, path);
}

extern "C" void free_path2(struct fuse* f, fuse_ino_t nodeid1, fuse_ino_t nodeid2, struct node* wnode1,
                           struct node* wnode2, char* path1, char* path2) {
    pthread_mutex_lock(&f->lock);
    unlock_path(f, nodeid1, wnode1, NULL);
    unlock_path(f, nodeid2, wnode2, NULL);
    wake_up_queued(f);
    pthread_mutex_unlock(&f->lock);
    free(path1);
    free(path2);
}
