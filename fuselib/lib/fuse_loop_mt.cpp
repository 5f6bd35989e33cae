// The multi-threaded request loop: a pool of workers that grows while every worker is busy and
// shrinks when too many are idle, optionally with one cloned device descriptor per worker.

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cassert>

#include <linux/fuse.h>

#include "fuselib/lib/fuse_i.h"

namespace {

const char kThreadStackEnv[] = "FUSE_THREAD_STACK";

struct fuse_mt;

struct fuse_worker {
    struct fuse_worker* prev;
    struct fuse_worker* next;
    pthread_t thread_id;
    size_t bufsize;
    struct fuse_buf fbuf;   // the worker's own receive buffer
    struct fuse_chan* ch;   // its own channel, or null for the session's descriptor
    struct fuse_mt* mt;
};

// The pool, on the stack of the thread that called the loop.
struct fuse_mt {
    pthread_mutex_t lock;  // guards numworker, numavail, the worker list, exit and error
    int numworker;
    int numavail;          // workers not serving a request
    struct fuse_session* se;
    struct fuse_worker main;  // list head; its thread_id is the calling thread
    sem_t finish;          // posted by a worker that stops receiving
    int exit;              // the pool is being torn down
    int error;             // the first receive error
    int clone_fd;
    unsigned max_idle;
};

void list_add_worker(struct fuse_worker* w, struct fuse_worker* next) {
    struct fuse_worker* prev = next->prev;
    w->next = next;
    w->prev = prev;
    prev->next = w;
    next->prev = w;
}

void list_del_worker(struct fuse_worker* w) {
    struct fuse_worker* prev = w->prev;
    struct fuse_worker* next = w->next;
    prev->next = next;
    next->prev = prev;
}

struct fuse_chan* fuse_chan_new(int fd) {
    struct fuse_chan* ch = (struct fuse_chan*)calloc(1, sizeof(struct fuse_chan));
    if (ch == NULL) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate channel\n");
        return NULL;
    }
    ch->fd = fd;
    ch->ctr = 1;
    pthread_mutex_init(&ch->lock, NULL);
    return ch;
}

// A new device descriptor bound to the session's connection.
struct fuse_chan* fuse_clone_chan(struct fuse_mt* mt) {
    const char* devname = "/dev/fuse";
    int clonefd = open(devname, O_RDWR | O_CLOEXEC);
    if (clonefd == -1) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to open %s: %s\n", devname, strerror(errno));
        return NULL;
    }
    fcntl(clonefd, F_SETFD, FD_CLOEXEC);

    uint32_t masterfd = mt->se->fd;
    if (ioctl(clonefd, FUSE_DEV_IOC_CLONE, &masterfd) == -1) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to clone device fd: %s\n", strerror(errno));
        close(clonefd);
        return NULL;
    }
    struct fuse_chan* ch = fuse_chan_new(clonefd);
    if (ch == NULL) close(clonefd);
    return ch;
}

int fuse_loop_start_thread(struct fuse_mt* mt);

void* fuse_do_work(void* data) {
    struct fuse_worker* w = (struct fuse_worker*)data;
    struct fuse_mt* mt = w->mt;

    while (!fuse_ll_exited(mt->se)) {
        // Cancellation can end a worker only while it waits for a request, never while it serves one.
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
        int res = fuse_session_receive_buf_int(mt->se, &w->fbuf, w->ch);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
        if (res == -EINTR) continue;
        if (res <= 0) {
            if (res < 0) {
                fuse_session_exit(mt->se);
                pthread_mutex_lock(&mt->lock);
                if (!mt->error) mt->error = res;
                pthread_mutex_unlock(&mt->lock);
            }
            break;
        }

        pthread_mutex_lock(&mt->lock);
        if (mt->exit) {
            pthread_mutex_unlock(&mt->lock);
            return NULL;
        }
        // Forgets are frequent and cheap: a burst of them must not start threads.
        bool is_forget = false;
        if (!(w->fbuf.flags & FUSE_BUF_IS_FD)) {
            const struct fuse_in_header* in = (const struct fuse_in_header*)w->fbuf.mem;
            is_forget = in->opcode == FUSE_FORGET || in->opcode == FUSE_BATCH_FORGET;
        }
        if (!is_forget) mt->numavail--;
        // Always keep one worker waiting on the device.
        if (mt->numavail == 0) fuse_loop_start_thread(mt);
        pthread_mutex_unlock(&mt->lock);

        fuse_session_process_buf_int(mt->se, &w->fbuf, w->ch);

        pthread_mutex_lock(&mt->lock);
        if (!is_forget) mt->numavail++;
        if (mt->numavail > 0 && (unsigned)mt->numavail > mt->max_idle) {
            if (mt->exit) {
                pthread_mutex_unlock(&mt->lock);
                return NULL;
            }
            list_del_worker(w);
            mt->numavail--;
            mt->numworker--;
            pthread_mutex_unlock(&mt->lock);

            pthread_detach(w->thread_id);
            free(w->fbuf.mem);
            fuse_chan_put(w->ch);
            free(w);
            return NULL;
        }
        pthread_mutex_unlock(&mt->lock);
    }

    sem_post(&mt->finish);
    return NULL;
}

