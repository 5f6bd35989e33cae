#include "base/time/time.h"

#include <math.h>
#include <string.h>

#include <limits>

#include "base/logging.h"
#include "base/memory/lazy_instance.h"
#include "base/third_party/prtime/prtime.h"

namespace base {
namespace {

const int64_t kInt64Max = std::numeric_limits<int64_t>::max();
const int64_t kInt64Min = std::numeric_limits<int64_t>::min();
const time_t kTimeTMax = std::numeric_limits<time_t>::max();

// Truncates toward zero, saturating where a plain cast would be undefined; NaN gives 0.
int64_t SaturatedFromDouble(double value) {
    if (isnan(value)) {
        return 0;
    }
    // 2^63 is the first double above every int64.
    if (value >= 9223372036854775808.0) {
        return kInt64Max;
    }
    if (value <= -9223372036854775808.0) {
        return kInt64Min;
    }
    return static_cast<int64_t>(value);
}

// The process's time zone is read by the conversions; keep them in one place.
time_t ConvertTimeToSeconds(struct tm* timestruct, bool is_local) {
    return is_local ? mktime(timestruct) : timegm(timestruct);
}

void ConvertSecondsToTime(time_t seconds, struct tm* timestruct, bool is_local) {
    if (is_local) {
        localtime_r(&seconds, timestruct);
    } else {
        gmtime_r(&seconds, timestruct);
    }
}

}  // namespace

// TimeDelta ------------------------------------------------------------------------------------

TimeDelta TimeDelta::FromDays(int days) { return TimeDelta(days * Time::kMicrosecondsPerDay); }

TimeDelta TimeDelta::FromHours(int hours) {
    return TimeDelta(hours * Time::kMicrosecondsPerHour);
}

TimeDelta TimeDelta::FromMinutes(int minutes) {
    return TimeDelta(minutes * Time::kMicrosecondsPerMinute);
}

TimeDelta TimeDelta::FromSeconds(int64_t seconds) {
    if (seconds == kInt64Max) {
        return Max();
    }
    return TimeDelta(seconds * Time::kMicrosecondsPerSecond);
}

TimeDelta TimeDelta::FromMilliseconds(int64_t milliseconds) {
    return TimeDelta(milliseconds * Time::kMicrosecondsPerMillisecond);
}

TimeDelta TimeDelta::FromSecondsD(double seconds) {
    return TimeDelta(SaturatedFromDouble(seconds * Time::kMicrosecondsPerSecond));
}

TimeDelta TimeDelta::FromMillisecondsD(double milliseconds) {
    return TimeDelta(SaturatedFromDouble(milliseconds * Time::kMicrosecondsPerMillisecond));
}

TimeDelta TimeDelta::FromMicrosecondsD(double microseconds) {
    return TimeDelta(SaturatedFromDouble(microseconds));
}

TimeDelta TimeDelta::Max() { return TimeDelta(kInt64Max); }

bool TimeDelta::is_max() const { return delta_ == kInt64Max; }

int TimeDelta::InDays() const {
    if (is_max()) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(delta_ / Time::kMicrosecondsPerDay);
}

int TimeDelta::InHours() const {
    if (is_max()) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(delta_ / Time::kMicrosecondsPerHour);
}

int TimeDelta::InMinutes() const {
    if (is_max()) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(delta_ / Time::kMicrosecondsPerMinute);
}

double TimeDelta::InSecondsF() const {
    if (is_max()) {
        return std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(delta_) / Time::kMicrosecondsPerSecond;
}

int64_t TimeDelta::InSeconds() const {
    if (is_max()) {
        return kInt64Max;
    }
    return delta_ / Time::kMicrosecondsPerSecond;
}

double TimeDelta::InMillisecondsF() const {
    if (is_max()) {
        return std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(delta_) / Time::kMicrosecondsPerMillisecond;
}

int64_t TimeDelta::InMilliseconds() const {
    if (is_max()) {
        return kInt64Max;
    }
    return delta_ / Time::kMicrosecondsPerMillisecond;
}

int64_t TimeDelta::InMillisecondsRoundedUp() const {
    if (is_max()) {
        return kInt64Max;
    }
    return (delta_ + Time::kMicrosecondsPerMillisecond - 1) / Time::kMicrosecondsPerMillisecond;
}

timespec TimeDelta::ToTimeSpec() const {
    timespec result;
    if (is_max()) {
        result.tv_sec = kTimeTMax;
        result.tv_nsec = Time::kNanosecondsPerSecond - 1;
        return result;
    }
    if (delta_ < Time::kMicrosecondsPerSecond) {
        result.tv_sec = 0;
        result.tv_nsec = static_cast<long>(delta_ * Time::kNanosecondsPerMicrosecond);
        return result;
    }
    const int64_t seconds = InSeconds();
    result.tv_sec = static_cast<time_t>(seconds);
    result.tv_nsec = static_cast<long>((delta_ - seconds * Time::kMicrosecondsPerSecond) *
                                       Time::kNanosecondsPerMicrosecond);
    return result;
}

// Time -----------------------------------------------------------------------------------------

bool Time::is_max() const { return us_ == kInt64Max; }

Time Time::Now() {
    struct timeval tv;
    struct timezone tz = {0, 0};  // UTC
    if (gettimeofday(&tv, &tz) != 0) {
        PLOG(ERROR) << "Call to gettimeofday failed.";
        return Time();
    }
    return Time(tv.tv_sec * kMicrosecondsPerSecond + tv.tv_usec + kTimeTToMicrosecondsOffset);
}

Time Time::NowFromSystemTime() { return Now(); }

Time Time::UnixEpoch() { return Time(kTimeTToMicrosecondsOffset); }

Time Time::Max() { return Time(kInt64Max); }

Time Time::FromTimeT(time_t tt) {
    if (tt == 0) {
        return Time();
    }
    if (tt == kTimeTMax) {
        return Max();
    }
    return Time(tt * kMicrosecondsPerSecond + kTimeTToMicrosecondsOffset);
}

time_t Time::ToTimeT() const {
    if (is_null()) {
        return 0;
    }
    if (is_max() || us_ >= kInt64Max - kTimeTToMicrosecondsOffset) {
        return kTimeTMax;
    }
    return (us_ - kTimeTToMicrosecondsOffset) / kMicrosecondsPerSecond;
}

Time Time::FromDoubleT(double dt) {
    if (dt == 0 || isnan(dt)) {
        return Time();
    }
    if (dt == std::numeric_limits<double>::infinity()) {
        return Max();
    }
    return Time(SaturatedFromDouble(static_cast<double>(kTimeTToMicrosecondsOffset) +
                                    dt * static_cast<double>(kMicrosecondsPerSecond)));
}

double Time::ToDoubleT() const {
    if (is_null()) {
        return 0;
    }
    if (is_max()) {
        return std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(us_ - kTimeTToMicrosecondsOffset) /
           static_cast<double>(kMicrosecondsPerSecond);
}

Time Time::FromTimeSpec(const timespec& ts) {
    return FromDoubleT(ts.tv_sec + static_cast<double>(ts.tv_nsec) / kNanosecondsPerSecond);
}

Time Time::FromJsTime(double ms_since_epoch) {
    if (ms_since_epoch == std::numeric_limits<double>::infinity()) {
        return Max();
    }
    return Time(SaturatedFromDouble(ms_since_epoch * kMicrosecondsPerMillisecond) +
                kTimeTToMicrosecondsOffset);
}

double Time::ToJsTime() const {
    if (is_null()) {
        return 0;
    }
    if (is_max()) {
        return std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(us_ - kTimeTToMicrosecondsOffset) / kMicrosecondsPerMillisecond;
}

int64_t Time::ToJavaTime() const {
    if (is_null()) {
        return 0;
    }
    if (is_max()) {
        return kInt64Max;
    }
    return (us_ - kTimeTToMicrosecondsOffset) / kMicrosecondsPerMillisecond;
}

Time Time::FromTimeVal(timeval t) {
    if (t.tv_usec == 0 && t.tv_sec == 0) {
        return Time();
    }
    if (t.tv_usec == kMicrosecondsPerSecond - 1 && t.tv_sec == kTimeTMax) {
        return Max();
    }
    return Time(t.tv_sec * kMicrosecondsPerSecond + t.tv_usec + kTimeTToMicrosecondsOffset);
}

timeval Time::ToTimeVal() const {
    timeval result;
    if (is_null()) {
        result.tv_sec = 0;
        result.tv_usec = 0;
        return result;
    }
    if (is_max()) {
        result.tv_sec = kTimeTMax;
        result.tv_usec = kMicrosecondsPerSecond - 1;
        return result;
    }
    const int64_t us = us_ - kTimeTToMicrosecondsOffset;
    result.tv_sec = us / kMicrosecondsPerSecond;
    result.tv_usec = us % kMicrosecondsPerSecond;
    return result;
}

void Time::Explode(bool is_local, Exploded* exploded) const {
    const int64_t microseconds = us_ - kTimeTToMicrosecondsOffset;
    int64_t milliseconds;
    int64_t seconds;
    int millisecond;
    if (microseconds >= 0) {
        milliseconds = microseconds / kMicrosecondsPerMillisecond;
        seconds = milliseconds / kMillisecondsPerSecond;
        millisecond = static_cast<int>(milliseconds - seconds * kMillisecondsPerSecond);
    } else {
        // Round toward minus infinity, so that the fields of a time before the epoch count
        // forward from the second it lies in.
        milliseconds = (microseconds - kMicrosecondsPerMillisecond + 1) / kMicrosecondsPerMillisecond;
        seconds = (milliseconds - kMillisecondsPerSecond + 1) / kMillisecondsPerSecond;
        millisecond = static_cast<int>(milliseconds % kMillisecondsPerSecond);
        if (millisecond != 0) {
            millisecond += kMillisecondsPerSecond;
        }
    }

    struct tm timestruct;
    ConvertSecondsToTime(static_cast<time_t>(seconds), &timestruct, is_local);

    exploded->year = timestruct.tm_year + 1900;
    exploded->month = timestruct.tm_mon + 1;
    exploded->day_of_week = timestruct.tm_wday;
    exploded->day_of_month = timestruct.tm_mday;
    exploded->hour = timestruct.tm_hour;
    exploded->minute = timestruct.tm_min;
    exploded->second = timestruct.tm_sec;
    exploded->millisecond = millisecond;
}

Time Time::FromExploded(bool is_local, const Exploded& exploded) {
    struct tm timestruct;
    memset(&timestruct, 0, sizeof(timestruct));
    timestruct.tm_sec = exploded.second;
    timestruct.tm_min = exploded.minute;
    timestruct.tm_hour = exploded.hour;
    timestruct.tm_mday = exploded.day_of_month;
    timestruct.tm_mon = exploded.month - 1;
    timestruct.tm_year = exploded.year - 1900;
    timestruct.tm_wday = exploded.day_of_week;
    timestruct.tm_yday = 0;
    timestruct.tm_isdst = -1;
    timestruct.tm_gmtoff = 0;
    timestruct.tm_zone = nullptr;
    const struct tm timestruct_copy = timestruct;

    int64_t seconds = ConvertTimeToSeconds(&timestruct, is_local);
    if (seconds == -1) {
        // A local time that a daylight-saving change skipped has no reading with the library's
        // own guess of isdst; try both and keep the earlier.
        struct tm standard_time = timestruct_copy;
        standard_time.tm_isdst = 0;
        const int64_t seconds_standard = ConvertTimeToSeconds(&standard_time, is_local);
        struct tm daylight_time = timestruct_copy;
        daylight_time.tm_isdst = 1;
        const int64_t seconds_daylight = ConvertTimeToSeconds(&daylight_time, is_local);
        if (seconds_standard < 0) {
            seconds = seconds_daylight;
        } else if (seconds_daylight < 0) {
            seconds = seconds_standard;
        } else {
            seconds = seconds_standard < seconds_daylight ? seconds_standard : seconds_daylight;
        }
    }

    // Seconds this far out would overflow the microsecond count.
    const int64_t kMaxSeconds = (kInt64Max - kTimeTToMicrosecondsOffset) / kMicrosecondsPerSecond - 1;
    const int64_t kMinSeconds = kInt64Min / kMicrosecondsPerSecond + 1;
    const bool out_of_range = seconds > kMaxSeconds || seconds < kMinSeconds;

    int64_t milliseconds;
    // In 1969 and 1970, -1 is a genuine answer: the second before the epoch.
    if (out_of_range || (seconds == -1 && (exploded.year < 1969 || exploded.year > 1970))) {
        // The date lies outside what the library (or this class) can represent: clamp to the
        // 32-bit time_t range, the top one plus 999 ms so that it is not below any real result.
        if (exploded.year < 1969) {
            milliseconds = static_cast<int64_t>(std::numeric_limits<int32_t>::min()) *
                           kMillisecondsPerSecond;
        } else {
            milliseconds = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) *
                               kMillisecondsPerSecond +
                           kMillisecondsPerSecond - 1;
        }
    } else {
        milliseconds = seconds * kMillisecondsPerSecond + exploded.millisecond;
    }
    return Time(milliseconds * kMicrosecondsPerMillisecond + kTimeTToMicrosecondsOffset);
}

bool Time::FromString(const char* time_string, Time* parsed_time) {
    return FromStringInternal(time_string, true, parsed_time);
}

bool Time::FromUTCString(const char* time_string, Time* parsed_time) {
    return FromStringInternal(time_string, false, parsed_time);
}

bool Time::FromStringInternal(const char* time_string, bool is_local, Time* parsed_time) {
    if (time_string == nullptr || time_string[0] == '\0') {
        return false;
    }
    PRTime result_time = 0;
    if (PR_ParseTimeString(time_string, is_local ? 0 : 1, &result_time) != PR_SUCCESS) {
        return false;
    }
    *parsed_time = Time(result_time + kTimeTToMicrosecondsOffset);
    return true;
}

Time Time::LocalMidnight() const {
    Exploded exploded;
    LocalExplode(&exploded);
    exploded.hour = 0;
    exploded.minute = 0;
    exploded.second = 0;
    exploded.millisecond = 0;
    return FromLocalExploded(exploded);
}

bool Time::Exploded::HasValidValues() const {
    // Unsigned comparisons reject negative fields too.
    return static_cast<unsigned>(month - 1) < 12u && static_cast<unsigned>(day_of_week) < 7u &&
           static_cast<unsigned>(day_of_month - 1) < 31u && static_cast<unsigned>(hour) < 24u &&
           static_cast<unsigned>(minute) < 60u && static_cast<unsigned>(second) < 61u &&
           static_cast<unsigned>(millisecond) < 1000u;
}

// TimeTicks ------------------------------------------------------------------------------------

namespace {

TimeTicks ReadClock(clockid_t clock) {
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        return TimeTicks();
    }
    return TimeTicks::FromInternalValue(ts.tv_sec * Time::kMicrosecondsPerSecond +
                                        ts.tv_nsec / Time::kNanosecondsPerMicrosecond);
}

// Computed once, by the first caller, so that every caller sees the same value.
struct UnixEpochTicks {
    UnixEpochTicks() {
        const Time unix_epoch = Time::UnixEpoch();
        const TimeDelta since_epoch = Time::Now() - unix_epoch;
        ticks = TimeTicks::Now() - since_epoch;
    }
    TimeTicks ticks;
};

LazyInstance<UnixEpochTicks>::Leaky g_unix_epoch_ticks;

}  // namespace

TimeTicks TimeTicks::Now() { return ReadClock(CLOCK_MONOTONIC); }

TimeTicks TimeTicks::HighResNow() { return Now(); }

bool TimeTicks::IsHighResNowFastAndReliable() { return true; }

TimeTicks TimeTicks::NowFromSystemTraceTime() { return HighResNow(); }

TimeTicks TimeTicks::ThreadNow() { return ReadClock(CLOCK_THREAD_CPUTIME_ID); }

bool TimeTicks::IsThreadNowSupported() {
    struct timespec resolution;
    return clock_getres(CLOCK_THREAD_CPUTIME_ID, &resolution) == 0;
}

TimeTicks TimeTicks::UnixEpoch() { return g_unix_epoch_ticks.Get().ticks; }

}  // namespace base
