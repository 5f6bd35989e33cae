// The sampling of lock contention shared by zthread_mutex_t and the process-wide pthread mutex
// hook. Samples are taken only while a contention profiler runs.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "zthread/mutex.h"

namespace zthread {

// Non-null while a profiler runs; read without a lock on every contended lock.
extern std::atomic<void*> g_contention_profiler;

inline bool is_contention_profiler_running() {
    return g_contention_profiler.load(std::memory_order_relaxed) != nullptr;
}

// The sampling range under which a contended lock is sampled, 0 when it is not.
size_t contention_sampling_decision();

// Turns a finished sampled wait into a sample of the running profiler; now_ns is the CPU-wide
// time at its end.
void submit_contention(const zthread_contention_site_t& site, int64_t now_ns);

}  // namespace zthread
