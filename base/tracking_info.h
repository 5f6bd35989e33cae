// base::TrackingInfo: the tracking part of a posted work item: where it was born (a tally of
// task tracking, null while tracking is off) and when it was posted and is due.

#pragma once

#include "base/time/time.h"

namespace tracked_objects {
class Births;
class Location;
}  // namespace tracked_objects

namespace base {

struct TrackingInfo {
    TrackingInfo();
    // Tallies a birth at posted_from (when tracking) and notes the time.
    TrackingInfo(const tracked_objects::Location& posted_from, TimeTicks delayed_run_time);
    ~TrackingInfo();

    tracked_objects::Births* birth_tally;
    TimeTicks time_posted;
    // Null for an item due at once; its queueing then counts from time_posted.
    TimeTicks delayed_run_time;
};

}  // namespace base
