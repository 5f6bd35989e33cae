// The low-level session and its requests: creation from options, mounting, interrupt bookkeeping
// and the caller-context accessors.

#include "fuselib/include/fuse_lowlevel.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <linux/fuse.h>

#include "fuselib/lib/fuse_i.h"
#include "fuselib/lib/mount.h"
#include "fuselib/lib/mount_util.h"

namespace {

#define LL_OPTION(n, o, v) { n, offsetof(struct fuse_session, o), v }

const struct fuse_opt fuse_ll_opts[] = {
    LL_OPTION("debug", debug, 1),
    LL_OPTION("-d", debug, 1),
    LL_OPTION("--debug", debug, 1),
    LL_OPTION("allow_root", deny_others, 1),
    FUSE_OPT_END,
};

void list_init_req(struct fuse_req* req) {
    req->next = req;
    req->prev = req;
}

void list_del_req(struct fuse_req* req) {
    struct fuse_req* prev = req->prev;
    struct fuse_req* next = req->next;
    prev->next = next;
    next->prev = prev;
}

void list_add_req(struct fuse_req* req, struct fuse_req* next) {
    struct fuse_req* prev = next->prev;
    req->next = next;
    req->prev = prev;
    prev->next = req;
    next->prev = req;
}

void list_init_nreq(struct fuse_notify_req* nreq) {
    nreq->next = nreq;
    nreq->prev = nreq;
}

void destroy_req(struct fuse_req* req) {
    pthread_mutex_destroy(&req->lock);
    free(req);
}

// Frees an interrupt request without a reply, dropping its channel reference. Called with the
// session lock held.
void drop_interrupt_req(struct fuse_req* intr) {
    fuse_chan_put(intr->ch);
    intr->ch = NULL;
    destroy_req(intr);
}

// Runs the interrupt callback of the target of intr when the target is being served. Returns 1
// when the interrupt is done with (delivered, or a duplicate of one already waiting), 0 when its
// target has not arrived yet. Called and returns with the session lock held.
int find_interrupted(struct fuse_session* se, struct fuse_req* intr) {
    for (struct fuse_req* curr = se->list.next; curr != &se->list; curr = curr->next) {
        if (curr->unique != intr->u.i.unique) continue;

        // The reference keeps the target alive if it is answered while its callback runs; its own
        // lock must be taken before the session lock.
        curr->ctr++;
        pthread_mutex_unlock(&se->lock);
        pthread_mutex_lock(&curr->lock);
        pthread_mutex_lock(&se->lock);
        curr->interrupted = 1;
        fuse_interrupt_func_t func = curr->u.ni.func;
        void* data = curr->u.ni.data;
        pthread_mutex_unlock(&se->lock);
        if (func) func(curr, data);
        pthread_mutex_unlock(&curr->lock);

        pthread_mutex_lock(&se->lock);
        curr->ctr--;
        if (!curr->ctr) destroy_req(curr);
        return 1;
    }
    for (struct fuse_req* curr = se->interrupts.next; curr != &se->interrupts; curr = curr->next) {
        if (curr->u.i.unique == intr->u.i.unique) return 1;
    }
    return 0;
}

// Called with the session lock held. Returns an unmatched older interrupt to answer, or null.
struct fuse_req* check_interrupt(struct fuse_session* se, struct fuse_req* req) {
    for (struct fuse_req* curr = se->interrupts.next; curr != &se->interrupts; curr = curr->next) {
        if (curr->u.i.unique == req->unique) {
            req->interrupted = 1;
            list_del_req(curr);
            drop_interrupt_req(curr);
            return NULL;
        }
    }
    struct fuse_req* oldest = se->interrupts.next;
    if (oldest != &se->interrupts) {
        list_del_req(oldest);
        list_init_req(oldest);
        return oldest;
    }
    return NULL;
}

}  // namespace

extern "C" struct fuse_req* fuse_ll_alloc_req(struct fuse_session* se) {
    struct fuse_req* req = (struct fuse_req*)calloc(1, sizeof(struct fuse_req));
    if (req == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate request\n");
        return NULL;
    }
    req->se = se;
    req->ctr = 1;
    list_init_req(req);
    pthread_mutex_init(&req->lock, NULL);
    return req;
}

extern "C" void fuse_free_req(fuse_req_t req) {
    struct fuse_session* se = req->se;
    pthread_mutex_lock(&se->lock);
    req->u.ni.func = NULL;
    req->u.ni.data = NULL;
    list_del_req(req);
    int ctr = --req->ctr;
    fuse_chan_put(req->ch);
    req->ch = NULL;
    pthread_mutex_unlock(&se->lock);
    if (!ctr) destroy_req(req);
}

