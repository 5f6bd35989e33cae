#include "zthread/zthread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gflags/gflags.h>

#include "base/errno.h"
#include "zthread/task_control.h"
#include "zthread/task_group.h"
#include "zthread/timer_thread.h"

DEFINE_int32(zthread_concurrency, 9, "Number of pthread workers");
DEFINE_int32(zthread_min_concurrency, 0,
             "Initial number of pthread workers which will be added on-demand. The laziness is "
             "disabled when this value is non-positive, and workers will be created eagerly "
             "according to -zthread_concurrency and zthread_setconcurrency(). ");

namespace {

const int s_estop_described =
    base::DescribeCustomizedErrno(ESTOP, "ESTOP", "The structure is stopping");

// The group that received this non-worker thread's starts made with ZTHREAD_NOSIGNAL, until
// zthread_flush.
thread_local zthread::TaskGroup* tls_task_group_nosignal = nullptr;

int start_from_non_worker(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                          void* (*fn)(void*), void* arg) {
    zthread::TaskControl* c = zthread::get_or_new_task_control();
    if (c == nullptr) {
        return ENOMEM;
    }
    zthread::TaskGroup* g = nullptr;
    if (attr != nullptr && (attr->flags & ZTHREAD_NOSIGNAL)) {
        g = tls_task_group_nosignal;
        if (g == nullptr) {
            g = c->choose_one_group();
            tls_task_group_nosignal = g;
        }
    } else {
        g = c->choose_one_group();
    }
    if (g == nullptr) {
        // The scheduler has stopped: nothing would ever run the zthread.
        return ESTOP;
    }
    return g->start_background<true>(tid, attr, attr_size, fn, arg);
}

bool on_own_stack(zthread::TaskGroup* g) { return g != nullptr && !g->is_current_pthread_task(); }

}  // namespace

extern "C" {

int zthread_start_urgent_ex(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                            void* (*fn)(void*), void* arg) {
    zthread::TaskGroup* g = zthread::current_task_group();
    if (g != nullptr) {
        return zthread::TaskGroup::start_foreground(&g, tid, attr, attr_size, fn, arg);
    }
    return start_from_non_worker(tid, attr, attr_size, fn, arg);
}

int zthread_start_urgent(zthread_t* tid, const zthread_attr_t* attr, void* (*fn)(void*),
                         void* arg) {
    return zthread_start_urgent_ex(tid, reinterpret_cast<const zthread_attr_ex_t*>(attr),
                                   sizeof(zthread_attr_t), fn, arg);
}

int zthread_start_background_ex(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                                void* (*fn)(void*), void* arg) {
    zthread::TaskGroup* g = zthread::current_task_group();
    if (g != nullptr) {
        return g->start_background<false>(tid, attr, attr_size, fn, arg);
    }
    return start_from_non_worker(tid, attr, attr_size, fn, arg);
}

int zthread_start_background(zthread_t* tid, const zthread_attr_t* attr, void* (*fn)(void*),
                             void* arg) {
    return zthread_start_background_ex(tid, reinterpret_cast<const zthread_attr_ex_t*>(attr),
                                       sizeof(zthread_attr_t), fn, arg);
}

void zthread_flush() {
    zthread::TaskGroup* g = zthread::current_task_group();
    if (g != nullptr) {
        g->flush_nosignal_tasks();
        return;
    }
    g = tls_task_group_nosignal;
    if (g != nullptr) {
        tls_task_group_nosignal = nullptr;
        g->flush_nosignal_tasks_remote();
    }
}

int zthread_interrupt(zthread_t tid) {
    return zthread::TaskGroup::interrupt(tid, zthread::get_task_control());
}

int zthread_stop(zthread_t tid) {
    zthread::TaskGroup::set_stopped(tid);
    return zthread_interrupt(tid);
}

int zthread_stopped(zthread_t tid) { return zthread::TaskGroup::is_stopped(tid) ? 1 : 0; }

zthread_t zthread_self() {
    zthread::TaskGroup* g = zthread::current_task_group();
    if (g != nullptr && !g->is_current_main_task()) {
        return g->current_tid();
    }
    return 0;
}

int zthread_join(zthread_t tid, void** return_value) {
    return zthread::TaskGroup::join(tid, return_value);
}

int zthread_usleep(uint64_t microseconds) {
    zthread::TaskGroup* g = zthread::current_task_group();
    if (on_own_stack(g)) {
        return zthread::TaskGroup::usleep(&g, microseconds);
    }
    return ::usleep(microseconds);
}

int zthread_yield() {
    zthread::TaskGroup* g = zthread::current_task_group();
    if (on_own_stack(g)) {
        zthread::TaskGroup::yield(&g);
        return 0;
    }
    return sched_yield();
}

void zthread_exit(void* value) {
    zthread::TaskGroup* g = zthread::current_task_group();
    if (g != nullptr && !g->is_current_main_task()) {
        throw zthread::ExitException(value);
    }
    pthread_exit(value);
}

int zthread_timer_add(zthread_timer_t* id, struct timespec abstime, void (*fn)(void*), void* arg) {
    if (zthread::get_or_new_task_control() == nullptr) {
        return ENOMEM;
    }
    zthread::TimerThread* timer = zthread::get_or_create_global_timer_thread();
    if (timer == nullptr) {
        return ENOMEM;
    }
    const zthread::TimerThread::TaskId task_id = timer->schedule(fn, arg, abstime);
    if (task_id == zthread::TimerThread::INVALID_TASK_ID) {
        return ESTOP;
    }
    *id = task_id;
    return 0;
}

int zthread_timer_del(zthread_timer_t id) {
    if (zthread::get_task_control() == nullptr) {
        return EINVAL;
    }
    zthread::TimerThread* timer = zthread::get_global_timer_thread();
    if (timer == nullptr) {
        return EINVAL;
    }
    const int rc = timer->unschedule(id);
    return rc >= 0 ? rc : EINVAL;
}

void zthread_stop_world() {
    zthread::TaskControl* c = zthread::get_task_control();
    if (c != nullptr) {
        c->stop_and_join();
    }
}

}  // extern "C"
