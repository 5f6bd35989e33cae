#include "base/third_party/prtime/prtime.h"

#include <errno.h>
#include <string.h>
#include <time.h>

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int64_t kSecondsPerDay = 86400;

// Division rounding towards negative infinity, so that negative fields borrow.
int64_t FloorDivide(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDivide(year, 400);
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
    days += 719468;
    const int64_t era = FloorDivide(days, 146097);
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;  // March = 0
    *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

int64_t FloorModulo(int64_t value, int64_t divisor) {
    return value - FloorDivide(value, divisor) * divisor;
}

// Carries every field into range after adding extra_seconds, without touching the zone offsets.
void NormalizeFields(PRExplodedTime* time, int64_t extra_seconds) {
    const int64_t seconds =
        time->tm_sec + extra_seconds + FloorDivide(time->tm_usec, kMicrosecondsPerSecond);
    const int64_t minutes = time->tm_min + FloorDivide(seconds, 60);
    const int64_t hours = time->tm_hour + FloorDivide(minutes, 60);
    const int64_t extra_days = FloorDivide(hours, 24);
    time->tm_usec = static_cast<PRInt32>(FloorModulo(time->tm_usec, kMicrosecondsPerSecond));
    time->tm_sec = static_cast<PRInt32>(FloorModulo(seconds, 60));
    time->tm_min = static_cast<PRInt32>(FloorModulo(minutes, 60));
    time->tm_hour = static_cast<PRInt32>(FloorModulo(hours, 24));

    const int64_t year = time->tm_year + FloorDivide(time->tm_month, 12);
    const int month = static_cast<int>(FloorModulo(time->tm_month, 12));
    const int64_t days = DaysFromCivil(year, month + 1, 1) + (time->tm_mday - 1) + extra_days;

    int64_t new_year;
    int new_month;
    int new_day;
    CivilFromDays(days, &new_year, &new_month, &new_day);
    time->tm_year = static_cast<PRInt16>(new_year);
    time->tm_month = new_month - 1;
    time->tm_mday = new_day;
    time->tm_yday = static_cast<PRInt16>(days - DaysFromCivil(new_year, 1, 1));
    time->tm_wday = static_cast<PRInt8>(FloorModulo(days + 4, 7));  // 1970-01-01 was a Thursday
}

// ---- Parsing ----

struct ZoneName {
    const char* name;
    int minutes_east;
};

const ZoneName kZoneNames[] = {
    {"gmt", 0},    {"ut", 0},     {"utc", 0},    {"z", 0},      {"est", -300},
    {"edt", -240}, {"cst", -360}, {"cdt", -300}, {"mst", -420}, {"mdt", -360},
    {"pst", -480}, {"pdt", -420}, {"ast", -240}, {"nst", -210}, {"cet", 60},
    {"met", 60},   {"bst", 60},   {"eet", 120},  {"jst", 540},
};

const char* const kMonthNames[12] = {"january",   "february", "march",    "april",
                                     "may",       "june",     "july",     "august",
                                     "september", "october",  "november", "december"};
const char* const kWeekdayNames[7] = {"sunday",   "monday", "tuesday", "wednesday",
                                      "thursday", "friday", "saturday"};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when word (lower case, length >= 3) starts name.
bool IsAbbreviationOf(const char* word, size_t length, const char* name) {
    return length >= 3 && length <= strlen(name) && memcmp(word, name, length) == 0;
}

class TimeStringParser {
public:
    explicit TimeStringParser(const char* text) : _position(text) {}

    // False when the text holds something contradictory or out of range.
    bool Parse() {
        while (*_position != '\0') {
            const char c = *_position;
            bool is_valid = true;
            if (IsLetter(c)) {
                is_valid = ReadWord();
            } else if (IsDigit(c)) {
                is_valid = ReadNumber();
            } else if ((c == '+' || c == '-') && IsDigit(_position[1]) && _hour >= 0) {
                is_valid = ReadOffset();
            } else {
                ++_position;  // separators: blanks, commas, parentheses, stray punctuation
            }
            if (!is_valid) {
                return false;
            }
        }
        return Finish();
    }

    bool has_zone() const { return _has_zone; }
    int zone_minutes_east() const { return _zone_minutes_east; }
    const PRExplodedTime& fields() const { return _fields; }

private:
    bool ReadWord() {
        char word[16];
        size_t length = 0;
        while (IsLetter(*_position)) {
            if (length < sizeof(word)) {
                word[length] = static_cast<char>(*_position | 0x20);
            }
            ++length;
            ++_position;
        }
        if (length > sizeof(word)) {
            return true;  // no name is this long
        }
        if (length == 2 && (memcmp(word, "am", 2) == 0 || memcmp(word, "pm", 2) == 0)) {
            _meridiem = word[0];
            return true;
        }
        for (int i = 0; i < 12; ++i) {
            if (IsAbbreviationOf(word, length, kMonthNames[i])) {
                if (_month >= 0) {
                    return false;
                }
                _month = i;
                return true;
            }
        }
        for (const char* name : kWeekdayNames) {
            if (IsAbbreviationOf(word, length, name)) {
                return true;  // the date decides the weekday
            }
        }
        for (const ZoneName& zone : kZoneNames) {
            if (strlen(zone.name) == length && memcmp(word, zone.name, length) == 0) {
                _has_zone = true;
                _zone_minutes_east = zone.minutes_east;
                return true;
            }
        }
        return true;  // an unknown word, such as the 'T' of ISO 8601
    }

    // Reads a run of digits; false when it is too long to mean anything here.
    bool ReadDigits(int* value, int* digit_count) {
        *value = 0;
        *digit_count = 0;
        while (IsDigit(*_position)) {
            if (*digit_count == 9) {
                return false;
            }
            *value = *value * 10 + (*_position - '0');
            ++*digit_count;
            ++_position;
        }
        return true;
    }

    bool ReadNumber() {
        int value;
        int digit_count;
        if (!ReadDigits(&value, &digit_count)) {
            return false;
        }
        const char next = *_position;
        if (next == ':' && IsDigit(_position[1])) {
            return ReadTime(value);
        }
        if ((next == '/' || next == '-') && IsDigit(_position[1])) {
            return ReadNumericDate(value, digit_count, next);
        }
        return AssignBareNumber(value, digit_count);
    }

    // hh:mm[:ss[.fraction]], with the hour already read and the position at the first ':'.
    bool ReadTime(int hour) {
        if (_hour >= 0) {
            return false;
        }
        int minute;
        int second = 0;
        int digit_count;
        ++_position;
        if (!ReadDigits(&minute, &digit_count) || digit_count > 2) {
            return false;
        }
        if (*_position == ':' && IsDigit(_position[1])) {
            ++_position;
            if (!ReadDigits(&second, &digit_count) || digit_count > 2) {
                return false;
            }
            if (*_position == '.' && IsDigit(_position[1])) {
                ++_position;
                int microseconds = 0;
                int scale = 100000;
                for (; IsDigit(*_position); ++_position) {
                    microseconds += (*_position - '0') * scale;
                    scale /= 10;
                }
                _fields.tm_usec = microseconds;
            }
        }
        if (hour > 23 || minute > 59 || second > 60) {
            return false;
        }
        _hour = hour;
        _fields.tm_min = minute;
        _fields.tm_sec = second;
        return true;
    }

    // first/second[/third] or first-second[-third], position at the first separator.
    bool ReadNumericDate(int first, int first_digits, char separator) {
        int second;
        int third = -1;
        int third_digits = 0;
        int digit_count;
        ++_position;
        if (!ReadDigits(&second, &digit_count)) {
            return false;
        }
        if (*_position == separator && IsDigit(_position[1])) {
            ++_position;
            if (!ReadDigits(&third, &third_digits)) {
                return false;
            }
        }
        if (_month >= 0 || _day >= 0) {
            return false;
        }
        if (first_digits >= 3 || first > 31) {
            // year/month/day
            if (third < 0 || _year >= 0) {
                return false;
            }
            _year = first;
            _year_digits = first_digits;
            return SetMonthAndDay(second, third);
        }
        // month/day[/year]
        if (third >= 0) {
            if (_year >= 0) {
                return false;
            }
            _year = third;
            _year_digits = third_digits;
        }
        return SetMonthAndDay(first, second);
    }

    bool SetMonthAndDay(int month, int day) {
        if (month < 1 || month > 12 || day < 1 || day > 31) {
            return false;
        }
        _month = month - 1;
        _day = day;
        return true;
    }

    // A lone number is a day while none is known and it could be one, else a year.
    bool AssignBareNumber(int value, int digit_count) {
        if (digit_count < 3 && value >= 1 && value <= 31 && _day < 0) {
            _day = value;
            return true;
        }
        if (_year >= 0) {
            return false;
        }
        _year = value;
        _year_digits = digit_count;
        return true;
    }

    // +hhmm, +hh:mm or +hh after a time.
    bool ReadOffset() {
        const int sign = *_position == '-' ? -1 : 1;
        ++_position;
        int value;
        int digit_count;
        if (!ReadDigits(&value, &digit_count) || digit_count > 4) {
            return false;
        }
        int hours = value;
        int minutes = 0;
        if (digit_count <= 2 && *_position == ':' && IsDigit(_position[1])) {
            ++_position;
            if (!ReadDigits(&minutes, &digit_count) || digit_count != 2) {
                return false;
            }
        } else if (digit_count > 2) {
            hours = value / 100;
            minutes = value % 100;
        }
        if (hours > 23 || minutes > 59) {
            return false;
        }
        _has_zone = true;
        _zone_minutes_east = sign * (hours * 60 + minutes);
        return true;
    }

    bool Finish() {
        if (_year < 0 || _month < 0 || _day < 0) {
            return false;
        }
        int year = _year;
        if (_year_digits <= 2) {
            year += year < 70 ? 2000 : 1900;
        }
        if (year > 32767) {
            return false;
        }
        int hour = _hour >= 0 ? _hour : 0;
        if (_meridiem != 0 && _hour >= 0) {
            if (hour > 12 || hour == 0) {
                return false;
            }
            if (hour == 12) {
                hour = 0;
            }
            if (_meridiem == 'p') {
                hour += 12;
            }
        }
        _fields.tm_hour = hour;
        _fields.tm_mday = _day;
        _fields.tm_month = _month;
        _fields.tm_year = static_cast<PRInt16>(year);
        return true;
    }

    const char* _position;
    PRExplodedTime _fields = {};
    int _year = -1;
    int _year_digits = 0;
    int _month = -1;
    int _day = -1;
    int _hour = -1;
    char _meridiem = 0;  // 'a' or 'p' once seen
    bool _has_zone = false;
    int _zone_minutes_east = 0;
};

struct tm ToTm(const PRExplodedTime& time) {
    struct tm result = {};
    result.tm_sec = time.tm_sec;
    result.tm_min = time.tm_min;
    result.tm_hour = time.tm_hour;
    result.tm_mday = time.tm_mday;
    result.tm_mon = time.tm_month;
    result.tm_year = time.tm_year - 1900;
    return result;
}

// Seconds east of UTC of the local zone for fields read as local time, or false when the
// system cannot place them.
bool LocalOffset(const PRExplodedTime& fields, int32_t* seconds_east) {
    if (fields.tm_year > 1969) {
        struct tm local = ToTm(fields);
        local.tm_isdst = -1;
        errno = 0;
        const time_t instant = mktime(&local);
        if (instant == -1 && errno == EOVERFLOW) {
            return false;
        }
        struct tm as_utc = ToTm(fields);
        *seconds_east = static_cast<int32_t>(timegm(&as_utc) - instant);
        return true;
    }
    // Before the epoch the zone rules of the system are unreliable: use the offset of one day
    // after the epoch.
    const time_t one_day = kSecondsPerDay;
    struct tm local;
    if (localtime_r(&one_day, &local) == nullptr) {
        return false;
    }
    *seconds_east = static_cast<int32_t>(timegm(&local) - one_day);
    return true;
}

}  // namespace

