#include "base/profiler/alternate_timer.h"

#include <atomic>

namespace tracked_objects {
namespace {

std::atomic<NowFunction*> g_time_function(nullptr);
std::atomic<TimeSourceType> g_time_source_type(TIME_SOURCE_TYPE_WALL_TIME);

}  // namespace

void SetAlternateTimeSource(NowFunction* now_function, TimeSourceType type) {
    g_time_function.store(now_function);
    g_time_source_type.store(type);
}

NowFunction* GetAlternateTimeSource() { return g_time_function.load(); }

TimeSourceType GetTimeSourceType() { return g_time_source_type.load(); }

}  // namespace tracked_objects
