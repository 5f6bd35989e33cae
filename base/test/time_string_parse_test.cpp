#include "base/third_party/prtime/prtime.h"

#include <stdlib.h>
#include <time.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/test/scoped_time_zone.h"

namespace {

constexpr PRTime kSecond = 1000000;
constexpr PRTime kHour = 3600 * kSecond;

int64_t FloorDivide(int64_t value, int64_t divisor) {
    return value / divisor - ((value % divisor != 0 && value < 0) ? 1 : 0);
}

// The instant of a UTC calendar time (month 1..12).
PRTime Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
           int microsecond = 0) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<PRTime>(timegm(&fields)) * kSecond + microsecond;
}

PRExplodedTime Exploded(int year, int month0, int day, int hour, int minute, int second,
                        int microsecond) {
    PRExplodedTime time = {};
    time.tm_year = static_cast<PRInt16>(year);
    time.tm_month = month0;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    time.tm_usec = microsecond;
    return time;
}

TEST(TimeStringParseTest, FormatsTable) {
    const PRTime instant = Utc(2026, 12, 15, 10, 20, 30);
    const struct {
        const char* text;
        PRTime expected;
    } cases[] = {
        {"Tue, 15 Dec 2026 10:20:30 GMT", instant},
        {"Tue, 15 Dec 2026 10:20:30", instant},
        {"2026-12-15T10:20:30Z", instant},
        {"2026-12-15T10:20:30", instant},
        {"2026-12-15 10:20:30 UTC", instant},
        {"Tuesday, 15-Dec-26 10:20:30 GMT", instant},
        {"Tue Dec 15 10:20:30 2026", instant},
        {"Dec 15, 2026 10:20:30", instant},
        {"DECEMBER 15 2026 10:20:30 ut", instant},
        {"12/15/2026 10:20:30", instant},
        {"2026/12/15 10:20:30", instant},
        {"12-15-2026 10:20:30", instant},
        {"15-Dec-2026 10:20:30", instant},
        {"(sent) 15 Dec 2026 10:20:30", instant},
        {"15 Dec 2026 10:20", Utc(2026, 12, 15, 10, 20)},
        {"december 15 2026", Utc(2026, 12, 15)},
        {"12/15/26", Utc(2026, 12, 15)},
        {"Sept 3 2026", Utc(2026, 9, 3)},
        // Fractions of a second: six digits count, fewer are scaled up.
        {"2026-12-15T10:20:30.25Z", instant + 250000},
        {"2026-12-15T10:20:30.5Z", instant + 500000},
        {"2026-12-15T10:20:30.000001Z", instant + 1},
        {"2026-12-15T10:20:30.123456789Z", instant + 123456},
        // Zones and offsets.
        {"15 Dec 2026 10:20:30 +0800", instant - 8 * kHour},
        {"15 Dec 2026 10:20:30 -0530", instant + 5 * kHour + 30 * 60 * kSecond},
        {"2026-12-15T10:20:30+08:00", instant - 8 * kHour},
        {"2026-12-15T10:20:30.5-01:00", instant + kHour + 500000},
        {"15 Dec 2026 10:20:30 +08", instant - 8 * kHour},
        {"15 Dec 2026 10:20:30 GMT+0100", instant - kHour},
        {"15 Dec 2026 10:20:30 PST", instant + 8 * kHour},
        {"15 Dec 2026 10:20:30 EDT", instant + 4 * kHour},
        {"15 Dec 2026 10:20:30 JST", instant - 9 * kHour},
        // AM and PM.
        {"15 Dec 2026 10:20 PM", Utc(2026, 12, 15, 22, 20)},
        {"15 Dec 2026 10:20 am", Utc(2026, 12, 15, 10, 20)},
        {"15 Dec 2026 12:05 AM", Utc(2026, 12, 15, 0, 5)},
        {"15 Dec 2026 12:05 PM", Utc(2026, 12, 15, 12, 5)},
        // Two-digit years, the epoch and days out of the month's range.
        {"1/1/69", Utc(2069, 1, 1)},
        {"1/1/70", Utc(1970, 1, 1)},
        {"1/1/00", Utc(2000, 1, 1)},
        {"1/1/99", Utc(1999, 1, 1)},
        {"1 Jan 0069", Utc(69, 1, 1)},
        {"1 Jan 1970 00:00:00 GMT", 0},
        {"31 Dec 1969 23:59:59 GMT", -kSecond},
        {"29 Feb 2024", Utc(2024, 2, 29)},
        {"30 Feb 2026", Utc(2026, 3, 2)},
    };
    for (const auto& c : cases) {
        PRTime result = 0;
        ASSERT_EQ(PR_SUCCESS, PR_ParseTimeString(c.text, PR_TRUE, &result)) << c.text;
        EXPECT_EQ(c.expected, result) << c.text;
    }
}

