#include "zthread/zthread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <new>

#include <gflags/gflags.h>

#include "base/errno.h"
#include "base/last_changed_revision.h"
#include "base/logging.h"
#include "zthread/fd.h"
#include "zthread/list_of_abafree_id.h"
#include "zthread/worker_start.h"
#include "zvar/passive_status.h"
#include "zthread/task_control.h"
#include "zthread/task_group.h"
#include "zthread/timer_thread.h"

DEFINE_int32(zthread_concurrency, 9, "Number of pthread workers");
DEFINE_int32(zthread_min_concurrency, 0,
             "Initial number of pthread workers which will be added on-demand. The laziness is "
             "disabled when this value is non-positive, and workers will be created eagerly "
             "according to -zthread_concurrency and zthread_setconcurrency(). ");

namespace {

void print_revision(std::ostream& os, void*) { os << base::last_changed_revision(); }

zvar::PassiveStatus<std::string>* const s_zthread_revision =
    new zvar::PassiveStatus<std::string>("zthread_revision", print_revision, nullptr);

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
        // The epoll loop is a zthread: it must end while workers still run it.
        zthread::stop_and_join_epoll_threads();
        c->stop_and_join();
    }
}

}  // extern "C"

namespace {

// Whether zthread_concurrency was never changed through zthread_setconcurrency.
bool never_set_zthread_concurrency = true;

bool validate_zthread_concurrency(const char*, int32_t value) {
    return zthread_setconcurrency(value) == 0;
}

bool validate_zthread_min_concurrency(const char*, int32_t value) {
    if (value <= 0) {
        return true;
    }
    if (value < ZTHREAD_MIN_CONCURRENCY || value > FLAGS_zthread_concurrency) {
        return false;
    }
    zthread::TaskControl* c = zthread::get_task_control();
    if (c == nullptr) {
        return true;
    }
    pthread_mutex_lock(&zthread::g_task_control_mutex);
    const int concurrency = c->concurrency();
    bool accepted = true;
    if (value > concurrency) {
        accepted = c->add_workers(value - concurrency) == value - concurrency;
    }
    pthread_mutex_unlock(&zthread::g_task_control_mutex);
    return accepted;
}

const bool s_concurrency_validator_registered =
    google::RegisterFlagValidator(&FLAGS_zthread_concurrency, validate_zthread_concurrency);
const bool s_min_concurrency_validator_registered = google::RegisterFlagValidator(
    &FLAGS_zthread_min_concurrency, validate_zthread_min_concurrency);

struct TidTraits {
    static const uint32_t BLOCK_SIZE = 63;
    static const uint32_t MAX_ENTRIES = 65536;
    static const zthread_t ID_INIT = INVALID_ZTHREAD;
    static bool exists(zthread_t tid) { return zthread::TaskGroup::exists(tid); }
};

typedef zthread::ListOfABAFreeId<zthread_t, TidTraits> TidList;

struct TidStopper {
    void operator()(zthread_t* tid) const { zthread_stop(*tid); }
};

struct TidJoiner {
    void operator()(zthread_t* tid) const {
        zthread_join(*tid, nullptr);
        *tid = INVALID_ZTHREAD;
    }
};

}  // namespace

