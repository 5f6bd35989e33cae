#include "zvar/collector.h"

#include <pthread.h>
#include <sys/time.h>

#include <map>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "zvar/pthread_guard.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

DEFINE_int32(zvar_collector_max_pending_samples, 1000,
             "Destroy unprocessed samples when they're too many");
DEFINE_int32(zvar_collector_expected_per_second, 1000,
             "Expected number of samples to be collected per second");

namespace zvar {
namespace {

const int64_t COLLECTOR_GRAB_INTERVAL_US = 100000;
const int64_t COLLECTOR_IDLE_LIMIT_US = 200000;

int64_t gettimeofday_us() {
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec * 1000000L + now.tv_usec;
}

// Joins the right list's circle after the left list's.
struct CombineCollected {
    void operator()(Collected*& left, Collected* right) const {
        if (left == nullptr) {
            left = right;
        } else if (right != nullptr) {
            right->InsertBeforeAsList(left);
        }
    }
};

template <typename T>
T read_atomic(void* arg) {
    return static_cast<std::atomic<T>*>(arg)->load(std::memory_order_relaxed);
}

// Busy seconds are written by their thread and read by the sampler thread.
double read_seconds(void* arg) {
    return static_cast<std::atomic<double>*>(arg)->load(std::memory_order_relaxed);
}

void add_seconds(std::atomic<double>* total, double seconds) {
    total->store(total->load(std::memory_order_relaxed) + seconds, std::memory_order_relaxed);
}

class alignas(64) Collector : public Reducer<Collected*, CombineCollected> {
public:
    Collector();
    ~Collector() override;

    int64_t last_active_cpuwide_us() const {
        return _last_active_cpuwide_us.load(std::memory_order_relaxed);
    }

    void wakeup_grab_thread() {
        pthread_mutex_lock(&_sleep_mutex);
        pthread_cond_signal(&_sleep_cond);
        pthread_mutex_unlock(&_sleep_mutex);
    }

    static int64_t get_pending_count(void* arg) {
        Collector* c = static_cast<Collector*>(arg);
        return c->_ngrab.load(std::memory_order_relaxed) -
               c->_ndrop.load(std::memory_order_relaxed) -
               c->_ndump.load(std::memory_order_relaxed);
    }

private:
    static void* run_grab_thread(void* arg);
    static void* run_dump_thread(void* arg);
    void grab_thread();
    void dump_thread();