TEST(TimeStringParseTest, FailuresLeaveTheResultAlone) {
    const char* const texts[] = {
        nullptr,
        "",
        "   ",
        "hello world",
        "10:20:30",    // no date
        "Dec 2026",    // no day
        "15 Dec",      // no year
        "13/45/2026",  // no such month
        "2026-13-01",
        "15 Dec 2026 25:00",  // no such hour
        "15 Dec 2026 10:61",
        "15 Dec 2026 13:00 PM",
        "15 Dec 2026 10:20:30 +2400",  // no such offset
        "15 Dec 2026 7 8",             // numbers that fit nowhere
        "Dec Jan 15 2026",             // two months
        "15 Dec 2026 10:20 11:30",     // two times
        "15 Dec 40000",                // beyond the calendar's year field
        "15 Dec 1234567890",
    };
    for (const char* text : texts) {
        PRTime result = 42;
        EXPECT_EQ(PR_FAILURE, PR_ParseTimeString(text, PR_TRUE, &result))
            << (text ? text : "(null)");
        EXPECT_EQ(42, result);
    }
}

TEST(TimeStringParseTest, TextWithoutZoneIsLocalUnlessUtcIsAsked) {
    base::ScopedTimeZone zone("<+08>-8");
    PRTime result;
    ASSERT_EQ(PR_SUCCESS, PR_ParseTimeString("15 Dec 2026 10:20:30", PR_FALSE, &result));
    EXPECT_EQ(Utc(2026, 12, 15, 2, 20, 30), result);
    ASSERT_EQ(PR_SUCCESS, PR_ParseTimeString("15 Dec 2026 10:20:30", PR_TRUE, &result));
    EXPECT_EQ(Utc(2026, 12, 15, 10, 20, 30), result);
    ASSERT_EQ(PR_SUCCESS, PR_ParseTimeString("15 Dec 2026 10:20:30 GMT", PR_FALSE, &result));
    EXPECT_EQ(Utc(2026, 12, 15, 10, 20, 30), result);
    ASSERT_EQ(PR_SUCCESS, PR_ParseTimeString("15 Dec 1960 10:20:30", PR_FALSE, &result));
    EXPECT_EQ(Utc(1960, 12, 15, 2, 20, 30), result);
}

// From 1970 on the system decides daylight saving; before, the offset of 1970-01-02 is used.
TEST(TimeStringParseTest, LocalTimeFollowsDaylightSavingFrom1970On) {
    base::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    PRTime result;
    ASSERT_EQ(PR_SUCCESS, PR_ParseTimeString("15 Jul 2026 10:20:30", PR_FALSE, &result));
    EXPECT_EQ(Utc(2026, 7, 15, 14, 20, 30), result);
    ASSERT_EQ(PR_SUCCESS, PR_ParseTimeString("15 Dec 2026 10:20:30", PR_FALSE, &result));
    EXPECT_EQ(Utc(2026, 12, 15, 15, 20, 30), result);
    ASSERT_EQ(PR_SUCCESS, PR_ParseTimeString("15 Jul 1960 10:20:30", PR_FALSE, &result));
    EXPECT_EQ(Utc(1960, 7, 15, 15, 20, 30), result);
}

TEST(ExplodedTimeTest, ImplodeAppliesBothOffsets) {
    PRExplodedTime time = Exploded(2026, 11, 15, 10, 20, 30, 500000);
    EXPECT_EQ(Utc(2026, 12, 15, 10, 20, 30, 500000), PR_ImplodeTime(&time));
    time.tm_params.tp_gmt_offset = 3600;
    time.tm_params.tp_dst_offset = 3600;
    EXPECT_EQ(Utc(2026, 12, 15, 8, 20, 30, 500000), PR_ImplodeTime(&time));
}

TEST(ExplodedTimeTest, AroundTheEpoch) {
    PRExplodedTime time = Exploded(1969, 11, 31, 23, 59, 59, 999999);
    EXPECT_EQ(-1, PR_ImplodeTime(&time));
    time = Exploded(1969, 11, 31, 23, 59, 59, 0);
    EXPECT_EQ(-kSecond, PR_ImplodeTime(&time));
    time = Exploded(1970, 0, 1, 0, 0, 0, -1);
    PR_NormalizeTime(&time, PR_GMTParameters);
    EXPECT_EQ(1969, time.tm_year);
    EXPECT_EQ(11, time.tm_month);
    EXPECT_EQ(31, time.tm_mday);
    EXPECT_EQ(23, time.tm_hour);
    EXPECT_EQ(59, time.tm_min);
    EXPECT_EQ(59, time.tm_sec);
    EXPECT_EQ(999999, time.tm_usec);
    EXPECT_EQ(3, time.tm_wday);  // Wednesday
    EXPECT_EQ(364, time.tm_yday);
    EXPECT_EQ(-1, PR_ImplodeTime(&time));
}

