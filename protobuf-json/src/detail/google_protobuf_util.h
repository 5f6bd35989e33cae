// The JSON text of zelno.protobuf.Duration and zelno.protobuf.Timestamp, both ways.
//
// A duration is written "-1.500s": an optional minus sign, the seconds, for non-zero nanoseconds
// a point and 3, 6 or 9 digits (the fewest that hold them exactly), and "s". A timestamp is
// written in UTC, "2015-05-20T13:29:35.120Z", with the same optional fraction. Pure functions of
// their arguments, safe from any thread; they report nothing themselves.

#pragma once

#include <stdint.h>

#include <string>

namespace protobuf_json {

// The text of a duration, or "" when the pair is refused: seconds outside -315576000000 to
// 315576000000, nanos outside -999999999 to 999999999, or seconds and nanos of opposite signs.
std::string DurationToString(int64_t seconds, int32_t nanos);

// The text of a timestamp, or "" when the pair is refused: seconds outside
// 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z, or nanos outside 0 to 999999999.
std::string TimestampToString(int64_t seconds, int32_t nanos);

// Reads exactly -?digits(.digits)?s (nothing else anywhere, not even white space). Of the
// fraction the first nine digits count (cut, not rounded). The seconds must lie within
// +-315576000000; a minus sign applies to seconds and nanos alike. On true both outputs are set;
// on false they are meaningless.
bool StringToDuration(const std::string& input, int64_t& seconds, int32_t& nanos);

// Reads year-month-dayThour:minute:second, an optional fraction of at least one digit and a zone
// "Z", "+hh:mm" or "-hh:mm", and nothing after it. The year has 1 to 4 digits, the other fields 1
// or 2; every field is range-checked, the day against its month. The offset is taken out, so the
// result is the same instant in UTC. On true both outputs are set; on false they are meaningless.
bool StringToTimestamp(const std::string& input, int64_t& seconds, int32_t& nanos);

}  // namespace protobuf_json