PRTime PR_ImplodeTime(const PRExplodedTime* exploded) {
    struct tm fields = ToTm(*exploded);
    const time_t seconds = timegm(&fields);
    if (seconds == -1 && !(fields.tm_year == 69 && fields.tm_mon == 11 && fields.tm_mday == 31 &&
                           fields.tm_hour == 23 && fields.tm_min == 59 && fields.tm_sec == 59)) {
        return (exploded->tm_year >= 1970 ? INT32_MAX : INT32_MIN) * kMicrosecondsPerSecond;
    }
    const int64_t offset =
        static_cast<int64_t>(exploded->tm_params.tp_gmt_offset) + exploded->tm_params.tp_dst_offset;
    return (static_cast<int64_t>(seconds) - offset) * kMicrosecondsPerSecond + exploded->tm_usec;
}

void PR_NormalizeTime(PRExplodedTime* time, PRTimeParamFn params) {
    const int64_t offset =
        static_cast<int64_t>(time->tm_params.tp_gmt_offset) + time->tm_params.tp_dst_offset;
    time->tm_params.tp_gmt_offset = 0;
    time->tm_params.tp_dst_offset = 0;
    NormalizeFields(time, -offset);

    time->tm_params = params(time);
    NormalizeFields(
        time, static_cast<int64_t>(time->tm_params.tp_gmt_offset) + time->tm_params.tp_dst_offset);
}

PRTimeParameters PR_GMTParameters(const PRExplodedTime* gmt) {
    PRTimeParameters parameters = {0, 0};
    return parameters;
}

PRStatus PR_ParseTimeString(const char* string, PRBool default_to_gmt, PRTime* result) {
    if (string == nullptr || *string == '\0' || result == nullptr) {
        return PR_FAILURE;
    }
    TimeStringParser parser(string);
    if (!parser.Parse()) {
        return PR_FAILURE;
    }
    PRExplodedTime time = parser.fields();
    if (parser.has_zone()) {
        time.tm_params.tp_gmt_offset = parser.zone_minutes_east() * 60;
    } else if (!default_to_gmt && !LocalOffset(time, &time.tm_params.tp_gmt_offset)) {
        return PR_FAILURE;
    }
    PR_NormalizeTime(&time, PR_GMTParameters);
    *result = PR_ImplodeTime(&time);
    return PR_SUCCESS;
}
