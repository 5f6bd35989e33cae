#include "zthread/zutex.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>

#include "base/clock.h"
#include "base/logging.h"
#include "base/object_pool.h"
#include "zthread/fast_pthread_mutex.h"
#include "zthread/processor.h"
#include "zthread/sys_futex.h"
#include "zthread/task_control.h"
#include "zthread/task_group.h"
#include "zthread/task_meta.h"
#include "zthread/timer_thread.h"

namespace zthread {

enum WaiterState {
    WAITER_STATE_NONE = 0,
    WAITER_STATE_READY = 1,
    WAITER_STATE_TIMEDOUT = 2,
    WAITER_STATE_UNMATCHEDVALUE = 3,
    WAITER_STATE_INTERRUPTED = 4,
};

struct Zutex;

// A waiter lives on the waiting thread's stack for one zutex_wait. The list links and container
// are written only under the lock of the zutex named by container.
struct ZutexWaiter {
    ZutexWaiter* previous = nullptr;
    ZutexWaiter* next = nullptr;
    zthread_t tid = 0;  // 0 marks a pthread waiter
    std::atomic<Zutex*> container{nullptr};
};

struct ZutexZthreadWaiter : ZutexWaiter {
    TaskMeta* task_meta = nullptr;
    TimerThread::TaskId sleep_id = 0;
    // Written by whoever takes the waiter off its queue, read by the waiter once it runs again.
    std::atomic<int> waiter_state{WAITER_STATE_NONE};
    int expected_value = 0;
    Zutex* initial_zutex = nullptr;
    TaskControl* control = nullptr;
    const timespec* abstime = nullptr;
};

struct ZutexPthreadWaiter : ZutexWaiter {
    std::atomic<int> sig{0};  // 1 once signalled; the pthread sleeps on it
};

// An intrusive circular list with a root node: appended at the tail, taken from the head.
class WaiterList {
public:
    WaiterList() {
        _root.previous = &_root;
        _root.next = &_root;
    }
    bool empty() const { return _root.next == &_root; }
    ZutexWaiter* head() { return _root.next; }
    ZutexWaiter* end() { return &_root; }
    void append(ZutexWaiter* w) {
        w->previous = _root.previous;
        w->next = &_root;
        _root.previous->next = w;
        _root.previous = w;
    }
    static void remove(ZutexWaiter* w) {
        w->previous->next = w->next;
        w->next->previous = w->previous;
        w->previous = w;
        w->next = w;
    }

private:
    ZutexWaiter _root;
};

struct alignas(64) Zutex {
    // First member: the address of a zutex is the address of its word.
    std::atomic<int> value{0};
    WaiterList waiters;
    internal::FastPthreadMutex waiter_lock;
};

}  // namespace zthread

namespace base {
template <>
struct ObjectPoolBlockMaxItem<zthread::Zutex> {
    static constexpr size_t value = 128;
};
template <>
struct ObjectPoolFreeChunkMaxItem<zthread::Zutex> {
    static constexpr size_t value = 128;
};
}  // namespace base

