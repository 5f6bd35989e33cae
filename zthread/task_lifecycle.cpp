// The life of a task as its task group runs it: starting, the entry of every task stack, ending,
// joining, sleeping and interrupting.

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/logging.h"
#include "zthread/processor.h"
#include "zthread/stack.h"
#include "zthread/task_control.h"
#include "zthread/task_group.h"
#include "zthread/timer_thread.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

namespace zthread {

namespace {

// How long a pthread joiner polls before it sleeps.
const int64_t kPthreadJoinSpinNs = 20000;

__attribute__((noinline)) int* errno_location() {
    asm volatile("" ::: "memory");
    return &errno;
}

__attribute__((noinline)) LocalStorage* current_bls() {
    asm volatile("" ::: "memory");
    return &tls_bls;
}

// Takes a record and prepares it for a new task; *meta_out gets it, its tid the new id.
// inherit: take the creator's span and tag as the flags say.
int prepare_task(const zthread_attr_ex_t* attr, size_t attr_size, void* (*fn)(void*), void* arg,
                 bool inherit, TaskMeta** meta_out) {
    if (fn == nullptr) {
        return EINVAL;
    }
    const int64_t start_ns = base::cpuwide_time_ns();
    zthread_attr_ex_t using_attr = ZTHREAD_ATTR_EX_NORMAL;
    if (attr != nullptr) {
        if (attr_size > sizeof(zthread_attr_ex_t)) {
            return EINVAL;
        }
        memcpy(&using_attr, attr, attr_size);
    }
    base::ResourceId<TaskMeta> slot;
    TaskMeta* m = base::get_resource(&slot);
    if (m == nullptr) {
        return ENOMEM;
    }
    if (slot.value > 0xFFFFFFFFul) {
        // Beyond what the 32 bits of an id can name.
        base::return_resource(slot);
        return ENOMEM;
    }
    if (m->current_waiter.load(std::memory_order_relaxed) != nullptr) {
        LOG(FATAL) << "Check failed: m->current_waiter.load(base::memory_order_relaxed) == NULL. ";
    }
    if (m->stack != nullptr) {
        LOG(FATAL) << "Check failed: m->stack == NULL. ";
    }
    pthread_spin_lock(&m->version_lock);
    m->stop = false;
    m->interrupted = false;
    pthread_spin_unlock(&m->version_lock);
    m->about_to_quit = false;
    m->fn = fn;
    m->arg = arg;
    m->attr = using_attr;
    m->start_event_triggered = false;
    m->local_storage = ZTHREAD_LOCAL_STORAGE_INITIALIZER;
    if (inherit) {
        const LocalStorage* creator = current_bls();
        if (using_attr.flags & ZTHREAD_INHERIT_SPAN) {
            m->local_storage.rpcz_parent_span = creator->rpcz_parent_span;
            m->local_storage.parent_tag = creator->parent_tag;
        } else if (FLAGS_inherit_tag_between_zthread) {
            m->local_storage.parent_tag = creator->parent_tag;
        }
    }
    m->stat = TaskStatistics{0, 0};
    m->cpuwide_start_ns = start_ns;
    m->tid = make_tid(__atomic_load_n(m->version_zutex, __ATOMIC_RELAXED), slot);
    *meta_out = m;
    return 0;
}

void log_started(const TaskMeta* m) {
    if ((m->attr.flags & ZTHREAD_LOG_START_AND_FINISH) && LOG_IS_ON(INFO)) {
        LOG(INFO) << "Started zthread " << m->tid;
    }
}

struct ReadyToRunArgs {
    zthread_t tid;
    bool nosignal;
};

struct SleepArgs {
    uint64_t timeout_us;
    zthread_t tid;
    TaskMeta* meta;
    TaskGroup* group;
};

}  // namespace

int TaskGroup::start_foreground(TaskGroup** pg, zthread_t* tid, const zthread_attr_ex_t* attr,
                                size_t attr_size, void* (*fn)(void*), void* arg) {
    TaskMeta* m;
    const int rc = prepare_task(attr, attr_size, fn, arg, true, &m);
    if (rc != 0) {
        return rc;
    }
    const zthread_t new_tid = m->tid;
    const bool nosignal = m->attr.flags & ZTHREAD_NOSIGNAL;
    *tid = new_tid;
    log_started(m);
    TaskGroup* g = *pg;
    g->_control->add_zthread_count(1);
    if (g->is_current_pthread_task()) {
        // The worker's own stack cannot be switched away from while its task runs.
        g->ready_to_run(new_tid, nosignal);
        return 0;
    }
    ReadyToRunArgs args = {g->current_tid(), nosignal};
    g->set_remained(g->current_task()->about_to_quit ? ready_to_run_in_worker_ignoresignal
                                                      : ready_to_run_in_worker,
                    &args);
    sched_to(pg, new_tid);
    return 0;
}

template <bool kRemote>
int TaskGroup::start_background(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                                void* (*fn)(void*), void* arg) {
    TaskMeta* m;
    const int rc = prepare_task(attr, attr_size, fn, arg, true, &m);
    if (rc != 0) {
        return rc;
    }
    const zthread_t new_tid = m->tid;
    const bool nosignal = m->attr.flags & ZTHREAD_NOSIGNAL;
    *tid = new_tid;
    log_started(m);
    _control->add_zthread_count(1);
    // The task may run, end and give its record away as soon as it is queued.
    if (kRemote) {
        ready_to_run_remote(new_tid, nosignal);
    } else {
        ready_to_run(new_tid, nosignal);
    }
    return 0;
}

template int TaskGroup::start_background<true>(zthread_t*, const zthread_attr_ex_t*, size_t,
                                               void* (*)(void*), void*);
template int TaskGroup::start_background<false>(zthread_t*, const zthread_attr_ex_t*, size_t,
                                                void* (*)(void*), void*);

int TaskGroup::start_nostealing(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                                void* (*fn)(void*), void* arg) {
    TaskMeta* m;
    const int rc = prepare_task(attr, attr_size, fn, arg, false, &m);
    if (rc != 0) {
        return rc;
    }
    const zthread_t new_tid = m->tid;
    const bool nosignal = m->attr.flags & ZTHREAD_NOSIGNAL;
    const bool log_start = (m->attr.flags & ZTHREAD_LOG_START_AND_FINISH) && LOG_IS_ON(INFO);
    if (_use_global_balancer) {
        if (!_task_queue.try_push(new_tid)) {
            base::return_resource(get_slot(new_tid));
            return EBUSY;
        }
        *tid = new_tid;
        _control->add_zthread_count(1);
    } else if (tls_task_group != this) {
        *tid = new_tid;
        _control->add_zthread_count(1);
        pthread_mutex_lock(_remote_rq.mutex());
        while (!_remote_rq.push_locked(new_tid)) {
            pthread_mutex_unlock(_remote_rq.mutex());
            ::usleep(1000);
            pthread_mutex_lock(_remote_rq.mutex());
        }
        pthread_mutex_unlock(_remote_rq.mutex());
        if (!nosignal) {
            _signal.fetch_add(2, std::memory_order_release);
            futex_wake_private(&_signal, 1);
        }
    } else {
        if (!_rq.push(new_tid)) {
            base::return_resource(get_slot(new_tid));
            return EBUSY;
        }
        *tid = new_tid;
        _control->add_zthread_count(1);
    }
    if (log_start) {
        LOG(INFO) << "Started zthread " << new_tid;
    }
    return 0;
}

void TaskGroup::task_runner(intptr_t skip_remained) {
    if (!skip_remained) {
        stack_entered_first_time();
    }
    TaskGroup* g = current_task_group();
    if (!skip_remained) {
        run_remained_callbacks(&g);
    }
    do {
        TaskMeta* const m = g->_cur_meta;
        if (FLAGS_show_zthread_creation_in_vars) {
            g->_control->record_pending_time((base::cpuwide_time_ns() - m->cpuwide_start_ns) /
                                             1000);
        }
        if (m->attr.schedule_event_handler != nullptr) {
            m->attr.schedule_event_handler(m->attr.schedule_event_handler_arg,
                                           ZTHREAD_SCHEDULE_EVENT_START);
            m->start_event_triggered = true;
            m->attr.schedule_event_handler(m->attr.schedule_event_handler_arg,
                                           ZTHREAD_SCHEDULE_EVENT_SWAP_IN);
        }
        try {
            m->fn(m->arg);
        } catch (const ExitException&) {
            // zthread_exit: the task ends here with its value, which is not kept.
        }
        if (m->attr.schedule_event_handler != nullptr) {
            m->attr.schedule_event_handler(m->attr.schedule_event_handler_arg,
                                           ZTHREAD_SCHEDULE_EVENT_SWAP_OUT);
            m->attr.schedule_event_handler(m->attr.schedule_event_handler_arg,
                                           ZTHREAD_SCHEDULE_EVENT_END);
            m->attr.schedule_event_handler = nullptr;
            m->attr.schedule_event_handler_arg = nullptr;
        }
        g = current_task_group();
        if ((m->attr.flags & ZTHREAD_LOG_START_AND_FINISH) && LOG_IS_ON(INFO)) {
            LOG(INFO) << "Finished zthread " << m->tid
                      << ", cputime=" << m->stat.cputime_ns / 1000000.0 << "ms";
        }
        LocalStorage* bls = current_bls();
        if (bls->keytable != nullptr) {
            if (g_return_keytable != nullptr) {
                g_return_keytable(m->attr.keytable_pool, bls->keytable);
            }
            bls->keytable = nullptr;
            m->local_storage.keytable = nullptr;
        }
        // From now on every lookup by the old id fails, and joiners return.
        pthread_spin_lock(&m->version_lock);
        uint32_t version = __atomic_load_n(m->version_zutex, __ATOMIC_RELAXED) + 1;
        if (version == 0) {
            version = 1;
        }
        __atomic_store_n(m->version_zutex, version, __ATOMIC_RELEASE);
        pthread_spin_unlock(&m->version_lock);
        zutex_wake_except(m->version_zutex, 0);

        g->_control->add_zthread_count(-1);
        g->set_remained(_release_last_context, m);
        ending_sched(&g);
    } while (g->_cur_meta->tid != g->_main_tid);
}

void TaskGroup::_release_last_context(void* arg) {
    TaskMeta* m = static_cast<TaskMeta*>(arg);
    if (m->stack_type() == STACK_TYPE_PTHREAD) {
        // The main stack belongs to the worker.
        m->set_stack(nullptr);
    } else {
        return_stack(m->release_stack());
    }
    base::return_resource(get_slot(m->tid));
}

int TaskGroup::join(zthread_t tid, void** return_value) {
    if (tid == 0) {
        return EINVAL;
    }
    TaskMeta* m = address_meta(tid);
    if (m == nullptr) {
        return EINVAL;
    }
    TaskGroup* g = current_task_group();
    if (g != nullptr && g->current_tid() == tid) {
        return EINVAL;
    }
    const uint32_t expected = get_version(tid);
    if (!is_zthread()) {
        // A pthread joiner looks for a little while first: a short task ends sooner than a
        // futex sleep and wake-up take.
        const int64_t deadline_ns = base::cpuwide_time_ns() + kPthreadJoinSpinNs;
        while (__atomic_load_n(m->version_zutex, __ATOMIC_ACQUIRE) == expected &&
               base::cpuwide_time_ns() < deadline_ns) {
            cpu_relax();
        }
    }
    while (__atomic_load_n(m->version_zutex, __ATOMIC_ACQUIRE) == expected) {
        if (zutex_wait(m->version_zutex, static_cast<int>(expected), nullptr) < 0) {
            const int error = *errno_location();
            if (error != EWOULDBLOCK && error != EINTR) {
                return error;
            }
        }
    }
    if (return_value != nullptr) {
        *return_value = nullptr;
    }
    return 0;
}

int TaskGroup::usleep(TaskGroup** pg, uint64_t timeout_us) {
    if (timeout_us == 0) {
        yield(pg);
        return 0;
    }
    TaskGroup* g = *pg;
    SleepArgs args = {timeout_us, g->current_tid(), g->current_task(), g};
    g->set_remained(_add_sleep_event, &args);
    sched(pg);
    TaskMeta* const m = args.meta;
    pthread_spin_lock(&m->version_lock);
    m->current_sleep = 0;
    const bool interrupted = m->interrupted;
    const bool stopped = m->stop;
    m->interrupted = false;
    pthread_spin_unlock(&m->version_lock);
    if (interrupted) {
        *errno_location() = stopped ? ESTOP : EINTR;
        return -1;
    }
    return 0;
}

void TaskGroup::_add_sleep_event(void* arg) {
    // The sleeper may be resumed, and its frame gone, as soon as the timer is armed.
    const SleepArgs args = *static_cast<SleepArgs*>(arg);
    TaskGroup* const g = args.group;
    const timespec abstime = base::microseconds_from_now(static_cast<int64_t>(args.timeout_us));
    TimerThread* timer = get_or_create_global_timer_thread();
    const TimerThread::TaskId sleep_id =
        timer != nullptr ? timer->schedule(ready_to_run_from_timer_thread, arg, abstime) : 0;
    if (sleep_id == 0) {
        // No timer: the sleep ends early, without an error.
        g->ready_to_run(args.tid);
        return;
    }
    TaskMeta* const m = args.meta;
    pthread_spin_lock(&m->version_lock);
    if (__atomic_load_n(m->version_zutex, __ATOMIC_RELAXED) == get_version(args.tid) &&
        !m->interrupted) {
        m->current_sleep = sleep_id;
        pthread_spin_unlock(&m->version_lock);
        return;
    }
    pthread_spin_unlock(&m->version_lock);
    // Interrupted meanwhile: whoever removes the timer queues the sleeper.
    if (timer->unschedule(sleep_id) == 0) {
        g->ready_to_run(args.tid);
    }
}

void TaskGroup::ready_to_run_from_timer_thread(void* arg) {
    if (tls_task_group != nullptr) {
        LOG(FATAL) << "Check failed: tls_task_group == NULL. ";
    }
    const SleepArgs* args = static_cast<const SleepArgs*>(arg);
    const zthread_t tid = args->tid;
    TaskControl* control = get_task_control();
    TaskGroup* g = control != nullptr ? control->choose_one_group() : nullptr;
    if (g == nullptr) {
        LOG(ERROR) << "No task group to wake zthread=" << tid << ": the scheduler has stopped";
        return;
    }
    g->ready_to_run_remote(tid);
}

int TaskGroup::interrupt(zthread_t tid, TaskControl* control) {
    TaskMeta* const m = address_meta(tid);
    if (m == nullptr) {
        return EINVAL;
    }
    const uint32_t version = get_version(tid);
    pthread_spin_lock(&m->version_lock);
    if (__atomic_load_n(m->version_zutex, __ATOMIC_RELAXED) != version) {
        pthread_spin_unlock(&m->version_lock);
        return EINVAL;
    }
    ZutexWaiter* const w = m->current_waiter.exchange(nullptr, std::memory_order_acquire);
    const uint64_t sleep_id = m->current_sleep;
    m->current_sleep = 0;
    m->interrupted = true;
    pthread_spin_unlock(&m->version_lock);

    if (sleep_id != 0 && w == nullptr) {
        TimerThread* timer = get_global_timer_thread();
        if (timer != nullptr && timer->unschedule(sleep_id) == 0) {
            TaskGroup* g = current_task_group();
            if (g != nullptr) {
                g->ready_to_run(tid);
            } else {
                g = control != nullptr ? control->choose_one_group() : nullptr;
                if (g == nullptr) {
                    return EINVAL;
                }
                g->ready_to_run_remote(tid);
            }
        }
        return 0;
    }
    if (sleep_id != 0 && w != nullptr) {
        LOG(FATAL) << "Check failed: !sleep_id || !w. ";
    }
    if (w != nullptr) {
        erase_from_zutex_because_of_interruption(w);
        // The waiting side spins until it sees its waiter again.
        pthread_spin_lock(&m->version_lock);
        if (__atomic_load_n(m->version_zutex, __ATOMIC_RELAXED) == version) {
            m->current_waiter.store(w, std::memory_order_release);
            pthread_spin_unlock(&m->version_lock);
            return 0;
        }
        pthread_spin_unlock(&m->version_lock);
        LOG(FATAL) << "zutex_wait should spin until setting back waiter";
        return EINVAL;
    }
    return 0;
}

}  // namespace zthread