extern "C" {

int zthread_start_nostealing_ex(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                                int index, void* (*fn)(void*), void* arg) {
    zthread::TaskControl* c = zthread::get_or_new_task_control();
    if (c == nullptr) {
        return ENOMEM;
    }
    zthread::TaskGroup* g = c->get_nostealing_group(index);
    if (g != nullptr) {
        return g->start_nostealing(tid, attr, attr_size, fn, arg);
    }
    return zthread_start_background_ex(tid, attr, attr_size, fn, arg);
}

int zthread_start_nostealing(zthread_t* tid, const zthread_attr_t* attr, int index,
                             void* (*fn)(void*), void* arg) {
    return zthread_start_nostealing_ex(tid, reinterpret_cast<const zthread_attr_ex_t*>(attr),
                                       sizeof(zthread_attr_t), index, fn, arg);
}

int zthread_equal(zthread_t t1, zthread_t t2) { return t1 == t2 ? 1 : 0; }

int zthread_attr_init(zthread_attr_t* attr) {
    *attr = ZTHREAD_ATTR_NORMAL;
    return 0;
}

int zthread_attr_destroy(zthread_attr_t*) { return 0; }

int zthread_getattr(zthread_t tid, zthread_attr_t* attr) {
    return zthread::TaskGroup::get_attr(tid, attr);
}

int zthread_attr_ex_init(zthread_attr_ex_t* attr, size_t size) {
    return zthread::TaskGroup::init_attr_ex(attr, size);
}

int zthread_attr_ex_destroy(zthread_attr_ex_t*, size_t) { return 0; }

int zthread_getattr_ex(zthread_t tid, zthread_attr_ex_t* attr, size_t size) {
    return zthread::TaskGroup::get_attr_ex(tid, attr, size);
}

int zthread_getconcurrency() { return FLAGS_zthread_concurrency; }

int zthread_setconcurrency(int num) {
    if (num < ZTHREAD_MIN_CONCURRENCY || num > ZTHREAD_MAX_CONCURRENCY) {
        LOG(ERROR) << "Invalid concurrency=" << num;
        return EINVAL;
    }
    if (FLAGS_zthread_min_concurrency > 0) {
        if (num < FLAGS_zthread_min_concurrency) {
            return EINVAL;
        }
        never_set_zthread_concurrency = false;
        FLAGS_zthread_concurrency = num;
        return 0;
    }
    zthread::TaskControl* c = zthread::get_task_control();
    if (c != nullptr) {
        if (c->concurrency() > num) {
            return EPERM;
        }
        if (c->concurrency() == num) {
            return 0;
        }
    }
    pthread_mutex_lock(&zthread::g_task_control_mutex);
    c = zthread::get_task_control();
    if (c != nullptr) {
        const int count = c->concurrency();
        if (count != FLAGS_zthread_concurrency) {
            LOG(ERROR) << "CHECK failed: zthread_concurrency=" << FLAGS_zthread_concurrency
                       << " != tc_concurrency=" << count;
            FLAGS_zthread_concurrency = count;
        }
        if (count >= num) {
            pthread_mutex_unlock(&zthread::g_task_control_mutex);
            return count > num ? EPERM : 0;
        }
        FLAGS_zthread_concurrency += c->add_workers(num - count);
        pthread_mutex_unlock(&zthread::g_task_control_mutex);
        return 0;
    }
    if (never_set_zthread_concurrency) {
        FLAGS_zthread_concurrency = num;
        never_set_zthread_concurrency = false;
    } else if (num > FLAGS_zthread_concurrency) {
        FLAGS_zthread_concurrency = num;
    }
    pthread_mutex_unlock(&zthread::g_task_control_mutex);
    return 0;
}

int zthread_about_to_quit() {
    zthread::TaskGroup* g = zthread::current_task_group();
    if (g == nullptr) {
        return EPERM;
    }
    zthread::TaskMeta* m = g->current_task();
    if (!(m->attr.flags & ZTHREAD_NEVER_QUIT)) {
        m->about_to_quit = true;
    }
    return 0;
}

int zthread_yield_remote() {
    zthread::TaskGroup* g = zthread::current_task_group();
    if (on_own_stack(g)) {
        zthread::TaskGroup::yield_remote(&g);
        return 0;
    }
    return sched_yield();
}

int zthread_set_worker_startfn(void (*fn)()) {
    if (fn == nullptr) {
        return EINVAL;
    }
    __atomic_store_n(&zthread::g_worker_startfn, fn, __ATOMIC_RELEASE);
    return 0;
}

int zthread_list_init(zthread_list_t* list, unsigned, unsigned) {
    list->impl = new (std::nothrow) TidList;
    list->head = 0;
    list->size = 0;
    list->conflict_head = 0;
    list->conflict_size = 0;
    return list->impl != nullptr ? 0 : ENOMEM;
}

void zthread_list_destroy(zthread_list_t* list) {
    delete static_cast<TidList*>(list->impl);
    list->impl = nullptr;
}

int zthread_list_add(zthread_list_t* list, zthread_t tid) {
    if (list->impl == nullptr) {
        return EINVAL;
    }
    return static_cast<TidList*>(list->impl)->add(tid);
}

int zthread_list_stop(zthread_list_t* list) {
    if (list->impl == nullptr) {
        return EINVAL;
    }
    static_cast<TidList*>(list->impl)->apply(TidStopper());
    return 0;
}

int zthread_list_join(zthread_list_t* list) {
    if (list->impl == nullptr) {
        return EINVAL;
    }
    static_cast<TidList*>(list->impl)->apply(TidJoiner());
    return 0;
}

int zthread_get_nostealing_worker_index() {
    zthread::TaskGroup* g = zthread::current_task_group();
    return g != nullptr ? g->nostealing_worker_index() : -1;
}

int64_t zthread_get_start_time_ns() {
    zthread::TaskGroup* g = zthread::current_task_group();
    return g != nullptr ? g->current_task()->cpuwide_start_ns : 22;
}

bool zthread_is_current_code_running_in_zthread() {
    return on_own_stack(zthread::current_task_group());
}

__attribute__((noinline)) int* zthread_errno_location() {
    asm volatile("" ::: "memory");
    return &errno;
}

}  // extern "C"
