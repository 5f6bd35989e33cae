#include "zthread/timer_thread.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <queue>
#include <vector>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/third_party/murmurhash3/murmurhash3.h"
#include "base/resource_pool.h"
#include "zthread/sys_futex.h"
#include "zthread/worker_start.h"
#include "zvar/passive_status.h"
#include "zvar/window.h"

namespace zthread {

namespace {
const int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t to_microseconds(const timespec& t) {
    return (t.tv_sec * 1000000000L + t.tv_nsec) / 1000L;
}
}  // namespace

struct TimerThread::Task {
    Task* next;
    int64_t run_time;  // wall clock, microseconds
    void (*fn)(void*);
    void* arg;
    TaskId task_id;
    // v: scheduled; v + 1: running; v + 2: finished or cancelled, and the next use's version.
    std::atomic<uint32_t> version;

    Task() : next(nullptr), run_time(0), fn(nullptr), arg(nullptr), task_id(0), version(2) {}

    // Timer thread: runs the callback unless cancelled; returns the slot either way. true when
    // the callback ran.
    bool run_and_delete();
    // Timer thread: true when cancelled, its slot then returned; false while live.
    bool try_delete();
};

namespace {

template <typename T>
T deref_value(void* arg) {
    return static_cast<std::atomic<T>*>(arg)->load(std::memory_order_relaxed);
}

// Counters of the timer thread, written by that thread alone, and their per-second rates,
// exposed under the prefix when it is not empty.
class TimerThreadStatistics {
public:
    explicit TimerThreadStatistics(const std::string& prefix)
        : _nscheduled(0),
          _ntriggered(0),
          _busy_seconds(0),
          _nscheduled_var(deref_value<long>, &_nscheduled),
          _ntriggered_var(deref_value<long>, &_ntriggered),
          _busy_seconds_var(deref_value<double>, &_busy_seconds),
          _nscheduled_second(&_nscheduled_var),
          _ntriggered_second(&_ntriggered_var),
          _busy_seconds_second(&_busy_seconds_var) {
        if (!prefix.empty()) {
            _nscheduled_second.expose_as(prefix, "scheduled_second");
            _ntriggered_second.expose_as(prefix, "triggered_second");
            _busy_seconds_second.expose_as(prefix, "usage");
        }
    }
    ~TimerThreadStatistics() {
        _nscheduled_second.hide();
        _ntriggered_second.hide();
        _busy_seconds_second.hide();
    }

    void add_scheduled(long n) { add(&_nscheduled, n); }
    void add_triggered(long n) { add(&_ntriggered, n); }
    void add_busy_seconds(double seconds) { add(&_busy_seconds, seconds); }

private:
    template <typename T>
    static void add(std::atomic<T>* counter, T n) {
        counter->store(counter->load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    std::atomic<long> _nscheduled;
    std::atomic<long> _ntriggered;
    std::atomic<double> _busy_seconds;
    zvar::PassiveStatus<long> _nscheduled_var;
    zvar::PassiveStatus<long> _ntriggered_var;
    zvar::PassiveStatus<double> _busy_seconds_var;
    zvar::PerSecond<zvar::PassiveStatus<long>> _nscheduled_second;
    zvar::PerSecond<zvar::PassiveStatus<long>> _ntriggered_second;
    zvar::PerSecond<zvar::PassiveStatus<double>> _busy_seconds_second;
};

uint32_t id_version(TimerThread::TaskId id) { return static_cast<uint32_t>(id >> 32); }
base::ResourceId<TimerThread::Task> id_slot(TimerThread::TaskId id) {
    return base::ResourceId<TimerThread::Task>{id & 0xFFFFFFFFul};
}

}  // namespace

bool TimerThread::Task::run_and_delete() {
    const uint32_t v = id_version(task_id);
    uint32_t expected = v;
    if (version.compare_exchange_strong(expected, v + 1, std::memory_order_acquire)) {
        fn(arg);
        version.store(v + 2, std::memory_order_release);
        base::return_resource(id_slot(task_id));
        return true;
    }
    if (expected == v + 2) {
        base::return_resource(id_slot(task_id));
        return false;
    }
    LOG(ERROR) << "Invalid version=" << expected << ", expecting " << v + 2;
    return false;
}

bool TimerThread::Task::try_delete() {
    const uint32_t v = id_version(task_id);
    const uint32_t current = version.load(std::memory_order_relaxed);
    if (current == v) {
        return false;
    }
    CHECK_EQ(current, v + 2) << "version.load(base::memory_order_relaxed) == id_version + 2";
    base::return_resource(id_slot(task_id));
    return true;
}

class alignas(64) TimerThread::Bucket {
public:
    struct ScheduleResult {
        TaskId task_id;
        bool earlier;  // earlier than every other timer waiting in this bucket
    };

