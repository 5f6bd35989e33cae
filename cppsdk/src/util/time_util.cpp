#include "cppsdk/include/zcesdk/util/time_util.h"

#include <locale.h>
#include <string.h>
#include <sys/time.h>

namespace zelno {
namespace zobs {
namespace cppsdk {

const char* const TimeUtil::UTC_FORMAT = "%Y-%m-%dT%H:%M:%SZ";
const char* const TimeUtil::GMT_FORMAT = "%a, %d %b %Y %H:%M:%S GMT";

namespace {

const char* const kRfc822Format = "%a, %d %b %Y %H:%M:%S %Z";

// The "C" locale, so that day and month names stay English in a process that set another one.
locale_t c_locale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

std::string format_utc(const char* format, long seconds) {
    time_t time = static_cast<time_t>(seconds);
    struct tm broken_down;
    gmtime_r(&time, &broken_down);
    char buffer[128];
    size_t length = strftime_l(buffer, sizeof(buffer), format, &broken_down, c_locale());
    return std::string(buffer, length);
}

// strptime() in the "C" locale; the end of the match or null, with *broken_down zeroed first.
const char* parse_utc(const std::string& text, const char* format, struct tm* broken_down) {
    memset(broken_down, 0, sizeof(*broken_down));
    return strptime_l(text.c_str(), format, broken_down, c_locale());
}

}  // namespace

time_t TimeUtil::now() { return time(nullptr); }

int64_t TimeUtil::now_ms() { return now_us() / 1000; }

int64_t TimeUtil::now_us() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

struct tm TimeUtil::now_tm() {
    time_t seconds = now();
    struct tm broken_down;
    gmtime_r(&seconds, &broken_down);
    return broken_down;
}

std::string TimeUtil::format(const std::string& format, long seconds) {
    time_t time = static_cast<time_t>(seconds);
    struct tm broken_down;
    localtime_r(&time, &broken_down);
    char buffer[128];
    size_t length = strftime(buffer, sizeof(buffer), format.c_str(), &broken_down);
    return std::string(buffer, length);
}

std::string TimeUtil::timestamp_to_utctime(long seconds) { return format_utc(UTC_FORMAT, seconds); }

std::string TimeUtil::now_utctime() { return timestamp_to_utctime(now()); }

std::string TimeUtil::timestamp_to_gmttime(long seconds) { return format_utc(GMT_FORMAT, seconds); }

std::string TimeUtil::now_gmttime() { return timestamp_to_gmttime(now()); }

time_t TimeUtil::utctime_to_timestamp(const std::string& text) {
    struct tm broken_down;
    const char* end = parse_utc(text, UTC_FORMAT, &broken_down);
    if (end == nullptr || end - text.c_str() != UTC_FORMAT_LENGTH) {
        return -1;
    }
    return timegm(&broken_down);
}

time_t TimeUtil::gmttime_to_timestamp(const std::string& text) {
    struct tm broken_down;
    if (parse_utc(text, GMT_FORMAT, &broken_down) == nullptr) {
        return -1;
    }
    return timegm(&broken_down);
}

std::string DateUtil::format_rfc822_date(long seconds) { return format_utc(kRfc822Format, seconds); }

std::string DateUtil::format_iso8601_date(long seconds) {
    return format_utc(TimeUtil::UTC_FORMAT, seconds);
}

time_t DateUtil::parse_rfc822_date(const std::string& text) {
    struct tm broken_down;
    parse_utc(text, kRfc822Format, &broken_down);
    return timegm(&broken_down);
}

time_t DateUtil::parse_iso8601_date(const std::string& text) {
    struct tm broken_down;
    parse_utc(text, TimeUtil::UTC_FORMAT, &broken_down);
    return timegm(&broken_down);
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