    std::atomic<int64_t> _last_active_cpuwide_us;
    bool _created;
    std::atomic<bool> _stop;
    pthread_t _grab_thread;
    pthread_t _dump_thread;
    alignas(64) std::atomic<int64_t> _ngrab;
    std::atomic<int64_t> _ndrop;
    std::atomic<int64_t> _ndump;
    pthread_mutex_t _dump_thread_mutex;
    pthread_cond_t _dump_thread_cond;
    base::LinkNode<Collected> _dump_root;
    pthread_mutex_t _sleep_mutex;
    pthread_cond_t _sleep_cond;
};

Collector* get_collector();

Collector::Collector()
    : _last_active_cpuwide_us(base::cpuwide_time_us()),
      _created(false),
      _stop(false),
      _grab_thread(0),
      _dump_thread(0),
      _ngrab(0),
      _ndrop(0),
      _ndump(0) {
    pthread_mutex_init(&_dump_thread_mutex, nullptr);
    pthread_cond_init(&_dump_thread_cond, nullptr);
    pthread_mutex_init(&_sleep_mutex, nullptr);
    pthread_cond_init(&_sleep_cond, nullptr);
    const int rc = pthread_create(&_grab_thread, nullptr, run_grab_thread, this);
    if (rc != 0) {
        LOG(ERROR) << "Fail to create Collector, " << berror(rc);
    } else {
        PThreadGuard::instance()->add_pthread(_grab_thread);
        _created = true;
    }
}

Collector::~Collector() {
    if (_created) {
        _stop.store(true, std::memory_order_release);
        wakeup_grab_thread();
        PThreadGuard::instance()->release_pthread(_grab_thread);
        pthread_join(_grab_thread, nullptr);
        _created = false;
    }
    pthread_mutex_destroy(&_dump_thread_mutex);
    pthread_cond_destroy(&_dump_thread_cond);
    pthread_mutex_destroy(&_sleep_mutex);
    pthread_cond_destroy(&_sleep_cond);
}

void* Collector::run_grab_thread(void* arg) {
    static_cast<Collector*>(arg)->grab_thread();
    return nullptr;
}

void* Collector::run_dump_thread(void* arg) {
    static_cast<Collector*>(arg)->dump_thread();
    return nullptr;
}

void Collector::grab_thread() {
    _last_active_cpuwide_us.store(base::cpuwide_time_us(), std::memory_order_relaxed);
    int64_t last_before_update_sl = _last_active_cpuwide_us.load(std::memory_order_relaxed);
    CHECK(0 == pthread_create(&_dump_thread, nullptr, run_dump_thread, this))
        << "0 == pthread_create(&_dump_thread, __null, run_dump_thread, this)";
    PThreadGuard::instance()->add_pthread(_dump_thread);

    std::atomic<double> busy_seconds{0};
    PassiveStatus<double> busy_seconds_var(read_seconds, &busy_seconds);
    PerSecond<PassiveStatus<double>> busy_seconds_second("zvar_collector_grab_thread_usage",
                                                         &busy_seconds_var);
    PassiveStatus<int64_t> ngrab_var(read_atomic<int64_t>, &_ngrab);
    PerSecond<PassiveStatus<int64_t>> ngrab_second("zvar_collector_grab_second", &ngrab_var);
    PassiveStatus<int64_t> pending_samples("zvar_collector_pending_samples", get_pending_count,
                                           this);

    // Samples whose limit is null are counted under this one.
    CollectorSpeedLimit null_speed_limit;
    std::map<CollectorSpeedLimit*, size_t> ngrab_map;
    std::map<CollectorSpeedLimit*, size_t> last_ngrab_map;
    std::map<CollectorPreprocessor*, std::vector<Collected*>> prep_map;

    int64_t cycle_start = _last_active_cpuwide_us.load(std::memory_order_relaxed);
    while (!_stop.load(std::memory_order_acquire)) {
        Collected* head = reset();
        if (head != nullptr) {
            base::LinkNode<Collected> tmp_root;
            head->InsertBeforeAsList(&tmp_root);
            for (base::LinkNode<Collected>* p = tmp_root.next(); p != &tmp_root;) {
                base::LinkNode<Collected>* const saved_next = p->next();
                p->RemoveFromList();
                Collected* const sample = p->value();
                prep_map[sample->preprocessor()].push_back(sample);
                p = saved_next;
            }
        }
        base::LinkNode<Collected> local_root;
        bool has_local = false;
        for (auto& entry : prep_map) {
            std::vector<Collected*>& samples = entry.second;
            if (samples.empty()) {
                continue;
            }
            if (entry.first != nullptr) {
                entry.first->process(samples);
            }
            for (Collected* sample : samples) {
                CollectorSpeedLimit* sl = sample->speed_limit();
                ++ngrab_map[sl != nullptr ? sl : &null_speed_limit];
                const int64_t ngrab = _ngrab.fetch_add(1, std::memory_order_relaxed) + 1;
                if (ngrab < _ndrop.load(std::memory_order_relaxed) +
                                _ndump.load(std::memory_order_relaxed) +
                                FLAGS_zvar_collector_max_pending_samples) {
                    sample->InsertBefore(&local_root);
                    has_local = true;
                } else {
                    _ndrop.fetch_add(1, std::memory_order_relaxed);
                    sample->destroy();
                }
            }
        }
        if (has_local) {
            pthread_mutex_lock(&_dump_thread_mutex);
            base::LinkNode<Collected>* const first = local_root.next();
            local_root.RemoveFromList();
            first->InsertBeforeAsList(&_dump_root);
            pthread_cond_signal(&_dump_thread_cond);
            pthread_mutex_unlock(&_dump_thread_mutex);
        }
        const int64_t now_for_limits = base::cpuwide_time_us();
        for (auto& entry : ngrab_map) {
            update_collector_speed_limit(entry.first, &last_ngrab_map[entry.first], entry.second,
                                         now_for_limits - last_before_update_sl);
        }
        last_before_update_sl = now_for_limits;

        int64_t now = base::cpuwide_time_us();
        add_seconds(&busy_seconds,
                    (now - _last_active_cpuwide_us.load(std::memory_order_relaxed)) / 1e6);
        _last_active_cpuwide_us.store(now, std::memory_order_relaxed);

        if (!_stop.load(std::memory_order_acquire) &&
            now < cycle_start + COLLECTOR_GRAB_INTERVAL_US) {
            timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            const int64_t remaining_us = cycle_start + COLLECTOR_GRAB_INTERVAL_US - now;
            deadline.tv_nsec += (remaining_us % 1000000) * 1000;
            deadline.tv_sec += remaining_us / 1000000 + deadline.tv_nsec / 1000000000;
            deadline.tv_nsec %= 1000000000;
            pthread_mutex_lock(&_sleep_mutex);
            pthread_cond_timedwait(&_sleep_cond, &_sleep_mutex, &deadline);
            pthread_mutex_unlock(&_sleep_mutex);
        }
        now = base::cpuwide_time_us();
        cycle_start = now;
        _last_active_cpuwide_us.store(now, std::memory_order_relaxed);
        for (auto& entry : prep_map) {
            entry.second.clear();
        }
    }
    pthread_mutex_lock(&_dump_thread_mutex);
    _stop.store(true, std::memory_order_release);
    pthread_cond_signal(&_dump_thread_cond);
    pthread_mutex_unlock(&_dump_thread_mutex);
    PThreadGuard::instance()->release_pthread(_dump_thread);
    CHECK(0 == pthread_join(_dump_thread, nullptr)) << "0 == pthread_join(_dump_thread, __null)";
}

void Collector::dump_thread() {
    int64_t last_ns = base::cpuwide_time_ns();
    std::atomic<double> busy_seconds{0};
    PassiveStatus<double> busy_seconds_var(read_seconds, &busy_seconds);
    PerSecond<PassiveStatus<double>> busy_seconds_second("zvar_collector_dump_thread_usage",
                                                         &busy_seconds_var);
    PassiveStatus<int64_t> ndumped_var(read_atomic<int64_t>, &_ndump);
    PerSecond<PassiveStatus<int64_t>> ndumped_second("zvar_collector_dump_second", &ndumped_var);

    size_t round = 0;
    while (!_stop.load(std::memory_order_acquire)) {
        ++round;
        base::LinkNode<Collected> batch_root;
        pthread_mutex_lock(&_dump_thread_mutex);
        while (!_stop.load(std::memory_order_acquire) && _dump_root.next() == &_dump_root) {
            const int64_t now_ns = base::cpuwide_time_ns();
            add_seconds(&busy_seconds, (now_ns - last_ns) / 1e9);
            pthread_cond_wait(&_dump_thread_cond, &_dump_thread_mutex);
            last_ns = base::cpuwide_time_ns();
        }
        if (_stop.load(std::memory_order_acquire)) {
            pthread_mutex_unlock(&_dump_thread_mutex);
            break;
        }
        base::LinkNode<Collected>* const first = _dump_root.next();
        _dump_root.RemoveFromList();
        pthread_mutex_unlock(&_dump_thread_mutex);
        first->InsertBeforeAsList(&batch_root);
        for (base::LinkNode<Collected>* p = batch_root.next(); p != &batch_root;) {
            if (_stop.load(std::memory_order_acquire)) {
                return;
            }
            base::LinkNode<Collected>* const saved_next = p->next();
            p->RemoveFromList();
            p->value()->dump_and_destroy(round);
            _ndump.fetch_add(1, std::memory_order_relaxed);
            p = saved_next;
        }
    }
}

Collector* get_collector() {
    static Collector* const s_collector = new Collector;
    return s_collector;
}

}  // namespace

void Collected::submit(int64_t cpuwide_us) {
    Collector* const c = get_collector();
    if (cpuwide_us >= c->last_active_cpuwide_us() + COLLECTOR_IDLE_LIMIT_US) {
        // The grab thread is stuck or gone: nobody would take the sample.
        destroy();
        return;
    }
    *c << this;
}

size_t is_collectable_before_first_time_grabbed(CollectorSpeedLimit* sl) {
    if (!sl->ever_grabbed.load(std::memory_order_relaxed)) {
        const int before = sl->count_before_grabbed.fetch_add(1, std::memory_order_relaxed);
        if (before == 0) {
            sl->first_sample_real_us.store(gettimeofday_us(), std::memory_order_relaxed);
        } else if (before >= FLAGS_zvar_collector_expected_per_second) {
            get_collector()->wakeup_grab_thread();
        }
    }
    return sl->sampling_range.load(std::memory_order_relaxed);
}

void update_collector_speed_limit(CollectorSpeedLimit* sl, size_t* last_ngrab, size_t cur_ngrab,
                                  int64_t interval_us) {
    const uint64_t delta = cur_ngrab - *last_ngrab;
    if (delta == 0) {
        return;
    }
    *last_ngrab = cur_ngrab;
    const uint64_t interval = interval_us < 0 ? 0 : static_cast<uint64_t>(interval_us);
    const uint64_t expected = static_cast<uint64_t>(FLAGS_zvar_collector_expected_per_second);
    const uint64_t old_range = sl->sampling_range.load(std::memory_order_relaxed);
    uint64_t new_range = 0;
    if (sl->ever_grabbed.load(std::memory_order_relaxed)) {
        new_range = expected * interval * old_range / (delta * 1000000);
        if (interval_us < 1000000) {
            new_range = (new_range * interval + (1000000 - interval) * old_range) / 1000000;
        }
    } else {
        const int64_t first_us = sl->first_sample_real_us.load(std::memory_order_relaxed);
        if (first_us != 0) {
            const int64_t elapsed = gettimeofday_us() - first_us;
            const uint64_t elapsed_us = elapsed < 0 ? 0 : static_cast<uint64_t>(elapsed);
            new_range = elapsed_us * expected * COLLECTOR_SAMPLING_BASE / (delta * 1000000);
        } else {
            new_range = expected * interval * COLLECTOR_SAMPLING_BASE / (delta * 1000000);
        }
    }
    if (new_range > COLLECTOR_SAMPLING_BASE) {
        new_range = COLLECTOR_SAMPLING_BASE;
    } else if (new_range < 1) {
        new_range = 1;
    }
    if (new_range != old_range) {
        sl->sampling_range.store(new_range, std::memory_order_relaxed);
    }
    if (!sl->ever_grabbed.load(std::memory_order_relaxed)) {
        sl->ever_grabbed.store(true, std::memory_order_relaxed);
    }
}

double DisplaySamplingRatio::get_sampling_ratio(void* arg) {
    const CollectorSpeedLimit* sl = static_cast<const CollectorSpeedLimit*>(arg);
    return sl->sampling_range.load(std::memory_order_relaxed) /
           static_cast<double>(COLLECTOR_SAMPLING_BASE);
}

DisplaySamplingRatio::DisplaySamplingRatio(const char* name, const CollectorSpeedLimit* sl)
    : _var(name, get_sampling_ratio, const_cast<CollectorSpeedLimit*>(sl)) {}

}  // namespace zvar
