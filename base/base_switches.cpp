#include "base/base_switches.h"

namespace switches {

const char kProfilerTiming[] = "profiler-timing";
const char kProfilerTimingDisabledValue[] = "0";

}  // namespace switches
