// Unix times as local-time text.

#include "common/time_text.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "base/test/scoped_time_zone.h"

namespace tovrafs {
namespace {

TEST(UnixTimeToStringTest, ZeroIsTheZeroText) {
    EXPECT_EQ("0000-00-00 00:00:00", unix_time_to_string(0, ' '));
    EXPECT_EQ("0000-00-00T00:00:00", unix_time_to_string(0, 'T'));
}

TEST(UnixTimeToStringTest, LocalTimeWithLeadingZeros) {
    base::ScopedTimeZone utc("UTC0");
    EXPECT_EQ("2024-03-05 14:07:09", unix_time_to_string(1709647629, ' '));
    EXPECT_EQ("1970-01-01_00:00:01", unix_time_to_string(1, '_'));
    EXPECT_EQ("2024-03-05%14:07:09", unix_time_to_string(1709647629, '%'));
}

TEST(UnixTimeToStringTest, FollowsTheTimeZone) {
    base::ScopedTimeZone shanghai("CST-8");
    EXPECT_EQ("2024-03-05 22:07:09", unix_time_to_string(1709647629, ' '));
}

}  // namespace
}  // namespace tovrafs
