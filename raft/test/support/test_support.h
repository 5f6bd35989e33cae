// What every Raft test binary shares: bounded waits, and the counts the library records into its
// batch counters (the binary links with --wrap=_ZN4zvar15CounterRecorderlsEl).

#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "zvar/counter_recorder.h"

namespace raft {
namespace testing {

// True once pred holds; false after timeout_ms.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 10000);

// TOVRA_STRESS=1: stress tests run their long form.
bool is_stress_run();

// The seed of a randomized test: TOVRA_RAFT_SEED when set (to replay a failure), a fresh one
// otherwise. Tests print it with every failure.
uint64_t test_seed();

// The counts recorded into recorder since the process started (or since clear_recorded_counts),
// in order. Every CounterRecorder the library records into is watched.
std::vector<int64_t> recorded_counts(const zvar::CounterRecorder& recorder);
void clear_recorded_counts();

}  // namespace testing
}  // namespace raft
