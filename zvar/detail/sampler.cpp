#include "zvar/detail/sampler.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include <gflags/gflags.h>

#include "base/errno.h"
#include "base/memory/leaky_singleton.h"
#include "zvar/passive_status.h"
#include "zvar/pthread_guard.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

namespace zvar {

DEFINE_bool(zvar_enable_pthread_atfork, false, "Use pthread_atfork to work with multi-process");
DEFINE_int32(zvar_sampler_thread_start_delay_us, 10000, "zvar sampler thread start delay us");

bool FLAGS_show_sampler_usage = true;

namespace detail {

// Splices the right list in front of the left list's first node, that is at its tail.
struct CombineSampler {
    void operator()(Sampler*& s1, Sampler* s2) const {
        if (s2 == nullptr) {
            return;
        }
        if (s1 == nullptr) {
            s1 = s2;
            return;
        }
        s2->InsertBeforeAsList(s1);
    }
};

// The one sampler thread. Every thread's newly scheduled samplers collect in that thread's agent
// of this reducer; the thread takes them all at the start of each cycle.
class SamplerCollector : public Reducer<Sampler*, CombineSampler> {
public:
    SamplerCollector() : _created(false), _stop(false), _cumulated_time_us(0), _tid(0) {
        if (_s_instance_num.fetch_add(1, std::memory_order_relaxed) + 1 > 1) {
            LOG(FATAL) << "Check failed: _s_instance_num <= 1. "
                       << "SampleCollector is considered as singleton "
                       << "and must not create any temporary one";
        }
        pthread_mutex_init(&_sleep_mutex, nullptr);
        pthread_cond_init(&_sleep_cond, nullptr);
        start();
    }
    ~SamplerCollector() override {
        stop();
        pthread_cond_destroy(&_sleep_cond);
        pthread_mutex_destroy(&_sleep_mutex);
    }

    void start() {
        if (_created) {
            return;
        }
        _stop.store(false, std::memory_order_relaxed);
        const int rc = pthread_create(&_tid, nullptr, sampling_thread, this);
        if (rc != 0) {
            LOG(FATAL) << "Fail to create sampling_thread, " << berror(rc);
            return;
        }
        PThreadGuard::instance()->add_pthread(_tid);
        _created = true;
    }

    void stop() {
        if (!_created) {
            return;
        }
        pthread_mutex_lock(&_sleep_mutex);
        _stop.store(true, std::memory_order_relaxed);
        pthread_cond_signal(&_sleep_cond);
        pthread_mutex_unlock(&_sleep_mutex);
        PThreadGuard::instance()->release_pthread(_tid);
        pthread_join(_tid, nullptr);
        _created = false;
    }

private:
    static void* sampling_thread(void* arg) {
        static_cast<SamplerCollector*>(arg)->run();
        return nullptr;
    }

    // Seconds spent sampling so far.
    static double get_cumulated_time(void* arg) {
        return static_cast<SamplerCollector*>(arg)->_cumulated_time_us.load(
                   std::memory_order_relaxed) /
               1000.0 / 1000.0;
    }

    void run();

    bool _created;
    std::atomic<bool> _stop;
    std::atomic<int64_t> _cumulated_time_us;
    pthread_t _tid;
    pthread_mutex_t _sleep_mutex;
    pthread_cond_t _sleep_cond;

    static std::atomic<int> _s_instance_num;
};

std::atomic<int> SamplerCollector::_s_instance_num(0);

void SamplerCollector::run() {
    const int delay_us = FLAGS_zvar_sampler_thread_start_delay_us;
    if (delay_us > 0) {
        ::usleep(delay_us);
    }
    PassiveStatus<double>* usage_source = new PassiveStatus<double>(get_cumulated_time, this);
    PerSecond<PassiveStatus<double>>* usage = new PerSecond<PassiveStatus<double>>(usage_source, 10);
    if (FLAGS_show_sampler_usage) {
        usage->expose("zvar_sampler_collector_usage");
    }

    LinkNode<Sampler> root;
    int consecutive_without_sleep = 0;
    while (!_stop.load(std::memory_order_relaxed)) {
        int64_t cycle_start = base::gettimeofday_us();
        Sampler* scheduled = reset();
        if (scheduled != nullptr) {
            scheduled->InsertBeforeAsList(&root);
        }
        for (LinkNode<Sampler>* node = root.next(); node != &root;) {
            LinkNode<Sampler>* const saved_next = node->next();
            Sampler* const sampler = node->value();
            sampler->_mutex.lock();
            if (!sampler->_used) {
                sampler->_mutex.unlock();
                node->RemoveFromList();
                delete sampler;
            } else {
                sampler->take_sample();
                sampler->_mutex.unlock();
            }
            node = saved_next;
        }

        int64_t now = base::gettimeofday_us();
        _cumulated_time_us.fetch_add(now - cycle_start, std::memory_order_relaxed);
        const int64_t deadline = cycle_start + 1000000L;
        bool slept = false;
        while (deadline > now) {
            const timespec abstime = base::microseconds_from_now(deadline - now);
            pthread_mutex_lock(&_sleep_mutex);
            if (_stop.load(std::memory_order_relaxed)) {
                pthread_mutex_unlock(&_sleep_mutex);
                break;
            }
            pthread_cond_timedwait(&_sleep_cond, &_sleep_mutex, &abstime);
            pthread_mutex_unlock(&_sleep_mutex);
            slept = true;
            now = base::gettimeofday_us();
        }
        if (slept) {
            consecutive_without_sleep = 0;
        } else if (++consecutive_without_sleep >= 2) {
            consecutive_without_sleep = 0;
            LOG(WARNING) << "zvar is busy at sampling for 2 seconds!";
        }
    }

    usage->hide();
    delete usage;
    delete usage_source;
}

namespace {

SamplerCollector* collector() { return base::get_leaky_singleton<SamplerCollector>(); }

void stop_collector_before_fork() { collector()->stop(); }
void start_collector_after_fork() { collector()->start(); }

pthread_once_t s_atfork_once = PTHREAD_ONCE_INIT;
void install_atfork_handlers() {
    pthread_atfork(stop_collector_before_fork, start_collector_after_fork,
                   start_collector_after_fork);
}

bool validate_zvar_enable_pthread_atfork(const char*, bool enabled) {
    if (enabled) {
        pthread_once(&s_atfork_once, install_atfork_handlers);
    }
    return true;
}
const bool s_atfork_validator_registered = GFLAGS_NAMESPACE::RegisterFlagValidator(
    &FLAGS_zvar_enable_pthread_atfork, validate_zvar_enable_pthread_atfork);

}  // namespace

Sampler::Sampler() : _used(true) {}

Sampler::~Sampler() {}

void Sampler::schedule() { *collector() << this; }

void Sampler::destroy() {
    _mutex.lock();
    _used = false;
    _mutex.unlock();
}

}  // namespace detail
}  // namespace zvar
