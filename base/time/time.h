// Time values of the foundation library: TimeDelta, a signed duration; Time, a point in wall-clock
// time; TimeTicks, a point on the monotonic clock.
//
// Each is one signed 64-bit count of microseconds, copied by value; none allocates or locks, and
// all may be used from any thread. Time counts from 1601-01-01 00:00:00 UTC; its value 0 is the
// null time ("no time") and the largest value is Max(), after every other time. Conversions to
// and from the Unix forms (time_t, timeval, timespec, double seconds, JavaScript milliseconds)
// pass null and Max() through unchanged. TimeTicks values are comparable only within one boot.
//
// Arithmetic is plain 64-bit integer arithmetic: adding to Max() or going past the 64-bit range
// is the caller's mistake.

#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

namespace base {

class Time;
class TimeTicks;

class TimeDelta {
public:
    TimeDelta() : delta_(0) {}

    static TimeDelta FromDays(int days);
    static TimeDelta FromHours(int hours);
    static TimeDelta FromMinutes(int minutes);
    // The largest int64 gives Max().
    static TimeDelta FromSeconds(int64_t seconds);
    static TimeDelta FromMilliseconds(int64_t milliseconds);
    static TimeDelta FromMicroseconds(int64_t microseconds) { return TimeDelta(microseconds); }
    // Truncated toward zero; values beyond the 64-bit range saturate, +infinity gives Max() and
    // NaN gives zero.
    static TimeDelta FromSecondsD(double seconds);
    static TimeDelta FromMillisecondsD(double milliseconds);
    static TimeDelta FromMicrosecondsD(double microseconds);

    static TimeDelta FromInternalValue(int64_t delta) { return TimeDelta(delta); }
    int64_t ToInternalValue() const { return delta_; }

    // An infinite duration, the largest int64 microseconds.
    static TimeDelta Max();
    bool is_max() const;

    // Whole units truncated toward zero. Max() reads as the type's largest value (+infinity for
    // the doubles) instead of being divided.
    int InDays() const;
    int InHours() const;
    int InMinutes() const;
    double InSecondsF() const;
    int64_t InSeconds() const;
    double InMillisecondsF() const;
    int64_t InMilliseconds() const;
    // (microseconds + 999) / 1000, truncated: 1500 us gives 2, -1500 us gives 0.
    int64_t InMillisecondsRoundedUp() const;
    int64_t InMicroseconds() const { return delta_; }

    // Below one second (negative durations included) the whole value goes to tv_nsec:
    // -5 us gives {0, -5000}. Max() gives the largest seconds and 999999999 ns.
    timespec ToTimeSpec() const;

    TimeDelta operator+(TimeDelta other) const { return TimeDelta(delta_ + other.delta_); }
    TimeDelta operator-(TimeDelta other) const { return TimeDelta(delta_ - other.delta_); }
    TimeDelta& operator+=(TimeDelta other) {
        delta_ += other.delta_;
        return *this;
    }
    TimeDelta& operator-=(TimeDelta other) {
        delta_ -= other.delta_;
        return *this;
    }
    TimeDelta operator-() const { return TimeDelta(-delta_); }

    TimeDelta operator*(int64_t a) const { return TimeDelta(delta_ * a); }
    TimeDelta operator/(int64_t a) const { return TimeDelta(delta_ / a); }
    TimeDelta& operator*=(int64_t a) {
        delta_ *= a;
        return *this;
    }
    TimeDelta& operator/=(int64_t a) {
        delta_ /= a;
        return *this;
    }
    int64_t operator/(TimeDelta a) const { return delta_ / a.delta_; }

    Time operator+(Time t) const;
    TimeTicks operator+(TimeTicks t) const;

    bool operator==(TimeDelta other) const { return delta_ == other.delta_; }
    bool operator!=(TimeDelta other) const { return delta_ != other.delta_; }
    bool operator<(TimeDelta other) const { return delta_ < other.delta_; }
    bool operator<=(TimeDelta other) const { return delta_ <= other.delta_; }
    bool operator>(TimeDelta other) const { return delta_ > other.delta_; }
    bool operator>=(TimeDelta other) const { return delta_ >= other.delta_; }

private:
    friend class Time;
    friend class TimeTicks;

