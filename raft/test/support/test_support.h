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

// The counts recorded into recorder since the process started (or since clear_recorded_counts),
// in order. Every CounterRecorder the library records into is watched.
std::vector<int64_t> recorded_counts(const zvar::CounterRecorder& recorder);
void clear_recorded_counts();

}  // namespace testing
}  // namespace raft
