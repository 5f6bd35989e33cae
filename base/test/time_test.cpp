#include "base/time/time.h"

#include <math.h>
#include <stdlib.h>

#include <limits>

#include <gtest/gtest.h>

#include "base/test/scoped_time_zone.h"

namespace base {
namespace {

const int64_t kEpoch = Time::kTimeTToMicrosecondsOffset;
const int64_t kInt64Max = std::numeric_limits<int64_t>::max();
const time_t kTimeTMax = std::numeric_limits<time_t>::max();

Time AtEpochOffset(int64_t microseconds) { return Time::FromInternalValue(kEpoch + microseconds); }

Time::Exploded MakeExploded(int year, int month, int day_of_month, int hour, int minute,
                            int second, int millisecond) {
    Time::Exploded exploded = {year, month, 0, day_of_month, hour, minute, second, millisecond};
    return exploded;
}

TEST(TimeTest, TimeTConversions) {
    EXPECT_TRUE(Time::FromTimeT(0).is_null());
    EXPECT_EQ(0, Time().ToTimeT());
    EXPECT_EQ(Time::UnixEpoch() + TimeDelta::FromSeconds(1), Time::FromTimeT(1));
    EXPECT_EQ(-1, Time::FromTimeT(-1).ToTimeT());
    EXPECT_EQ(1234567890, Time::FromTimeT(1234567890).ToTimeT());
    EXPECT_TRUE(Time::FromTimeT(kTimeTMax).is_max());
    // Anything within the offset of the largest value would overflow the subtraction.
    EXPECT_EQ(kTimeTMax, Time::FromInternalValue(kInt64Max - kEpoch).ToTimeT());
    EXPECT_EQ(kTimeTMax, Time::FromInternalValue(kInt64Max - 1).ToTimeT());
    EXPECT_NE(kTimeTMax, Time::FromInternalValue(kInt64Max - kEpoch - 1).ToTimeT());
}

TEST(TimeTest, MaxPassesThroughEveryConversion) {
    const Time max = Time::Max();
    EXPECT_TRUE(max.is_max());
    EXPECT_EQ(kTimeTMax, max.ToTimeT());
    EXPECT_EQ(kTimeTMax, max.ToTimeVal().tv_sec);
    EXPECT_EQ(999999, max.ToTimeVal().tv_usec);
    EXPECT_EQ(std::numeric_limits<double>::infinity(), max.ToDoubleT());
    EXPECT_EQ(std::numeric_limits<double>::infinity(), max.ToJsTime());
    EXPECT_EQ(kInt64Max, max.ToJavaTime());
    EXPECT_TRUE(Time::FromTimeVal(max.ToTimeVal()).is_max());
    EXPECT_TRUE(Time::FromDoubleT(std::numeric_limits<double>::infinity()).is_max());
    EXPECT_TRUE(Time::FromJsTime(std::numeric_limits<double>::infinity()).is_max());
}

TEST(TimeTest, NullAndSpecialDoubles) {
    EXPECT_TRUE(Time::FromDoubleT(NAN).is_null());
    EXPECT_TRUE(Time::FromDoubleT(0.0).is_null());
    EXPECT_EQ(Time::UnixEpoch(), Time::FromJsTime(0));
    EXPECT_EQ(0.0, Time().ToDoubleT());
    EXPECT_EQ(0.0, Time().ToJsTime());
    EXPECT_EQ(0, Time().ToJavaTime());
    EXPECT_TRUE(Time::FromTimeVal(timeval{0, 0}).is_null());
    EXPECT_EQ(0, Time().ToTimeVal().tv_sec);
    EXPECT_EQ(AtEpochOffset(1500000), Time::FromDoubleT(1.5));
    EXPECT_EQ(1.5, AtEpochOffset(1500000).ToDoubleT());
    EXPECT_EQ(AtEpochOffset(2500), Time::FromJsTime(2.5));
    EXPECT_EQ(2.5, AtEpochOffset(2500).ToJsTime());
    EXPECT_EQ(2, AtEpochOffset(2999).ToJavaTime());
    EXPECT_EQ(AtEpochOffset(1500000), Time::FromTimeSpec(timespec{1, 500000000}));
}

TEST(TimeTest, TimeValBeforeTheEpoch) {
    const timeval tv = AtEpochOffset(-1500000).ToTimeVal();
    EXPECT_EQ(-1, tv.tv_sec);
    EXPECT_EQ(-500000, tv.tv_usec);
    EXPECT_EQ(AtEpochOffset(-1500000), Time::FromTimeVal(tv));
}

TEST(TimeTest, ExplodeAroundTheEpoch) {
    const struct {
        int64_t offset_us;
        Time::Exploded expected;
    } cases[] = {
        {-1, {1969, 12, 3, 31, 23, 59, 59, 999}},
        {-1500, {1969, 12, 3, 31, 23, 59, 59, 998}},
        {-1000, {1969, 12, 3, 31, 23, 59, 59, 999}},
        {-1000000, {1969, 12, 3, 31, 23, 59, 59, 0}},
        {-1000001, {1969, 12, 3, 31, 23, 59, 58, 999}},
        {0, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {1, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {1999, {1970, 1, 4, 1, 0, 0, 0, 1}},
        {-kEpoch, {1601, 1, 1, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Time::Exploded exploded;
        AtEpochOffset(c.offset_us).UTCExplode(&exploded);
        EXPECT_EQ(c.expected.year, exploded.year) << c.offset_us;
        EXPECT_EQ(c.expected.month, exploded.month) << c.offset_us;
        EXPECT_EQ(c.expected.day_of_week, exploded.day_of_week) << c.offset_us;
        EXPECT_EQ(c.expected.day_of_month, exploded.day_of_month) << c.offset_us;
        EXPECT_EQ(c.expected.hour, exploded.hour) << c.offset_us;
        EXPECT_EQ(c.expected.minute, exploded.minute) << c.offset_us;
        EXPECT_EQ(c.expected.second, exploded.second) << c.offset_us;
        EXPECT_EQ(c.expected.millisecond, exploded.millisecond) << c.offset_us;
        EXPECT_TRUE(exploded.HasValidValues()) << c.offset_us;
    }
}

TEST(TimeTest, ExplodeRoundTripsToTheMillisecond) {
    const int64_t offsets[] = {-1,        -999,          -1000,        -1001,   0,   1,
                               999,       1000,          -86400000001, 951782400123456,
                               -kEpoch,   -1234567890123};
    for (int64_t offset : offsets) {
        const Time time = AtEpochOffset(offset);
        Time::Exploded exploded;
        time.UTCExplode(&exploded);
        // Exploding drops the microseconds, rounding down also before the epoch.
        int64_t floored = offset / 1000;
        if (offset % 1000 < 0) {
            --floored;
        }
        EXPECT_EQ(AtEpochOffset(floored * 1000), Time::FromUTCExploded(exploded)) << offset;
    }
}

TEST(TimeTest, FromExplodedGenuineMinusOne) {
    // timegm answers -1 here, which is a real second, not an error.
    EXPECT_EQ(AtEpochOffset(-1000000 + 250000),
              Time::FromUTCExploded(MakeExploded(1969, 12, 31, 23, 59, 59, 250)));
}

TEST(TimeTest, FromExplodedClampsOutOfRangeYears) {
    // Beyond the reach of the microsecond count: the result clamps instead of wrapping.
    EXPECT_EQ(13791957247999000, Time::FromUTCExploded(MakeExploded(2147483647, 13, 1, 0, 0, 0, 0))
                                     .ToInternalValue());
    EXPECT_EQ(9496989952000000,
              Time::FromUTCExploded(MakeExploded(-2147481748, 0, 1, 0, 0, 0, 0)).ToInternalValue());
}

TEST(TimeTest, FromExplodedNormalisesFields) {
    const Time::Exploded thirteenth_month = MakeExploded(2010, 13, 1, 0, 0, 0, 0);
    EXPECT_FALSE(thirteenth_month.HasValidValues());
    Time::Exploded result;
    Time::FromUTCExploded(thirteenth_month).UTCExplode(&result);
    EXPECT_EQ(2011, result.year);
    EXPECT_EQ(1, result.month);
    EXPECT_EQ(1, result.day_of_month);
}

TEST(TimeTest, HasValidValues) {
    const struct {
        Time::Exploded exploded;
        bool valid;
    } cases[] = {
        {{2000, 1, 0, 1, 0, 0, 0, 0}, true},      {{2000, 12, 6, 31, 23, 59, 60, 999}, true},
        {{2000, 0, 0, 1, 0, 0, 0, 0}, false},     {{2000, 1, 7, 1, 0, 0, 0, 0}, false},
        {{2000, 1, 0, 0, 0, 0, 0, 0}, false},     {{2000, 1, 0, 1, 24, 0, 0, 0}, false},
        {{2000, 1, 0, 1, 0, -1, 0, 0}, false},    {{2000, 1, 0, 1, 0, 0, 61, 0}, false},
        {{2000, 1, 0, 1, 0, 0, 0, 1000}, false},  {{-5, 1, 0, 1, 0, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, c.exploded.HasValidValues())
            << c.exploded.month << " " << c.exploded.day_of_week << " " << c.exploded.second;
    }
}

TEST(TimeTest, LocalMidnightIsFixedForTheWholeDay) {
    ScopedTimeZone zone("America/New_York");
    // 2021-03-14, the day New York moves its clocks forward at 02:00.
    Time::Exploded noon = MakeExploded(2021, 3, 14, 12, 0, 0, 0);
    const Time midnight = Time::FromLocalExploded(noon).LocalMidnight();
    Time::Exploded exploded;
    midnight.LocalExplode(&exploded);
    EXPECT_EQ(14, exploded.day_of_month);
    EXPECT_EQ(0, exploded.hour);
    EXPECT_EQ(0, exploded.minute);
    const int hours[] = {0, 1, 3, 12, 23};
    for (int hour : hours) {
        const Time during_day = Time::FromLocalExploded(MakeExploded(2021, 3, 14, hour, 30, 5, 7));
        EXPECT_EQ(midnight, during_day.LocalMidnight()) << hour;
    }
}

TEST(TimeTest, SkippedLocalTimeTakesTheEarlierReading) {
    ScopedTimeZone zone("America/New_York");
    // 02:30 did not exist on that day; it reads either as 01:30 EST + 1 h or as 03:30 EDT - 1 h.
    const Time skipped = Time::FromLocalExploded(MakeExploded(2021, 3, 14, 2, 30, 0, 0));
    const Time before = Time::FromLocalExploded(MakeExploded(2021, 3, 14, 1, 30, 0, 0));
    const Time after = Time::FromLocalExploded(MakeExploded(2021, 3, 14, 3, 30, 0, 0));
    EXPECT_LT(before, skipped);
    EXPECT_LE(skipped, after);
}

TEST(TimeTest, FromString) {
    Time parsed = AtEpochOffset(42);
    EXPECT_FALSE(Time::FromString("", &parsed));
    EXPECT_FALSE(Time::FromString(nullptr, &parsed));
    EXPECT_FALSE(Time::FromUTCString("not a date", &parsed));
    EXPECT_EQ(AtEpochOffset(42), parsed);

    ASSERT_TRUE(Time::FromString("Tue, 15 Nov 1994 08:12:31 GMT", &parsed));
    EXPECT_EQ(Time::FromTimeT(784887151), parsed);
    ASSERT_TRUE(Time::FromUTCString("15 Nov 1994 08:12:31", &parsed));
    EXPECT_EQ(Time::FromTimeT(784887151), parsed);
    {
        ScopedTimeZone zone("Asia/Tokyo");
        ASSERT_TRUE(Time::FromString("15 Nov 1994 17:12:31", &parsed));
        EXPECT_EQ(Time::FromTimeT(784887151), parsed);
    }
}

TEST(TimeTicksTest, Clocks) {
    const TimeTicks first = TimeTicks::Now();
    const TimeTicks second = TimeTicks::Now();
    EXPECT_FALSE(first.is_null());
    EXPECT_LE(first, second);
    EXPECT_TRUE(TimeTicks::IsThreadNowSupported());
    EXPECT_FALSE(TimeTicks::ThreadNow().is_null());
    EXPECT_FALSE(TimeTicks::UnixEpoch().is_null());
    EXPECT_EQ(TimeTicks::UnixEpoch(), TimeTicks::UnixEpoch());
    EXPECT_FALSE(Time::Now().is_null());
}

TEST(TimeDeltaTest, Factories) {
    EXPECT_EQ(86400000000, TimeDelta::FromDays(1).InMicroseconds());
    EXPECT_EQ(-3600000000, TimeDelta::FromHours(-1).InMicroseconds());
    EXPECT_EQ(120000000, TimeDelta::FromMinutes(2).InMicroseconds());
    EXPECT_EQ(3000000, TimeDelta::FromSeconds(3).InMicroseconds());
    EXPECT_TRUE(TimeDelta::FromSeconds(kInt64Max).is_max());
    EXPECT_EQ(4000, TimeDelta::FromMilliseconds(4).InMicroseconds());
    EXPECT_EQ(1500000, TimeDelta::FromSecondsD(1.5).InMicroseconds());
    EXPECT_EQ(2500, TimeDelta::FromMillisecondsD(2.5).InMicroseconds());
    EXPECT_EQ(-7, TimeDelta::FromMicrosecondsD(-7.9).InMicroseconds());
    EXPECT_TRUE(TimeDelta::FromSecondsD(std::numeric_limits<double>::infinity()).is_max());
}

TEST(TimeDeltaTest, ReadOuts) {
    const struct {
        int64_t us;
        int64_t milliseconds;
        int64_t rounded_up;
        int64_t seconds;
    } cases[] = {
        {1500, 1, 2, 0},     {-1500, -1, 0, 0},  {1000, 1, 1, 0},
        {0, 0, 0, 0},        {-2999999, -2999, -2999, -2}, {-2000001, -2000, -1999, -2}, {2500000, 2500, 2500, 2},
    };
    for (const auto& c : cases) {
        const TimeDelta delta = TimeDelta::FromMicroseconds(c.us);
        EXPECT_EQ(c.milliseconds, delta.InMilliseconds()) << c.us;
        EXPECT_EQ(c.rounded_up, delta.InMillisecondsRoundedUp()) << c.us;
        EXPECT_EQ(c.seconds, delta.InSeconds()) << c.us;
    }
    EXPECT_EQ(1, TimeDelta::FromHours(47).InDays());
    EXPECT_EQ(0.0015, TimeDelta::FromMicroseconds(1500).InSecondsF());

    const TimeDelta max = TimeDelta::Max();
    EXPECT_EQ(2147483647, max.InDays());
    EXPECT_EQ(2147483647, max.InHours());
    EXPECT_EQ(2147483647, max.InMinutes());
    EXPECT_EQ(kInt64Max, max.InSeconds());
    EXPECT_EQ(kInt64Max, max.InMilliseconds());
    EXPECT_EQ(kInt64Max, max.InMillisecondsRoundedUp());
    EXPECT_EQ(std::numeric_limits<double>::infinity(), max.InSecondsF());
    EXPECT_EQ(std::numeric_limits<double>::infinity(), max.InMillisecondsF());
}

TEST(TimeDeltaTest, ToTimeSpec) {
    const struct {
        int64_t us;
        time_t seconds;
        long nanoseconds;
    } cases[] = {
        {999999, 0, 999999000}, {1000001, 1, 1000}, {-5, 0, -5000}, {0, 0, 0}, {3000000, 3, 0},
    };
    for (const auto& c : cases) {
        const timespec ts = TimeDelta::FromMicroseconds(c.us).ToTimeSpec();
        EXPECT_EQ(c.seconds, ts.tv_sec) << c.us;
        EXPECT_EQ(c.nanoseconds, ts.tv_nsec) << c.us;
    }
}

TEST(TimeDeltaTest, Arithmetic) {
    const TimeDelta five = TimeDelta::FromMicroseconds(5);
    const TimeDelta two = TimeDelta::FromMicroseconds(2);
    EXPECT_EQ(7, (five + two).InMicroseconds());
    EXPECT_EQ(3, (five - two).InMicroseconds());
    EXPECT_EQ(-5, (-five).InMicroseconds());
    EXPECT_EQ(10, (five * 2).InMicroseconds());
    EXPECT_EQ(10, (2 * five).InMicroseconds());
    EXPECT_EQ(2, (five / 2).InMicroseconds());
    EXPECT_EQ(2, five / two);
    const Time t = AtEpochOffset(100);
    EXPECT_EQ(AtEpochOffset(105), t + five);
    EXPECT_EQ(AtEpochOffset(105), five + t);
    EXPECT_EQ(AtEpochOffset(95), t - five);
    EXPECT_EQ(five, AtEpochOffset(105) - t);
    const TimeTicks ticks = TimeTicks::FromInternalValue(10);
    EXPECT_EQ(TimeTicks::FromInternalValue(15), five + ticks);
    EXPECT_EQ(five, TimeTicks::FromInternalValue(15) - ticks);
}

}  // namespace
}  // namespace base
