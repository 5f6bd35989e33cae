// Command-line switches read by the foundation library.

#pragma once

namespace switches {

// "profiler-timing": with the value "0" task tracking records no times.
extern const char kProfilerTiming[];
extern const char kProfilerTimingDisabledValue[];

}  // namespace switches
