// Once-a-second sampling.
//
// zvar::detail::Sampler is anything whose take_sample() must run about once a second: trends,
// and the per-second samples that windows read. One process-wide pthread, started by the first
// schedule(), calls every scheduled sampler once per cycle until its owner destroys it.
//
// zvar::detail::ReducerSampler keeps the timestamped per-second samples of one metric in a
// bounded queue, from which windows and rates are read (window.h).

#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/clock.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "zvar/detail/bounded_queue.h"
#include "zvar/detail/linked_list.h"
#include "zvar/detail/operators.h"

namespace zvar {

DECLARE_bool(zvar_enable_pthread_atfork);          // stop and restart the sampler around fork
DECLARE_int32(zvar_sampler_thread_start_delay_us);  // sleep before the first cycle

// Whether the sampler thread exposes its own usage as zvar_sampler_collector_usage.
extern bool FLAGS_show_sampler_usage;

namespace detail {

// Owned by the metric that creates it: the owner calls schedule() once after construction and
// destroy() instead of deleting it; the sampler thread deletes it later.
class Sampler : public LinkNode<Sampler> {
public:
    Sampler();

    // Runs on the sampler thread with _mutex held.
    virtual void take_sample() = 0;

    // Hands the sampler to the sampler thread (starting it on first use); it is first sampled in
    // the cycle after this call. Touches only the calling thread's agent of the sampler list.
    void schedule();

    // After this returns, take_sample() is never called again (a sample in progress is waited
    // for), and the sampler thread deletes the object in its next cycle.
    void destroy();

protected:
    virtual ~Sampler();

    friend class SamplerCollector;
    bool _used;
    // Held around every take_sample(), by destroy(), and by every reader of the sampler's data.
    base::Lock _mutex;
};

// One per-second sample: the value and the wall-clock time it was taken, in microseconds.
template <typename T>
struct Sample {
    Sample() : data(), time_us(0) {}
    Sample(const T& data2, int64_t time2) : data(data2), time_us(time2) {}

    T data;
    int64_t time_us;
};

// Samples R once a second. R provides get_value() (metrics with an inverse operation: each sample
// is the cumulative value) or reset() (metrics without one: each sample holds what arrived during
// its second), op() and inv_op().
template <typename R, typename T, typename Op, typename InvOp>
class ReducerSampler : public Sampler {
public:
    static const time_t MAX_SECONDS_LIMIT = 3600;
    static constexpr bool kHasInverse = !std::is_same<InvOp, VoidOp>::value;

    // Takes one sample at once, so that a first sample exists.
    explicit ReducerSampler(R* reducer) : _reducer(reducer), _window_size(1) { take_sample(); }

    void take_sample() override {
        // Grow the queue to one more sample than the largest window asked for.
        if (_q.capacity() < static_cast<size_t>(_window_size) + 1) {
            const size_t new_cap =
                std::max(_q.capacity() * 2, static_cast<size_t>(_window_size) + 1);
            const size_t memsize = sizeof(Sample<T>) * new_cap;
            void* mem = malloc(memsize);
            if (mem == nullptr) {
                return;
            }
            BoundedQueue<Sample<T>> new_q(mem, memsize, OWNS_STORAGE);
            Sample<T> moved;
            while (_q.pop(&moved)) {
                new_q.push(moved);
            }
            new_q.swap(_q);
        }
        Sample<T> latest;
        if constexpr (kHasInverse) {
            latest.data = _reducer->get_value();
        } else {
            latest.data = _reducer->reset();
        }
        latest.time_us = base::gettimeofday_us();
        _q.elim_push(latest);
    }

    // Raises the window kept to window_size seconds (never lowers it). 0, or -1 after an ERROR
    // line for a size outside 1..3600.
    int set_window_size(time_t window_size) {
        if (window_size <= 0 || window_size > MAX_SECONDS_LIMIT) {
            LOG(ERROR) << "Invalid window_size=" << window_size;
            return -1;
        }
        base::AutoLock locker(_mutex);
        if (window_size > _window_size) {
            _window_size = window_size;
        }
        return 0;
    }

    // The value over the last window_size seconds into result->data and the time those samples
    // really span into result->time_us. false when fewer than two samples exist.
    bool get_value(time_t window_size, Sample<T>* result) {
        if (window_size <= 0) {
            LOG(FATAL) << "Invalid window_size=" << window_size;
            return false;
        }
        base::AutoLock locker(_mutex);
        if (_q.size() <= 1) {
            return false;
        }
        Sample<T>* oldest = _q.bottom(window_size);
        if (oldest == nullptr) {
            oldest = _q.top();
        }
        Sample<T>* latest = _q.bottom();
        result->data = latest->data;
        if constexpr (kHasInverse) {
            _reducer->inv_op()(result->data, oldest->data);
        } else {
            for (size_t i = 1; true; ++i) {
                Sample<T>* e = _q.bottom(i);
                if (e == oldest) {
                    break;
                }
                _reducer->op()(result->data, e->data);
            }
        }
        result->time_us = latest->time_us - oldest->time_us;
        return true;
    }

    // Appends copies of the samples a window of window_size covers, newest first.
    void get_samples(std::vector<T>* samples, time_t window_size) {
        if (window_size <= 0) {
            LOG(FATAL) << "Invalid window_size=" << window_size;
            return;
        }
        base::AutoLock locker(_mutex);
        if (_q.size() <= 1) {
            return;
        }
        Sample<T>* oldest = _q.bottom(window_size);
        if (oldest == nullptr) {
            oldest = _q.top();
        }
        for (size_t i = 0; true; ++i) {
            Sample<T>* e = _q.bottom(i);
            if (e == oldest) {
                break;
            }
            samples->push_back(e->data);
        }
    }

    time_t window_size() {
        base::AutoLock locker(_mutex);
        return _window_size;
    }
    size_t sample_count() {
        base::AutoLock locker(_mutex);
        return _q.size();
    }

private:
    R* _reducer;
    time_t _window_size;
    BoundedQueue<Sample<T>> _q;
};

}  // namespace detail
}  // namespace zvar