extern "C" void fuse_ll_destroy_unlisted_req(struct fuse_req* req) {
    fuse_chan_put(req->ch);
    req->ch = NULL;
    destroy_req(req);
}

extern "C" void fuse_ll_queue_request(struct fuse_session* se, struct fuse_req* req) {
    pthread_mutex_lock(&se->lock);
    struct fuse_req* intr = check_interrupt(se, req);
    list_add_req(req, &se->list);
    pthread_mutex_unlock(&se->lock);
    if (intr) fuse_reply_err(intr, EAGAIN);
}

extern "C" void fuse_ll_do_interrupt(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
    (void)nodeid;
    const struct fuse_interrupt_in* arg = (const struct fuse_interrupt_in*)inarg;
    struct fuse_session* se = req->se;
    if (se->debug) fuse_log(FUSE_LOG_DEBUG, "INTERRUPT: %llu\n", (unsigned long long)arg->unique);

    req->u.i.unique = arg->unique;
    pthread_mutex_lock(&se->lock);
    if (find_interrupted(se, req)) {
        drop_interrupt_req(req);
    } else {
        list_add_req(req, &se->interrupts);
    }
    pthread_mutex_unlock(&se->lock);
}

extern "C" void fuse_req_interrupt_func(fuse_req_t req, fuse_interrupt_func_t func, void* data) {
    pthread_mutex_lock(&req->lock);
    pthread_mutex_lock(&req->se->lock);
    req->u.ni.func = func;
    req->u.ni.data = data;
    int interrupted = req->interrupted;
    pthread_mutex_unlock(&req->se->lock);
    if (interrupted && func) func(req, data);
    pthread_mutex_unlock(&req->lock);
}

extern "C" int fuse_req_interrupted(fuse_req_t req) {
    pthread_mutex_lock(&req->se->lock);
    int interrupted = req->interrupted;
    pthread_mutex_unlock(&req->se->lock);
    return interrupted;
}

extern "C" void* fuse_req_userdata(fuse_req_t req) {
    return req->se->userdata;
}

extern "C" const struct fuse_ctx* fuse_req_ctx(fuse_req_t req) {
    return &req->ctx;
}

extern "C" int fuse_req_getgroups(fuse_req_t req, int size, gid_t list[]) {
    char path[128];
    unsigned long pid = req->ctx.pid;
    snprintf(path, sizeof(path), "/proc/%lu/task/%lu/status", pid, pid);

    size_t bufsize = 1024;
    for (;;) {
        char* buf = (char*)malloc(bufsize);
        if (buf == NULL) return -ENOMEM;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd == -1) {
            free(buf);
            return -EIO;
        }
        ssize_t res = read(fd, buf, bufsize);
        close(fd);
        if (res < 0) {
            free(buf);
            return -EIO;
        }
        if ((size_t)res == bufsize) {
            free(buf);
            bufsize *= 4;
            continue;
        }
        buf[res] = '\0';

        int ret = -EIO;
        char* s = strstr(buf, "\nGroups:");
        if (s != NULL) {
            s += 8;
            ret = 0;
            for (;;) {
                char* end;
                unsigned long val = strtoul(s, &end, 0);
                if (end == s) break;
                s = end;
                if (ret < size) list[ret] = (gid_t)val;
                ret++;
            }
        }
        free(buf);
        return ret;
    }
}

