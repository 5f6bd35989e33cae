// The clock task tracking may use in place of the wall clock (for instance an allocator's
// counter): a function returning milliseconds. Process-wide; set before tracking starts.

#pragma once

namespace tracked_objects {

enum TimeSourceType {
    TIME_SOURCE_TYPE_WALL_TIME,
    TIME_SOURCE_TYPE_TCMALLOC,
};

typedef unsigned int NowFunction();

void SetAlternateTimeSource(NowFunction* now_function, TimeSourceType type);
// Null while none is set.
NowFunction* GetAlternateTimeSource();
TimeSourceType GetTimeSourceType();

}  // namespace tracked_objects
