// The collector of samples: hot paths of any thread submit sampled objects, and two background
// pthreads take them (the grab thread, every 100 ms) and process them in order (the dump
// thread). Each kind of sample has a sampling range that the grab thread adjusts so that about
// zvar_collector_expected_per_second samples of the kind are taken per second.
//
// A producer asks is_collectable(&its_limit) per event; a non-zero result is the range under which
// the event was sampled, which the producer keeps to weight the sample. From submit() on the
// collector owns the sample and ends it exactly once: dump_and_destroy() or destroy().

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/containers/linked_list.h"
#include "zvar/passive_status.h"

DECLARE_int32(zvar_collector_max_pending_samples);
DECLARE_int32(zvar_collector_expected_per_second);

namespace zvar {

// Sampling ranges are in units of 1/16384: 16384 samples every event.
static const size_t COLLECTOR_SAMPLING_BASE = 16384;

// The sampling state of one kind of sample; one statically initialised instance per kind.
// Written by the grab thread, except count_before_grabbed and first_sample_real_us.
struct CollectorSpeedLimit {
    constexpr CollectorSpeedLimit()
        : sampling_range(COLLECTOR_SAMPLING_BASE),
          ever_grabbed(false),
          count_before_grabbed(0),
          first_sample_real_us(0) {}

    std::atomic<size_t> sampling_range;  // 1 to 16384
    std::atomic<bool> ever_grabbed;      // adjusted at least once
    std::atomic<int> count_before_grabbed;
    std::atomic<int64_t> first_sample_real_us;  // wall clock of the first decision; 0 none
};

class Collected;

// Reorders, or removes (destroying them itself), the samples of one grab.
class CollectorPreprocessor {
public:
    virtual void process(std::vector<Collected*>& samples) = 0;
};

// The base of every sample.
class Collected : public base::LinkNode<Collected> {
public:
    virtual ~Collected() {}
    // Processes and destroys the sample, on the dump thread; round counts the dump thread's
    // batches from 1.
    virtual void dump_and_destroy(size_t round) = 0;
    // Destroys the sample unprocessed.
    virtual void destroy() = 0;
    // The kind's limit; may be null.
    virtual CollectorSpeedLimit* speed_limit() = 0;
    virtual CollectorPreprocessor* preprocessor() { return nullptr; }

    // Hands the sample to the collector; cpuwide_us is the CPU-wide time in microseconds. A
    // sample submitted while the grab thread has been idle for 200 ms is destroyed at once.
    void submit(int64_t cpuwide_us);
    void submit() { submit(base::cpuwide_time_us()); }
};

// Before the first adjustment every event is sampled; counts the decisions and wakes the grab
// thread once they reach the expected rate.
size_t is_collectable_before_first_time_grabbed(CollectorSpeedLimit* sl);

// The sampling decision: the range under which the event is sampled, or 0.
inline size_t is_collectable(CollectorSpeedLimit* sl) {
    if (sl->ever_grabbed.load(std::memory_order_relaxed)) {
        const size_t range = sl->sampling_range.load(std::memory_order_relaxed);
        if ((base::fast_rand() & (COLLECTOR_SAMPLING_BASE - 1)) >= range) {
            return 0;
        }
        return range;
    }
    return is_collectable_before_first_time_grabbed(sl);
}

// Adjusts sl after cur_ngrab samples of its kind were grabbed in total (*last_ngrab at the last
// adjustment) over interval_us, so that about zvar_collector_expected_per_second pass per second.
void update_collector_speed_limit(CollectorSpeedLimit* sl, size_t* last_ngrab, size_t cur_ngrab,
                                  int64_t interval_us);

// Exposes sampling_range / 16384 of a limit under name.
class DisplaySamplingRatio {
public:
    DisplaySamplingRatio(const char* name, const CollectorSpeedLimit* sl);

private:
    static double get_sampling_ratio(void* arg);
    PassiveStatus<double> _var;
};

}  // namespace zvar