    explicit TimeDelta(int64_t delta_us) : delta_(delta_us) {}

    int64_t delta_;
};

inline TimeDelta operator*(int64_t a, TimeDelta td) { return td * a; }

class Time {
public:
    static constexpr int64_t kMillisecondsPerSecond = 1000;
    static constexpr int64_t kMicrosecondsPerMillisecond = 1000;
    static constexpr int64_t kMicrosecondsPerSecond = 1000000;
    static constexpr int64_t kMicrosecondsPerMinute = kMicrosecondsPerSecond * 60;
    static constexpr int64_t kMicrosecondsPerHour = kMicrosecondsPerMinute * 60;
    static constexpr int64_t kMicrosecondsPerDay = kMicrosecondsPerHour * 24;
    static constexpr int64_t kMicrosecondsPerWeek = kMicrosecondsPerDay * 7;
    static constexpr int64_t kNanosecondsPerMicrosecond = 1000;
    static constexpr int64_t kNanosecondsPerSecond = 1000000000;
    // 1970-01-01 counted from 1601-01-01: 134774 days.
    static constexpr int64_t kWindowsEpochDeltaMicroseconds = 11644473600000000LL;
    // The Unix epoch in this class's units; every Unix-form conversion adds or removes it.
    static constexpr int64_t kTimeTToMicrosecondsOffset = kWindowsEpochDeltaMicroseconds;

    // Calendar fields of a time. Nothing checks them on the way in (see HasValidValues).
    struct Exploded {
        int year;          // full year, such as 2007
        int month;         // 1 to 12
        int day_of_week;   // 0 to 6, 0 is Sunday
        int day_of_month;  // 1 to 31
        int hour;          // 0 to 23
        int minute;        // 0 to 59
        int second;        // 0 to 60: 60 allows a leap second
        int millisecond;   // 0 to 999

        // Every field but the year lies in its range.
        bool HasValidValues() const;
    };

    Time() : us_(0) {}

    bool is_null() const { return us_ == 0; }
    bool is_max() const;

    // The wall clock. Logs an error and returns the null time when the clock cannot be read.
    static Time Now();
    static Time NowFromSystemTime();
    static Time UnixEpoch();
    static Time Max();

    // 0 gives the null time and the largest time_t gives Max(), both ways. A time too close to
    // Max() for time_t reads as the largest time_t.
    static Time FromTimeT(time_t tt);
    time_t ToTimeT() const;

    // Seconds since the Unix epoch. 0 and NaN give the null time, +infinity gives Max(); other
    // values are truncated toward zero to a microsecond and saturate at the 64-bit range.
    static Time FromDoubleT(double dt);
    double ToDoubleT() const;

    // As FromDoubleT of tv_sec + tv_nsec / 1e9.
    static Time FromTimeSpec(const timespec& ts);

    // Milliseconds since the Unix epoch. 0 is the Unix epoch itself, not the null time; the null
    // time reads as 0. +infinity gives Max().
    static Time FromJsTime(double ms_since_epoch);
    double ToJsTime() const;
    int64_t ToJavaTime() const;

    // {0, 0} gives the null time; {largest time_t, 999999} gives Max(); both ways. Times before
    // the epoch give both fields negative: -1.5 s is {-1, -500000}.
    static Time FromTimeVal(timeval t);
    timeval ToTimeVal() const;

    static Time FromInternalValue(int64_t us) { return Time(us); }
    int64_t ToInternalValue() const { return us_; }

    // Calendar fields to a time, in the local zone or UTC. Out-of-range fields are normalised
    // by the C library (January 32nd is February 1st). A local time skipped by a daylight-saving
    // change resolves to the earlier of its two readings. A date outside the system's range
    // clamps to the 32-bit time_t limits (plus 999 ms at the top).
    static Time FromExploded(bool is_local, const Exploded& exploded);
    static Time FromUTCExploded(const Exploded& exploded) { return FromExploded(false, exploded); }
    static Time FromLocalExploded(const Exploded& exploded) {
        return FromExploded(true, exploded);
    }

