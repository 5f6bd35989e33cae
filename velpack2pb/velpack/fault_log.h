// Log lines about faults of velpack input (malformed documents, values that do not fit their
// destination), limited so that a peer sending broken documents cannot flood the log: at most one
// line a second in the whole process by default.

#pragma once

#include <stdint.h>

#include "base/logging.h"

namespace velpack {
namespace internal {

// True when a fault may be logged now; the caller that gets true logs one line.
bool fault_log_allowed();

// The shortest time between two fault lines (1 second by default); tests that check the lines set
// 0 so that every fault is logged.
void set_fault_log_interval_us(int64_t interval_us);

}  // namespace internal
}  // namespace velpack

// LOG(ERROR) for a fault of the input, rate-limited as above.
#define VELPACK_LOG_FAULT() LOG_IF(ERROR, ::velpack::internal::fault_log_allowed())
