#include "base/tracking_info.h"

#include "base/tracked_objects.h"

namespace base {

TrackingInfo::TrackingInfo() : birth_tally(nullptr) {}

TrackingInfo::TrackingInfo(const tracked_objects::Location& posted_from, TimeTicks delayed_run_time)
    : birth_tally(tracked_objects::ThreadData::TallyABirthIfActive(posted_from)),
      time_posted(TimeTicks::Now()),
      delayed_run_time(delayed_run_time) {}

TrackingInfo::~TrackingInfo() {}

}  // namespace base