    // Parses a human-written date ("Tue, 15 Nov 1994 08:12:31 GMT", "1994-11-15 08:12", ...).
    // A text without a zone is read in the local zone by FromString and in UTC by FromUTCString.
    // Returns false for an empty or unparsable text, leaving *parsed_time alone.
    static bool FromString(const char* time_string, Time* parsed_time);
    static bool FromUTCString(const char* time_string, Time* parsed_time);

    // Times before the Unix epoch round down: 1 us before it is 23:59:59.999 of 1969-12-31.
    void Explode(bool is_local, Exploded* exploded) const;
    void UTCExplode(Exploded* exploded) const { Explode(false, exploded); }
    void LocalExplode(Exploded* exploded) const { Explode(true, exploded); }

    // 00:00:00.000 of this time's local day.
    Time LocalMidnight() const;

    TimeDelta operator-(Time other) const { return TimeDelta(us_ - other.us_); }
    Time& operator+=(TimeDelta delta) {
        us_ += delta.delta_;
        return *this;
    }
    Time& operator-=(TimeDelta delta) {
        us_ -= delta.delta_;
        return *this;
    }
    Time operator+(TimeDelta delta) const { return Time(us_ + delta.delta_); }
    Time operator-(TimeDelta delta) const { return Time(us_ - delta.delta_); }

    bool operator==(Time other) const { return us_ == other.us_; }
    bool operator!=(Time other) const { return us_ != other.us_; }
    bool operator<(Time other) const { return us_ < other.us_; }
    bool operator<=(Time other) const { return us_ <= other.us_; }
    bool operator>(Time other) const { return us_ > other.us_; }
    bool operator>=(Time other) const { return us_ >= other.us_; }

private:
    friend class TimeDelta;

    explicit Time(int64_t us) : us_(us) {}

    static bool FromStringInternal(const char* time_string, bool is_local, Time* parsed_time);

    int64_t us_;
};

inline Time TimeDelta::operator+(Time t) const { return Time(t.us_ + delta_); }

class TimeTicks {
public:
    // Declared for callers that name a trace clock; nothing here reads it.
    static constexpr clockid_t kClockSystemTrace = 11;

    TimeTicks() : ticks_(0) {}

    // CLOCK_MONOTONIC in microseconds (nanoseconds truncated); null when it cannot be read.
    static TimeTicks Now();
    // The same clock: it is already fast and fine-grained here.
    static TimeTicks HighResNow();
    static bool IsHighResNowFastAndReliable();
    static TimeTicks NowFromSystemTraceTime();

    // The calling thread's CPU time; null when it cannot be read.
    static TimeTicks ThreadNow();
    static bool IsThreadNowSupported();

    // The tick value of the Unix epoch, computed from both clocks on first use and then fixed
    // for the life of the process.
    static TimeTicks UnixEpoch();

    bool is_null() const { return ticks_ == 0; }

    static TimeTicks FromInternalValue(int64_t ticks) { return TimeTicks(ticks); }
    int64_t ToInternalValue() const { return ticks_; }

    TimeDelta operator-(TimeTicks other) const { return TimeDelta(ticks_ - other.ticks_); }
    TimeTicks& operator+=(TimeDelta delta) {
        ticks_ += delta.delta_;
        return *this;
    }
    TimeTicks& operator-=(TimeDelta delta) {
        ticks_ -= delta.delta_;
        return *this;
    }
    TimeTicks operator+(TimeDelta delta) const { return TimeTicks(ticks_ + delta.delta_); }
    TimeTicks operator-(TimeDelta delta) const { return TimeTicks(ticks_ - delta.delta_); }

    bool operator==(TimeTicks other) const { return ticks_ == other.ticks_; }
    bool operator!=(TimeTicks other) const { return ticks_ != other.ticks_; }
    bool operator<(TimeTicks other) const { return ticks_ < other.ticks_; }
    bool operator<=(TimeTicks other) const { return ticks_ <= other.ticks_; }
    bool operator>(TimeTicks other) const { return ticks_ > other.ticks_; }
    bool operator>=(TimeTicks other) const { return ticks_ >= other.ticks_; }

private:
    friend class TimeDelta;

    explicit TimeTicks(int64_t ticks) : ticks_(ticks) {}

    int64_t ticks_;
};

inline TimeTicks TimeDelta::operator+(TimeTicks t) const { return TimeTicks(t.ticks_ + delta_); }

}  // namespace base
