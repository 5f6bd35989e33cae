// The contention profiler: it samples waits on zthread mutexes and, through the process-wide
// pthread mutex hook, on pthread mutexes; merges the samples by call stack; and writes a text
// profile in the pprof contention format, ending with the process's memory map. Samples are
// taken only while a profiler runs; they travel through the metric library's collector, whose
// dump thread hands each back to the profiler.
//
// Profiles are written only into the directory named by -contention_profile_dir, as files of mode
// 0600 that are never reached through a symbolic link.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <gflags/gflags_declare.h>

#include "zthread/mutex.h"
#include "zvar/collector.h"

DECLARE_string(contention_profile_dir);

namespace zthread {

// Starts a profiler writing to filename, a plain file name inside -contention_profile_dir (no
// "/", no ".."). false when filename is null or refused, or a profiler already runs.
bool ContentionProfilerStart(const char* filename);

// Stops the running profiler and writes everything it has.
void ContentionProfilerStop();

// Non-null while a profiler runs; read without a lock on every contended lock.
extern std::atomic<void*> g_contention_profiler;
// The sampling state of contention samples.
extern zvar::CollectorSpeedLimit g_cp_sl;
// Incremented at every start; stale per-thread and map entries are recognised by it.
extern std::atomic<uint64_t> g_cp_version;

inline bool is_contention_profiler_running() {
    return g_contention_profiler.load(std::memory_order_relaxed) != nullptr;
}

// The sampling range under which a contended lock is sampled, 0 when it is not.
inline size_t contention_sampling_decision() { return zvar::is_collectable(&g_cp_sl); }

// Turns a finished sampled wait into a sample; now_ns is the CPU-wide time at its end.
void submit_contention(const zthread_contention_site_t& site, int64_t now_ns);

// Set while the calling thread is inside submit_contention: the hook then only forwards.
bool is_inside_submit_contention();

// Sampled pthread locks lost because their map entry was taken.
int64_t contention_conflict_hash_count();
void add_contention_conflict_hash();

}  // namespace zthread