    Bucket() : _nearest_run_time(kNever), _task_head(nullptr) {}

    ScheduleResult schedule(void (*fn)(void*), void* arg, const timespec& abstime) {
        base::ResourceId<Task> slot;
        Task* task = base::get_resource(&slot);
        if (task == nullptr || slot.value > 0xFFFFFFFFul) {
            if (task != nullptr) {
                base::return_resource(slot);
            }
            return {INVALID_TASK_ID, false};
        }
        task->next = nullptr;
        task->fn = fn;
        task->arg = arg;
        task->run_time = to_microseconds(abstime);
        uint32_t version = task->version.load(std::memory_order_relaxed);
        if (version == 0) {
            // The counter wrapped: 0 is never part of an id.
            version = 2;
            task->version.store(2, std::memory_order_relaxed);
        }
        task->task_id = (static_cast<uint64_t>(version) << 32) | slot.value;
        const TaskId id = task->task_id;
        bool earlier = false;
        _mutex.lock();
        task->next = _task_head;
        __atomic_store_n(&_task_head, task, __ATOMIC_RELAXED);
        if (task->run_time < _nearest_run_time) {
            _nearest_run_time = task->run_time;
            earlier = true;
        }
        _mutex.unlock();
        return {id, earlier};
    }

    // The whole list, newest first, or null.
    Task* consume_tasks() {
        if (__atomic_load_n(&_task_head, __ATOMIC_RELAXED) == nullptr) {
            return nullptr;
        }
        _mutex.lock();
        Task* head = _task_head;
        __atomic_store_n(&_task_head, static_cast<Task*>(nullptr), __ATOMIC_RELAXED);
        _nearest_run_time = kNever;
        _mutex.unlock();
        return head;
    }

private:
    internal::FastPthreadMutex _mutex;
    int64_t _nearest_run_time;
    Task* _task_head;
};

TimerThread::TimerThread()
    : _started(false), _stop(false), _buckets(nullptr), _nearest_run_time(kNever), _nsignals(0),
      _thread(0) {}

TimerThread::~TimerThread() {
    stop_and_join();
    if (_buckets != nullptr) {
        for (size_t i = 0; i < _options.num_buckets; ++i) {
            _buckets[i].~Bucket();
        }
        free(_buckets);
        _buckets = nullptr;
    }
}

int TimerThread::start(const TimerThreadOptions* options) {
    if (_started) {
        return 0;
    }
    if (options != nullptr) {
        _options = *options;
    }
    if (_options.num_buckets == 0) {
        LOG(ERROR) << "num_buckets can't be 0";
        return EINVAL;
    }
    if (_options.num_buckets > 1024) {
        LOG(ERROR) << "num_buckets=" << _options.num_buckets << " is too big";
        return EINVAL;
    }
    void* mem = nullptr;
    if (posix_memalign(&mem, 64, sizeof(Bucket) * _options.num_buckets) != 0) {
        LOG(ERROR) << "Fail to new _buckets";
        return ENOMEM;
    }
    _buckets = static_cast<Bucket*>(mem);
    for (size_t i = 0; i < _options.num_buckets; ++i) {
        new (&_buckets[i]) Bucket();
    }
    const int rc = pthread_create(&_thread, nullptr, run_this, this);
    if (rc != 0) {
        return rc;
    }
    _started = true;
    return 0;
}

TimerThread::TaskId TimerThread::schedule(void (*fn)(void*), void* arg, const timespec& abstime) {
    if (_stop.load(std::memory_order_relaxed) || !_started) {
        return INVALID_TASK_ID;
    }
    const uint64_t hash = base::fmix64(static_cast<uint64_t>(pthread_self()));
    const Bucket::ScheduleResult result =
        _buckets[hash % _options.num_buckets].schedule(fn, arg, abstime);
    if (result.earlier) {
        const int64_t run_time = to_microseconds(abstime);
        bool signal = false;
        _mutex.lock();
        if (run_time < _nearest_run_time) {
            _nearest_run_time = run_time;
            _nsignals.fetch_add(1, std::memory_order_relaxed);
            signal = true;
        }
        _mutex.unlock();
        if (signal) {
            futex_wake_private(&_nsignals, 1);
        }
    }
    return result.task_id;
}

int TimerThread::unschedule(TaskId task_id) {
    Task* task = base::address_resource(id_slot(task_id));
    if (task == nullptr) {
        LOG(ERROR) << "Invalid task_id=" << task_id;
        return -1;
    }
    const uint32_t v = id_version(task_id);
    uint32_t expected = v;
    if (task->version.compare_exchange_strong(expected, v + 2, std::memory_order_acquire)) {
        return 0;
    }
    return expected == v + 1 ? 1 : -1;
}

void TimerThread::stop_and_join() {
    _stop.store(true, std::memory_order_relaxed);
    if (!_started) {
        return;
    }
    _mutex.lock();
    _nsignals.fetch_add(1, std::memory_order_relaxed);
    // No later schedule can count as earlier and signal again.
    _nearest_run_time = 0;
    _mutex.unlock();
    if (!pthread_equal(pthread_self(), _thread)) {
        futex_wake_private(&_nsignals, 1);
        pthread_join(_thread, nullptr);
        _started = false;
    }
}

void* TimerThread::run_this(void* arg) {
    static_cast<TimerThread*>(arg)->run();
    return nullptr;
}

namespace {
bool task_greater(const TimerThread::Task* a, const TimerThread::Task* b);
}

void TimerThread::run() {
    WorkerStartScope worker_start;
    int64_t last_sleep_time = base::gettimeofday_us();
    VLOG(100) << "Started TimerThread=" << pthread_self();

    std::vector<Task*> heap;
    heap.reserve(4096);
    TimerThreadStatistics stats(_options.zvar_prefix);

    while (!_stop.load(std::memory_order_relaxed)) {
        _mutex.lock();
        _nearest_run_time = kNever;
        _mutex.unlock();

        for (size_t i = 0; i < _options.num_buckets; ++i) {
            for (Task* task = _buckets[i].consume_tasks(); task != nullptr;) {
                Task* next = task->next;
                stats.add_scheduled(1);
                if (!task->try_delete()) {
                    heap.push_back(task);
                    std::push_heap(heap.begin(), heap.end(), task_greater);
                }
                task = next;
            }
        }

        bool pull_again = false;
        while (!heap.empty()) {
            Task* top = heap.front();
            if (top->try_delete()) {
                std::pop_heap(heap.begin(), heap.end(), task_greater);
                heap.pop_back();
                continue;
            }
            if (top->run_time > base::gettimeofday_us()) {
                break;
            }
            _mutex.lock();
            if (top->run_time > _nearest_run_time) {
                // An earlier timer was scheduled meanwhile and sits in a bucket.
                _mutex.unlock();
                pull_again = true;
                break;
            }
            _mutex.unlock();
            std::pop_heap(heap.begin(), heap.end(), task_greater);
            heap.pop_back();
            if (top->run_and_delete()) {
                stats.add_triggered(1);
            }
        }
        if (pull_again) {
            VLOG(100) << "pull again, tasks=" << heap.size();
            continue;
        }

        const int64_t next_run_time = heap.empty() ? kNever : heap.front()->run_time;
        _mutex.lock();
        // A stop that came after the check at the top of the loop had its 0 overwritten there and
        // may have spent its wake-up already: waiting now would never end.
        if (_stop.load(std::memory_order_relaxed)) {
            _mutex.unlock();
            break;
        }
        if (_nearest_run_time < next_run_time) {
            _mutex.unlock();
            continue;
        }
        _nearest_run_time = next_run_time;
        const int expected_nsignals = _nsignals.load(std::memory_order_relaxed);
        _mutex.unlock();

        const int64_t now = base::gettimeofday_us();
        stats.add_busy_seconds((now - last_sleep_time) / 1000000.0);
        if (next_run_time == kNever) {
            futex_wait_private(&_nsignals, expected_nsignals, nullptr);
        } else {
            const timespec timeout = base::microseconds_to_timespec(std::max<int64_t>(next_run_time - now, 0));
            futex_wait_private(&_nsignals, expected_nsignals, &timeout);
        }
        last_sleep_time = base::gettimeofday_us();
    }
    VLOG(100) << "Ended TimerThread=" << pthread_self();
}

namespace {

bool task_greater(const TimerThread::Task* a, const TimerThread::Task* b) {
    return a->run_time > b->run_time;
}

TimerThread* g_timer_thread = nullptr;
pthread_once_t g_timer_thread_once = PTHREAD_ONCE_INIT;

void init_global_timer_thread() {
    TimerThread* timer = new (std::nothrow) TimerThread;
    if (timer == nullptr) {
        LOG(FATAL) << "Fail to new g_timer_thread";
        return;
    }
    TimerThreadOptions options;
    options.zvar_prefix = "zthread_timer";
    const int rc = timer->start(&options);
    if (rc != 0) {
        LOG(FATAL) << "Fail to start timer_thread, " << berror(rc);
        delete timer;
        return;
    }
    __atomic_store_n(&g_timer_thread, timer, __ATOMIC_RELEASE);
}

}  // namespace

TimerThread* get_or_create_global_timer_thread() {
    pthread_once(&g_timer_thread_once, init_global_timer_thread);
    return __atomic_load_n(&g_timer_thread, __ATOMIC_ACQUIRE);
}

TimerThread* get_global_timer_thread() { return __atomic_load_n(&g_timer_thread, __ATOMIC_ACQUIRE); }

}  // namespace zthread