TEST(ExplodedTimeTest, NormalizeTable) {
    const struct {
        PRExplodedTime in;
        int year, month0, day, hour, minute, second, wday, yday;
    } cases[] = {
        {Exploded(2026, 11, 15, 10, 20, 30, 0), 2026, 11, 15, 10, 20, 30, 2, 348},
        {Exploded(2026, 1, 31, 0, 0, 0, 0), 2026, 2, 3, 0, 0, 0, 2, 61},  // 31 February
        {Exploded(2024, 1, 29, 0, 0, 0, 0), 2024, 1, 29, 0, 0, 0, 4, 59},
        {Exploded(1900, 1, 29, 0, 0, 0, 0), 1900, 2, 1, 0, 0, 0, 4, 59},   // 1900 is no leap year
        {Exploded(2000, 1, 29, 0, 0, 0, 0), 2000, 1, 29, 0, 0, 0, 2, 59},  // 2000 is one
        {Exploded(2026, 12, 1, 0, 0, 0, 0), 2027, 0, 1, 0, 0, 0, 5, 0},
        {Exploded(2026, -1, 1, 0, 0, 0, 0), 2025, 11, 1, 0, 0, 0, 1, 334},
        {Exploded(2026, 2, 0, 0, 0, 0, 0), 2026, 1, 28, 0, 0, 0, 6, 58},
        {Exploded(2026, 0, 1, 24, 60, 60, 0), 2026, 0, 2, 1, 1, 0, 5, 1},
        {Exploded(2026, 0, 1, 0, 0, -1, 0), 2025, 11, 31, 23, 59, 59, 3, 364},
        {Exploded(2026, 0, 1, 0, 0, 0, 3000000), 2026, 0, 1, 0, 0, 3, 4, 0},
        {Exploded(2024, 0, 1, 0, 0, 366 * 86400, 0), 2025, 0, 1, 0, 0, 0, 3, 0},
    };
    for (const auto& c : cases) {
        PRExplodedTime time = c.in;
        PR_NormalizeTime(&time, PR_GMTParameters);
        const std::string label = std::to_string(c.in.tm_year) + "/" +
                                  std::to_string(c.in.tm_month) + "/" +
                                  std::to_string(c.in.tm_mday);
        EXPECT_EQ(c.year, time.tm_year) << label;
        EXPECT_EQ(c.month0, time.tm_month) << label;
        EXPECT_EQ(c.day, time.tm_mday) << label;
        EXPECT_EQ(c.hour, time.tm_hour) << label;
        EXPECT_EQ(c.minute, time.tm_min) << label;
        EXPECT_EQ(c.second, time.tm_sec) << label;
        EXPECT_EQ(c.wday, time.tm_wday) << label;
        EXPECT_EQ(c.yday, time.tm_yday) << label;
    }
}

PRTimeParameters TwoHoursEast(const PRExplodedTime*) {
    return {3600, 3600};
}

TEST(ExplodedTimeTest, NormalizeMovesBetweenZones) {
    PRExplodedTime time = Exploded(2026, 11, 15, 0, 30, 0, 0);
    time.tm_params.tp_gmt_offset = 3600;  // 00:30 one hour east is 23:30 the day before in UTC
    PR_NormalizeTime(&time, PR_GMTParameters);
    EXPECT_EQ(14, time.tm_mday);
    EXPECT_EQ(23, time.tm_hour);
    EXPECT_EQ(0, time.tm_params.tp_gmt_offset);

    PR_NormalizeTime(&time, TwoHoursEast);
    EXPECT_EQ(15, time.tm_mday);
    EXPECT_EQ(1, time.tm_hour);
    EXPECT_EQ(3600, time.tm_params.tp_gmt_offset);
    EXPECT_EQ(3600, time.tm_params.tp_dst_offset);
    EXPECT_EQ(Utc(2026, 12, 14, 23, 30), PR_ImplodeTime(&time));
}

// Normalising never changes the instant, however far the fields stray: the calendar arithmetic
// agrees with the C library's.
TEST(ExplodedTimeTest, NormalizeKeepsTheInstant) {
    std::mt19937 random(9);
    std::uniform_int_distribution<int> year(1600, 2400);
    std::uniform_int_distribution<int> wide(-100000000, 100000000);
    std::uniform_int_distribution<int> small(-1000, 1000);
    for (int i = 0; i < 20000; ++i) {
        PRExplodedTime time = Exploded(year(random), small(random), small(random), small(random),
                                       wide(random) / 10, wide(random), wide(random));
        time.tm_params.tp_gmt_offset = small(random) * 60;
        const PRTime before = PR_ImplodeTime(&time);
        PR_NormalizeTime(&time, PR_GMTParameters);
        ASSERT_EQ(before, PR_ImplodeTime(&time)) << i;
        ASSERT_TRUE(time.tm_usec >= 0 && time.tm_usec < 1000000);
        ASSERT_TRUE(time.tm_month >= 0 && time.tm_month < 12);
        struct tm check = {};
        const time_t seconds = static_cast<time_t>(FloorDivide(before, kSecond));
        gmtime_r(&seconds, &check);
        ASSERT_EQ(check.tm_mday, time.tm_mday);
        ASSERT_EQ(check.tm_wday, time.tm_wday);
        ASSERT_EQ(check.tm_yday, time.tm_yday);
    }
}

}  // namespace
