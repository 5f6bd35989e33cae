// Clocks and date texts of the object-storage SDK. Reentrant. Date texts always use the English
// day and month names, whatever locale the process runs in.

#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

namespace zelno {
namespace zobs {
namespace cppsdk {

class TimeUtil {
public:
    static const char* const UTC_FORMAT;  // "%Y-%m-%dT%H:%M:%SZ"
    static const int UTC_FORMAT_LENGTH = 20;
    static const char* const GMT_FORMAT;  // "%a, %d %b %Y %H:%M:%S GMT"

    // Seconds, milliseconds and microseconds since the epoch, from the wall clock.
    static time_t now();
    static int64_t now_ms();
    static int64_t now_us();
    // Now, broken down in UTC.
    static struct tm now_tm();

    // seconds in local time through strftime(); empty when the result exceeds 127 bytes.
    static std::string format(const std::string& format, long seconds);

    // The time (or now) in UTC_FORMAT or GMT_FORMAT, in UTC.
    static std::string timestamp_to_utctime(long seconds);
    static std::string now_utctime();
    static std::string timestamp_to_gmttime(long seconds);
    static std::string now_gmttime();

    // Seconds since the epoch of a UTC_FORMAT text (the match must end after exactly 20
    // characters; later characters are not looked at), or of a GMT_FORMAT text; -1 when the
    // text does not match.
    static time_t utctime_to_timestamp(const std::string& text);
    static time_t gmttime_to_timestamp(const std::string& text);
};

class DateUtil {
public:
    // "%a, %d %b %Y %H:%M:%S GMT" and "%Y-%m-%dT%H:%M:%SZ", in UTC.
    static std::string format_rfc822_date(long seconds);
    static std::string format_iso8601_date(long seconds);
    // Seconds since the epoch of such a text, read as UTC. The fields read before the match
    // stopped count (so a fraction of a second is ignored); fields never reached are zero.
    static time_t parse_rfc822_date(const std::string& text);
    static time_t parse_iso8601_date(const std::string& text);
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
