#include "base/profiler/tracked_time.h"

namespace tracked_objects {

TrackedTime::TrackedTime(const base::TimeTicks& time)
    : ms_(static_cast<uint32_t>((time - base::TimeTicks()).InMilliseconds())) {}

TrackedTime TrackedTime::Now() { return TrackedTime(base::TimeTicks::Now()); }

}  // namespace tracked_objects