// Called with the pool lock held.
int fuse_loop_start_thread(struct fuse_mt* mt) {
    struct fuse_worker* w = (struct fuse_worker*)calloc(1, sizeof(struct fuse_worker));
    if (!w) {
        fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate worker structure\n");
        return -1;
    }
    w->fbuf.fd = -1;
    w->mt = mt;
    w->ch = NULL;
    if (mt->clone_fd) {
        w->ch = fuse_clone_chan(mt);
        if (!w->ch) {
            fuse_log(FUSE_LOG_ERR, "fuse: trying to continue without -o clone_fd.\n");
            mt->clone_fd = 0;
        }
    }
    if (fuse_start_thread(&w->thread_id, fuse_do_work, w) == -1) {
        fuse_chan_put(w->ch);
        free(w);
        return -1;
    }
    list_add_worker(w, &mt->main);
    mt->numavail++;
    mt->numworker++;
    return 0;
}

}  // namespace

extern "C" struct fuse_chan* fuse_chan_get(struct fuse_chan* ch) {
    assert(ch->ctr > 0);
    pthread_mutex_lock(&ch->lock);
    ch->ctr++;
    pthread_mutex_unlock(&ch->lock);
    return ch;
}

extern "C" void fuse_chan_put(struct fuse_chan* ch) {
    if (ch == NULL) return;
    pthread_mutex_lock(&ch->lock);
    int ctr = --ch->ctr;
    pthread_mutex_unlock(&ch->lock);
    if (!ctr) {
        close(ch->fd);
        pthread_mutex_destroy(&ch->lock);
        free(ch);
    }
}

extern "C" int fuse_start_thread(pthread_t* thread_id, void* (*func)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const char* stack_size = getenv(kThreadStackEnv);
    if (stack_size && pthread_attr_setstacksize(&attr, strtoul(stack_size, NULL, 10)) != 0)
        fuse_log(FUSE_LOG_ERR, "fuse: invalid stack size: %s\n", stack_size);

    // Workers never take these signals: the thread waiting in the loop handles them.
    sigset_t newset;
    sigset_t oldset;
    sigemptyset(&newset);
    sigaddset(&newset, SIGTERM);
    sigaddset(&newset, SIGINT);
    sigaddset(&newset, SIGHUP);
    sigaddset(&newset, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &newset, &oldset);
    int res = pthread_create(thread_id, &attr, func, arg);
    pthread_sigmask(SIG_SETMASK, &oldset, NULL);
    pthread_attr_destroy(&attr);

    if (res != 0) {
        fuse_log(FUSE_LOG_ERR, "fuse: error creating thread: %s\n", strerror(res));
        return -1;
    }
    return 0;
}

extern "C" int fuse_session_loop_mt_32(struct fuse_session* se, struct fuse_loop_config* config) {
    struct fuse_mt mt;
    memset(&mt, 0, sizeof(mt));
    mt.se = se;
    mt.clone_fd = config ? config->clone_fd : 0;
    mt.max_idle = config ? config->max_idle_threads : 10;
    mt.main.thread_id = pthread_self();
    mt.main.prev = mt.main.next = &mt.main;
    sem_init(&mt.finish, 0, 0);
    pthread_mutex_init(&mt.lock, NULL);

    pthread_mutex_lock(&mt.lock);
    int err = fuse_loop_start_thread(&mt);
    pthread_mutex_unlock(&mt.lock);
    if (!err) {
        // A signal interrupts the wait; the handler has marked the session exited by then.
        while (!fuse_ll_exited(se)) sem_wait(&mt.finish);

        pthread_mutex_lock(&mt.lock);
        for (struct fuse_worker* w = mt.main.next; w != &mt.main; w = w->next) pthread_cancel(w->thread_id);
        mt.exit = 1;
        pthread_mutex_unlock(&mt.lock);

        while (mt.main.next != &mt.main) {
            struct fuse_worker* w = mt.main.next;
            pthread_join(w->thread_id, NULL);
            pthread_mutex_lock(&mt.lock);
            list_del_worker(w);
            pthread_mutex_unlock(&mt.lock);
            free(w->fbuf.mem);
            fuse_chan_put(w->ch);
            free(w);
        }
        err = mt.error;
    }

    pthread_mutex_destroy(&mt.lock);
    sem_destroy(&mt.finish);
    int error = __atomic_load_n(&se->error, __ATOMIC_RELAXED);
    if (error != 0) err = error;
    fuse_session_reset(se);
    return err;
}

extern "C" int fuse_session_loop_mt_31(struct fuse_session* se, int clone_fd) {
    struct fuse_loop_config config;
    config.clone_fd = clone_fd;
    config.max_idle_threads = 10;
    return fuse_session_loop_mt_32(se, &config);
}

extern "C" int fuse_session_loop_mt(struct fuse_session* se, struct fuse_loop_config* config) {
    return fuse_session_loop_mt_32(se, config);
}