extern "C" struct fuse_session* fuse_session_new(struct fuse_args* args, const struct fuse_lowlevel_ops* op,
                                                 size_t op_size, void* userdata) {
    if (sizeof(struct fuse_lowlevel_ops) < op_size) {
        fuse_log(FUSE_LOG_ERR, "fuse: warning: library too old, some operations may not work\n");
        op_size = sizeof(struct fuse_lowlevel_ops);
    }
    if (args->argc == 0) {
        fuse_log(FUSE_LOG_ERR, "fuse: empty argv passed to fuse_session_new().\n");
        return NULL;
    }

    struct fuse_session* se = (struct fuse_session*)calloc(1, sizeof(struct fuse_session));
    if (se == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate fuse object\n");
        return NULL;
    }
    se->fd = -1;
    se->conn.max_write = UINT_MAX;
    se->conn.max_readahead = UINT_MAX;

    struct mount_opts* mo = NULL;
    int err;
    if (fuse_opt_parse(args, se, fuse_ll_opts, NULL) == -1) goto out_free;
    // Access is opened to everyone in the kernel and narrowed by the dispatcher.
    if (se->deny_others && fuse_opt_add_arg(args, "-oallow_other") == -1) goto out_free;

    mo = parse_mount_opts(args);
    if (mo == NULL) goto out_free;

    if (args->argc == 1 && args->argv[0][0] == '-') {
        fuse_log(FUSE_LOG_ERR, "fuse: warning: argv[0] looks like an option, but will be ignored\n");
    } else if (args->argc != 1) {
        fuse_log(FUSE_LOG_ERR, "fuse: unknown option(s): `");
        for (int i = 1; i < args->argc - 1; i++) fuse_log(FUSE_LOG_ERR, "%s ", args->argv[i]);
        fuse_log(FUSE_LOG_ERR, "%s'\n", args->argv[args->argc - 1]);
        goto out_free_args;
    }

    if (se->debug) fuse_log(FUSE_LOG_DEBUG, "FUSE library version: %s\n", PACKAGE_VERSION);

    se->bufsize = (size_t)FUSE_MAX_MAX_PAGES * getpagesize() + FUSE_BUFFER_HEADER_SIZE;
    list_init_req(&se->list);
    list_init_req(&se->interrupts);
    list_init_nreq(&se->notify_list);
    se->notify_ctr = 1;
    pthread_mutex_init(&se->lock, NULL);

    err = pthread_key_create(&se->pipe_key, fuse_ll_pipe_destructor);
    if (err) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to create thread specific key: %s\n", strerror(err));
        pthread_mutex_destroy(&se->lock);
        goto out_free_args;
    }

    memcpy(&se->op, op, op_size);
    se->owner = getuid();
    se->userdata = userdata;
    se->mo = mo;
    return se;

out_free_args:
    fuse_opt_free_args(args);
out_free:
    destroy_mount_opts(mo);
    free(se);
    return NULL;
}

extern "C" int fuse_session_mount(struct fuse_session* se, const char* mountpoint) {
    // Descriptors 0, 1 and 2 must be open, or the device could land on one of them and be
    // written to by some stray printf.
    int fd;
    do {
        fd = open("/dev/null", O_RDWR);
        if (fd > 2) close(fd);
    } while (fd >= 0 && fd <= 2);

    // The caller opened and mounted the device itself.
    fd = fuse_mnt_parse_fuse_fd(mountpoint);
    if (fd != -1) {
        if (fcntl(fd, F_GETFD) == -1) {
            fuse_log(FUSE_LOG_ERR, "fuse: Invalid file descriptor /dev/fd/%u\n", fd);
            return -1;
        }
        se->fd = fd;
        return 0;
    }

    fd = fuse_kern_mount(mountpoint, se->mo);
    if (fd == -1) return -1;
    se->fd = fd;
    se->mountpoint = strdup(mountpoint);
    if (se->mountpoint == NULL) {
        fuse_kern_unmount(mountpoint, fd);
        se->fd = -1;
        return -1;
    }
    return 0;
}

extern "C" void fuse_session_unmount(struct fuse_session* se) {
    if (se->mountpoint != NULL) {
        fuse_kern_unmount(se->mountpoint, se->fd);
        se->fd = -1;
        free(se->mountpoint);
        se->mountpoint = NULL;
    }
}

extern "C" void fuse_session_destroy(struct fuse_session* se) {
    if (se->got_init && !se->got_destroy && se->op.destroy) se->op.destroy(se->userdata);

    struct fuse_ll_pipe* llp = (struct fuse_ll_pipe*)pthread_getspecific(se->pipe_key);
    if (llp != NULL) fuse_ll_pipe_free(llp);
    pthread_key_delete(se->pipe_key);
    pthread_mutex_destroy(&se->lock);
    free(se->cuse_data);
    if (se->fd != -1) close(se->fd);
    destroy_mount_opts(se->mo);
    free(se);
}

extern "C" int fuse_session_fd(struct fuse_session* se) {
    return se->fd;
}

extern "C" void fuse_session_exit(struct fuse_session* se) {
    __atomic_store_n(&se->exited, 1, __ATOMIC_RELAXED);
}

extern "C" int fuse_session_exited(struct fuse_session* se) {
    return fuse_ll_exited(se);
}

extern "C" void fuse_session_reset(struct fuse_session* se) {
    __atomic_store_n(&se->exited, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&se->error, 0, __ATOMIC_RELAXED);
}
