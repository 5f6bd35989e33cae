#include "protobuf-json/src/detail/google_protobuf_util.h"

#include <stdio.h>

namespace protobuf_json {

namespace {

constexpr int64_t kTimestampMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kTimestampMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
constexpr int64_t kDurationMaxSeconds = 315576000000;   // 10000 years of 365.25 days
constexpr int32_t kNanosPerSecond = 1000000000;
constexpr int32_t kNanosPerMillisecond = 1000000;
constexpr int32_t kNanosPerMicrosecond = 1000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int kNanosDigits = 9;

const int kDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct DateTime {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLeapYear(int year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

bool ValidateDateTime(const DateTime& time) {
    if (time.year < 1 || time.year > 9999 || time.month < 1 || time.month > 12 || time.day < 1 ||
        time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 ||
        time.second > 59) {
        return false;
    }
    const int days_in_month =
        time.month == 2 && IsLeapYear(time.year) ? 29 : kDaysInMonth[time.month];
    return time.day <= days_in_month;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (negative before).
// The year is shifted to start in March, so that the leap day ends a year; eras are the 400-year
// cycles of the calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(int64_t days, DateTime* time) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_from_march = (5 * day_of_year + 2) / 153;
    time->day = static_cast<int32_t>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    time->month =
        static_cast<int32_t>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    time->year = static_cast<int32_t>(year_of_era + era * 400 + (time->month <= 2 ? 1 : 0));
}

bool DateTimeToSeconds(const DateTime& time, int64_t* seconds) {
    if (!ValidateDateTime(time)) {
        return false;
    }
    *seconds = DaysFromCivil(time.year, time.month, time.day) * kSecondsPerDay + time.hour * 3600 +
               time.minute * 60 + time.second;
    return true;
}

// For seconds within kTimestampMinSeconds..kTimestampMaxSeconds.
void SecondsToDateTime(int64_t seconds, DateTime* time) {
    int64_t days = seconds / kSecondsPerDay;
    int64_t second_of_day = seconds % kSecondsPerDay;
    if (second_of_day < 0) {
        second_of_day += kSecondsPerDay;
        --days;
    }
    CivilFromDays(days, time);
    time->hour = static_cast<int32_t>(second_of_day / 3600);
    time->minute = static_cast<int32_t>(second_of_day % 3600 / 60);
    time->second = static_cast<int32_t>(second_of_day % 60);
}

// The fraction digits for 0 < nanos < 1e9: 3, 6 or 9 of them, the fewest that are exact.
std::string FormatNanos(int32_t nanos) {
    char buffer[16];
    if (nanos % kNanosPerMillisecond == 0) {
        snprintf(buffer, sizeof(buffer), "%03d", nanos / kNanosPerMillisecond);
    } else if (nanos % kNanosPerMicrosecond == 0) {
        snprintf(buffer, sizeof(buffer), "%06d", nanos / kNanosPerMicrosecond);
    } else {
        snprintf(buffer, sizeof(buffer), "%09d", nanos);
    }
    return buffer;
}

// Reads one digit and every digit after it; the first nine make the nanoseconds, right-padded
// with zeros. Returns the position after the digits, or null when data does not start with one.
const char* ParseNanos(const char* data, const char* end, int32_t* nanos) {
    if (data == end || !IsDigit(*data)) {
        return nullptr;
    }
    int32_t value = 0;
    int digits = 0;
    for (; data != end && IsDigit(*data); ++data) {
        if (digits < kNanosDigits) {
            value = value * 10 + (*data - '0');
            ++digits;
        }
    }
    for (; digits < kNanosDigits; ++digits) {
        value *= 10;
    }
    *nanos = value;
    return data;
}

// Reads 1 to width digits and checks the value against min_value..max_value. Returns the position
// after the digits, or null.
const char* ParseInt(const char* data, const char* end, int width, int min_value, int max_value,
                     int* result) {
    if (data == end || !IsDigit(*data)) {
        return nullptr;
    }
    int value = 0;
    for (int i = 0; i < width && data != end && IsDigit(*data); ++i, ++data) {
        value = value * 10 + (*data - '0');
    }
    if (value < min_value || value > max_value) {
        return nullptr;
    }
    *result = value;
    return data;
}

const char* Expect(const char* data, const char* end, char c) {
    return data != nullptr && data != end && *data == c ? data + 1 : nullptr;
}

// "hh:mm" as seconds.
const char* ParseTimezoneOffset(const char* data, const char* end, int64_t* offset) {
    int hours = 0;
    int minutes = 0;
    data = ParseInt(data, end, 2, 0, 23, &hours);
    data = Expect(data, end, ':');
    if (data == nullptr) {
        return nullptr;
    }
    data = ParseInt(data, end, 2, 0, 59, &minutes);
    *offset = (hours * 60 + minutes) * 60;
    return data;
}

}  // namespace

std::string DurationToString(int64_t seconds, int32_t nanos) {
    if (seconds < -kDurationMaxSeconds || seconds > kDurationMaxSeconds ||
        nanos <= -kNanosPerSecond || nanos >= kNanosPerSecond || (seconds < 0 && nanos > 0) ||
        (seconds > 0 && nanos < 0)) {
        return std::string();
    }
    const bool is_negative = seconds < 0 || (seconds == 0 && nanos < 0);
    if (is_negative) {
        seconds = -seconds;
        nanos = -nanos;
    }
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%s%ld", is_negative ? "-" : "", static_cast<long>(seconds));
    std::string text(buffer);
    if (nanos != 0) {
        text.push_back('.');
        text.append(FormatNanos(nanos));
    }
    text.push_back('s');
    return text;
}

std::string TimestampToString(int64_t seconds, int32_t nanos) {
    if (seconds < kTimestampMinSeconds || seconds > kTimestampMaxSeconds || nanos < 0 ||
        nanos >= kNanosPerSecond) {
        return std::string();
    }
    DateTime time;
    SecondsToDateTime(seconds, &time);
    char buffer[80];
    snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d", time.year, time.month,
             time.day, time.hour, time.minute, time.second);
    std::string text(buffer);
    if (nanos != 0) {
        text.push_back('.');
        text.append(FormatNanos(nanos));
    }
    text.push_back('Z');
    return text;
}

bool StringToDuration(const std::string& input, int64_t& seconds, int32_t& nanos) {
    const char* data = input.data();
    const char* end = data + input.size();
    if (data == end || end[-1] != 's') {
        return false;
    }
    --end;
    const bool is_negative = *data == '-';
    if (is_negative) {
        ++data;
    }
    if (data == end || !IsDigit(*data)) {
        return false;
    }
    int64_t magnitude = 0;
    for (; data != end && IsDigit(*data); ++data) {
        magnitude = magnitude * 10 + (*data - '0');
        if (magnitude > kDurationMaxSeconds) {
            return false;
        }
    }
    int32_t fraction = 0;
    if (data != end && *data == '.') {
        data = ParseNanos(data + 1, end, &fraction);
        if (data == nullptr) {
            return false;
        }
    }
    if (data != end) {
        return false;
    }
    seconds = is_negative ? -magnitude : magnitude;
    nanos = is_negative ? -fraction : fraction;
    return true;
}

bool StringToTimestamp(const std::string& input, int64_t& seconds, int32_t& nanos) {
    const char* data = input.data();
    const char* end = data + input.size();
    DateTime time;
    data = ParseInt(data, end, 4, 1, 9999, &time.year);
    data = Expect(data, end, '-');
    if (data != nullptr) {
        data = ParseInt(data, end, 2, 1, 12, &time.month);
    }
    data = Expect(data, end, '-');
    if (data != nullptr) {
        data = ParseInt(data, end, 2, 1, 31, &time.day);
    }
    data = Expect(data, end, 'T');
    if (data != nullptr) {
        data = ParseInt(data, end, 2, 0, 23, &time.hour);
    }
    data = Expect(data, end, ':');
    if (data != nullptr) {
        data = ParseInt(data, end, 2, 0, 59, &time.minute);
    }
    data = Expect(data, end, ':');
    if (data != nullptr) {
        data = ParseInt(data, end, 2, 0, 59, &time.second);
    }
    if (data == nullptr || !DateTimeToSeconds(time, &seconds)) {
        return false;
    }
    nanos = 0;
    if (data != end && *data == '.') {
        data = ParseNanos(data + 1, end, &nanos);
        if (data == nullptr) {
            return false;
        }
    }
    if (data == end) {
        return false;
    }
    const char zone = *data++;
    if (zone == '+' || zone == '-') {
        int64_t offset = 0;
        data = ParseTimezoneOffset(data, end, &offset);
        if (data == nullptr) {
            return false;
        }
        seconds += zone == '+' ? -offset : offset;
    } else if (zone != 'Z') {
        return false;
    }
    return data == end;
}

}  // namespace protobuf_json