namespace zthread {

namespace {

Zutex* zutex_of(void* word) { return static_cast<Zutex*>(word); }

int* errno_location() __attribute__((noinline));
int* errno_location() {
    asm volatile("" ::: "memory");
    return &errno;
}

// A list of waiters taken off a queue, kept in arrival order.
class LocalWaiterList {
public:
    void append(ZutexWaiter* w) { _list.append(w); }
    bool empty() const { return _list.empty(); }
    ZutexWaiter* head() { return _list.head(); }
    ZutexWaiter* end() { return _list.end(); }
    ZutexWaiter* pop_front() {
        ZutexWaiter* w = _list.head();
        WaiterList::remove(w);
        return w;
    }
    ZutexWaiter* pop_back() {
        ZutexWaiter* w = _list.end()->previous;
        WaiterList::remove(w);
        return w;
    }

private:
    WaiterList _list;
};

void wakeup_pthread(ZutexPthreadWaiter* pw) {
    // sig is set before the wake; the waiter re-reads it after every futex return.
    pw->sig.store(1, std::memory_order_release);
    futex_wake_private(&pw->sig, 1);
}

// Cancels the timeout entry of a zthread waiter that a waker took off its queue. A callback that
// runs at this moment is left to the waiter's own loop.
void unsleep_if_necessary(ZutexZthreadWaiter* w, TimerThread* timer) {
    if (w->sleep_id == 0) {
        return;
    }
    if (timer->unschedule(w->sleep_id) != 1) {
        w->sleep_id = 0;
    }
}

TimerThread* timer_of_waiters() { return get_global_timer_thread(); }

void unsleep(ZutexZthreadWaiter* w) {
    TimerThread* timer = timer_of_waiters();
    if (timer != nullptr) {
        unsleep_if_necessary(w, timer);
    }
}

// A group for a waker that is no worker; null (after a log) when the scheduler has stopped.
TaskGroup* group_for_outsider(TaskControl* control) {
    TaskGroup* g = control != nullptr ? control->choose_one_group() : nullptr;
    if (g == nullptr) {
        LOG(ERROR) << "No task group to run a woken zthread: the scheduler has stopped";
    }
    return g;
}

// Takes the waiter off the zutex named by its container, setting state for a zthread waiter.
// false when a waker took it first.
bool erase_from_zutex(ZutexWaiter* w, bool wakeup, WaiterState state) {
    bool erased = false;
    Zutex* z;
    while ((z = w->container.load(std::memory_order_acquire)) != nullptr) {
        z->waiter_lock.lock();
        if (z == w->container.load(std::memory_order_relaxed)) {
            WaiterList::remove(w);
            w->container.store(nullptr, std::memory_order_relaxed);
            if (w->tid != 0) {
                static_cast<ZutexZthreadWaiter*>(w)->waiter_state.store(state,
                                                                        std::memory_order_relaxed);
            }
            erased = true;
            z->waiter_lock.unlock();
            break;
        }
        z->waiter_lock.unlock();
    }
    if (erased && wakeup) {
        if (w->tid != 0) {
            ZutexZthreadWaiter* zw = static_cast<ZutexZthreadWaiter*>(w);
            const zthread_t tid = zw->tid;
            TaskGroup* g = current_task_group();
            if (g != nullptr) {
                g->ready_to_run_general(tid);
            } else {
                g = group_for_outsider(zw->control);
                if (g != nullptr) {
                    g->ready_to_run_remote(tid);
                }
            }
        } else {
            wakeup_pthread(static_cast<ZutexPthreadWaiter*>(w));
        }
    }
    return erased;
}

// Timer callback of a timed zthread wait.
void erase_from_zutex_and_wakeup(void* arg) {
    int* const errno_ptr = errno_location();
    const int saved_errno = *errno_ptr;
    erase_from_zutex(static_cast<ZutexWaiter*>(arg), true, WAITER_STATE_TIMEDOUT);
    *errno_ptr = saved_errno;
}

// Remained callback of a zthread that is about to sleep: runs on its worker right after the
// zthread left its stack, so that a waker may schedule it the moment it is queued.
void wait_for_zutex(void* arg) {
    ZutexZthreadWaiter* const zw = static_cast<ZutexZthreadWaiter*>(arg);
    Zutex* const z = zw->initial_zutex;
    bool queued = false;
    z->waiter_lock.lock();
    if (z->value.load(std::memory_order_relaxed) != zw->expected_value) {
        zw->waiter_state.store(WAITER_STATE_UNMATCHEDVALUE, std::memory_order_relaxed);
    } else {
        TaskMeta* const m = zw->task_meta;
        pthread_spin_lock(&m->version_lock);
        const bool interrupted = m->interrupted;
        pthread_spin_unlock(&m->version_lock);
        if (zw->waiter_state.load(std::memory_order_relaxed) == WAITER_STATE_READY && !interrupted) {
            z->waiters.append(zw);
            zw->container.store(z, std::memory_order_relaxed);
            queued = true;
            if (zw->abstime != nullptr) {
                TimerThread* timer = get_or_create_global_timer_thread();
                const TimerThread::TaskId sleep_id =
                    timer != nullptr ? timer->schedule(erase_from_zutex_and_wakeup, zw, *zw->abstime)
                                     : 0;
                if (sleep_id == 0) {
                    z->waiter_lock.unlock();
                    // As the timer callback would; the erase makes the zthread runnable.
                    erase_from_zutex_and_wakeup(zw);
                    return;
                }
                zw->sleep_id = sleep_id;
            }
        }
    }
    z->waiter_lock.unlock();
    if (!queued) {
        current_task_group()->ready_to_run(zw->tid);
    }
}

bool deadline_passed_us(const timespec* abstime, int64_t* remaining_us) {
    const int64_t deadline_us = abstime->tv_sec * 1000000L + abstime->tv_nsec / 1000L;
    const int64_t now_us = base::gettimeofday_us();
    *remaining_us = deadline_us - now_us;
    return *remaining_us < 2;
}

// Sleeps until signalled, the timeout passes or the waiter is erased. 0 or -1 with errno.
int wait_pthread(ZutexPthreadWaiter& pw, const timespec* timeout) {
    while (true) {
        const int rc = futex_wait_private(&pw.sig, 0, timeout);
        if (pw.sig.load(std::memory_order_acquire) != 0) {
            return rc;
        }
        if (rc != 0 && errno == ETIMEDOUT) {
            if (erase_from_zutex(&pw, false, WAITER_STATE_TIMEDOUT)) {
                errno = ETIMEDOUT;
                return -1;
            }
            // A waker took the waiter first: its signal is on the way.
            if (pw.sig.load(std::memory_order_acquire) != 0) {
                return 0;
            }
            timeout = nullptr;
        }
    }
}

// Spins until exchanging current_waiter with null gives it back: an interrupter holds it
// meanwhile.
void take_back_current_waiter(TaskMeta* m) {
    SpinWait spin;
    while (m->current_waiter.exchange(nullptr, std::memory_order_acquire) == nullptr) {
        spin.once();
    }
}

// Reads and clears the interruption mark.
bool consume_interrupted(TaskMeta* m) {
    pthread_spin_lock(&m->version_lock);
    const bool interrupted = m->interrupted;
    m->interrupted = false;
    pthread_spin_unlock(&m->version_lock);
    return interrupted;
}

int zutex_wait_from_pthread(Zutex* z, int expected_value, const timespec* abstime) {
    timespec timeout_storage;
    const timespec* timeout = nullptr;
    if (abstime != nullptr) {
        int64_t remaining_us;
        if (deadline_passed_us(abstime, &remaining_us)) {
            errno = ETIMEDOUT;
            return -1;
        }
        timeout_storage = base::microseconds_to_timespec(remaining_us);
        timeout = &timeout_storage;
    }
    TaskGroup* const g = current_task_group();
    // A worker's main task (or a task on the worker's own stack) waits like a pthread but can
    // still be interrupted through its record.
    TaskMeta* const m = g != nullptr ? g->current_task() : nullptr;
    ZutexPthreadWaiter pw;
    if (m != nullptr) {
        m->current_waiter.store(&pw, std::memory_order_release);
    }
    int rc = 0;
    z->waiter_lock.lock();
    if (z->value.load(std::memory_order_relaxed) != expected_value) {
        z->waiter_lock.unlock();
        errno = EWOULDBLOCK;
        rc = -1;
    } else if (m != nullptr && consume_interrupted(m)) {
        z->waiter_lock.unlock();
        errno = EINTR;
        rc = -1;
    } else {
        z->waiters.append(&pw);
        pw.container.store(z, std::memory_order_relaxed);
        z->waiter_lock.unlock();
        rc = wait_pthread(pw, timeout);
    }
    if (m != nullptr) {
        const int saved_errno = errno;
        take_back_current_waiter(m);
        errno = saved_errno;
        if (consume_interrupted(m) && rc == 0) {
            errno = EINTR;
            rc = -1;
        }
    }
    return rc;
}

int zutex_wait_from_zthread(TaskGroup* g, Zutex* z, int expected_value, const timespec* abstime) {
    if (abstime != nullptr) {
        int64_t remaining_us;
        if (deadline_passed_us(abstime, &remaining_us)) {
            *errno_location() = ETIMEDOUT;
            return -1;
        }
    }
    ZutexZthreadWaiter zw;
    zw.tid = g->current_tid();
    zw.task_meta = g->current_task();
    zw.waiter_state.store(WAITER_STATE_READY, std::memory_order_relaxed);
    zw.expected_value = expected_value;
    zw.initial_zutex = z;
    zw.control = g->control();
    zw.abstime = abstime;
    TaskMeta* const m = zw.task_meta;
    m->current_waiter.store(&zw, std::memory_order_release);
    g->set_remained(wait_for_zutex, &zw);
    TaskGroup::sched(&g);

    // Settle the timeout entry: its callback may still be running on the timer thread.
    if (zw.sleep_id != 0) {
        TimerThread* timer = get_global_timer_thread();
        SpinWait spin;
        while (zw.sleep_id != 0) {
            if (timer == nullptr || timer->unschedule(zw.sleep_id) != 1) {
                zw.sleep_id = 0;
            } else {
                spin.once();
            }
        }
    }
    take_back_current_waiter(m);
    const int state = zw.waiter_state.load(std::memory_order_relaxed);
    int error = 0;
    if (state == WAITER_STATE_TIMEDOUT) {
        error = ETIMEDOUT;
    } else if (state == WAITER_STATE_UNMATCHEDVALUE) {
        error = EWOULDBLOCK;
    }
    if (consume_interrupted(m) && error == 0) {
        error = EINTR;
    }
    if (error != 0) {
        *errno_location() = error;
        return -1;
    }
    return 0;
}

// Makes a zthread waiter that was taken off its queue runnable; nosignal batches the wake-up.
void requeue_zthread(ZutexZthreadWaiter* zw, TaskGroup* g, bool nosignal) {
    unsleep(zw);
    if (g == tls_task_group) {
        g->ready_to_run_general(zw->tid, nosignal);
    } else {
        g->ready_to_run_remote(zw->tid, nosignal);
    }
}

// Wakes one waiter that was taken off its queue; in a worker with run_now, the woken zthread
// takes over the worker at once.
void wake_one(ZutexWaiter* w, bool run_now) {
    if (w->tid == 0) {
        wakeup_pthread(static_cast<ZutexPthreadWaiter*>(w));
        return;
    }
    ZutexZthreadWaiter* zw = static_cast<ZutexZthreadWaiter*>(w);
    unsleep(zw);
    const zthread_t tid = zw->tid;
    TaskGroup* g = current_task_group();
    if (g == nullptr) {
        g = group_for_outsider(zw->control);
        if (g != nullptr) {
            g->ready_to_run_remote(tid);
        }
        return;
    }
    if (run_now) {
        TaskGroup::exchange(&g, tid);
    } else {
        g->ready_to_run(tid);
    }
}

}  // namespace

void* zutex_create() {
    Zutex* z = base::get_object<Zutex>();
    return z != nullptr ? &z->value : nullptr;
}

void zutex_destroy(void* word) {
    if (word != nullptr) {
        base::return_object(zutex_of(word));
    }
}

int zutex_wait(void* word, int expected_value, const timespec* abstime) {
    Zutex* const z = zutex_of(word);
    if (z->value.load(std::memory_order_relaxed) != expected_value) {
        *errno_location() = EWOULDBLOCK;
        return -1;
    }
    TaskGroup* const g = current_task_group();
    if (g == nullptr || g->is_current_pthread_task()) {
        return zutex_wait_from_pthread(z, expected_value, abstime);
    }
    return zutex_wait_from_zthread(g, z, expected_value, abstime);
}

static ZutexWaiter* take_head(Zutex* z) {
    z->waiter_lock.lock();
    if (z->waiters.empty()) {
        z->waiter_lock.unlock();
        return nullptr;
    }
    ZutexWaiter* w = z->waiters.head();
    WaiterList::remove(w);
    w->container.store(nullptr, std::memory_order_relaxed);
    z->waiter_lock.unlock();
    return w;
}

int zutex_wake(void* word) {
    ZutexWaiter* w = take_head(zutex_of(word));
    if (w == nullptr) {
        return 0;
    }
    wake_one(w, true);
    return 1;
}

int zutex_wake_background(void* word) {
    ZutexWaiter* w = take_head(zutex_of(word));
    if (w == nullptr) {
        return 0;
    }
    wake_one(w, false);
    return 1;
}

namespace {

// Wakes the pthread waiters, then queues the zthread waiters newest first without signalling,
// flushes once, and finally hands the oldest one the worker (run_oldest_now) or queues it too.
int wake_taken(LocalWaiterList* pthread_waiters, LocalWaiterList* zthread_waiters,
               bool run_oldest_now) {
    int nwakeup = 0;
    while (!pthread_waiters->empty()) {
        wakeup_pthread(static_cast<ZutexPthreadWaiter*>(pthread_waiters->pop_front()));
        ++nwakeup;
    }
    if (zthread_waiters->empty()) {
        return nwakeup;
    }
    ZutexZthreadWaiter* const oldest =
        static_cast<ZutexZthreadWaiter*>(zthread_waiters->pop_front());
    ++nwakeup;
    TaskGroup* g = current_task_group();
    if (g == nullptr) {
        g = group_for_outsider(oldest->control);
        if (g == nullptr) {
            return nwakeup;
        }
    }
    bool queued_any = false;
    while (!zthread_waiters->empty()) {
        ZutexZthreadWaiter* zw = static_cast<ZutexZthreadWaiter*>(zthread_waiters->pop_back());
        requeue_zthread(zw, g, true);
        queued_any = true;
        ++nwakeup;
    }
    if (!run_oldest_now) {
        requeue_zthread(oldest, g, true);
        queued_any = true;
    }
    if (queued_any) {
        g->flush_nosignal_tasks_general();
    }
    if (run_oldest_now) {
        unsleep(oldest);
        if (g == tls_task_group) {
            TaskGroup::exchange(&g, oldest->tid);
        } else {
            g->ready_to_run_remote(oldest->tid);
        }
    }
    return nwakeup;
}

}  // namespace

int zutex_wake_n(void* word, size_t n) {
    Zutex* const z = zutex_of(word);
    LocalWaiterList pthread_waiters;
    LocalWaiterList zthread_waiters;
    size_t taken = 0;
    z->waiter_lock.lock();
    while (!z->waiters.empty() && (n == 0 || taken < n)) {
        ZutexWaiter* w = z->waiters.head();
        WaiterList::remove(w);
        w->container.store(nullptr, std::memory_order_relaxed);
        (w->tid == 0 ? pthread_waiters : zthread_waiters).append(w);
        ++taken;
    }
    z->waiter_lock.unlock();
    return wake_taken(&pthread_waiters, &zthread_waiters, true);
}

int zutex_wake_all(void* word) { return zutex_wake_n(word, 0); }

int zutex_wake_except(void* word, zthread_t excluded) {
    Zutex* const z = zutex_of(word);
    LocalWaiterList pthread_waiters;
    LocalWaiterList zthread_waiters;
    ZutexWaiter* kept = nullptr;
    z->waiter_lock.lock();
    while (!z->waiters.empty()) {
        ZutexWaiter* w = z->waiters.head();
        WaiterList::remove(w);
        if (w->tid == 0) {
            w->container.store(nullptr, std::memory_order_relaxed);
            pthread_waiters.append(w);
        } else if (w->tid == excluded) {
            kept = w;
        } else {
            w->container.store(nullptr, std::memory_order_relaxed);
            zthread_waiters.append(w);
        }
    }
    if (kept != nullptr) {
        // Its container still names this zutex.
        z->waiters.append(kept);
    }
    z->waiter_lock.unlock();
    return wake_taken(&pthread_waiters, &zthread_waiters, false);
}

int zutex_requeue(void* word, void* other_word) {
    Zutex* const z = zutex_of(word);
    Zutex* const other = zutex_of(other_word);
    Zutex* const first = z < other ? z : other;
    Zutex* const second = z < other ? other : z;
    first->waiter_lock.lock();
    second->waiter_lock.lock();
    if (z->waiters.empty()) {
        second->waiter_lock.unlock();
        first->waiter_lock.unlock();
        return 0;
    }
    ZutexWaiter* const front = z->waiters.head();
    WaiterList::remove(front);
    front->container.store(nullptr, std::memory_order_relaxed);
    while (!z->waiters.empty()) {
        ZutexWaiter* w = z->waiters.head();
        WaiterList::remove(w);
        other->waiters.append(w);
        w->container.store(other, std::memory_order_relaxed);
    }
    second->waiter_lock.unlock();
    first->waiter_lock.unlock();
    wake_one(front, true);
    return 1;
}

bool erase_from_zutex_because_of_interruption(ZutexWaiter* waiter) {
    return erase_from_zutex(waiter, true, WAITER_STATE_INTERRUPTED);
}

}  // namespace zthread
