// Unix times as local-time text.

#include "common/time_text.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

// Switches the process to a time zone for the life of a scope.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        const char* old = getenv("TZ");
        _had_zone = old != nullptr;
        if (_had_zone) {
            _saved = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (_had_zone) {
            setenv("TZ", _saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool _had_zone;
    std::string _saved;
};

TEST(UnixTimeToStringTest, ZeroIsTheZeroText) {
    EXPECT_EQ("0000-00-00 00:00:00", unix_time_to_string(0, ' '));
    EXPECT_EQ("0000-00-00T00:00:00", unix_time_to_string(0, 'T'));
}

TEST(UnixTimeToStringTest, LocalTimeWithLeadingZeros) {
    TimeZone utc("UTC0");
    EXPECT_EQ("2024-03-05 14:07:09", unix_time_to_string(1709647629, ' '));
    EXPECT_EQ("1970-01-01_00:00:01", unix_time_to_string(1, '_'));
    EXPECT_EQ("2024-03-05%14:07:09", unix_time_to_string(1709647629, '%'));
}

TEST(UnixTimeToStringTest, FollowsTheTimeZone) {
    TimeZone shanghai("CST-8");
    EXPECT_EQ("2024-03-05 22:07:09", unix_time_to_string(1709647629, ' '));
}

}  // namespace
}  // namespace tovrafs
