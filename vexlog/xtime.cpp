#include "vexlog/xtime.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace vexspace {
namespace {

std::atomic<bool> g_nolock_localtime{false};
long g_timezone_seconds = 0;  // seconds west of UTC
int g_daylight = 0;

bool IsLeap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Breaks seconds since the epoch (already shifted to local time) down by the Gregorian rules.
void BreakDown(long long seconds, struct tm* tm) {
    static const int kDaysBefore[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                           {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    tm->tm_hour = static_cast<int>(rest / 3600);
    tm->tm_min = static_cast<int>(rest % 3600 / 60);
    tm->tm_sec = static_cast<int>(rest % 60);
    tm->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    long year = 1970;
    for (;;) {
        long length = IsLeap(year) ? 366 : 365;
        if (days < 0) {
            --year;
            days += IsLeap(year) ? 366 : 365;
        } else if (days >= length) {
            days -= length;
            ++year;
        } else {
            break;
        }
    }
    int leap = IsLeap(year) ? 1 : 0;
    int month = 0;
    while (days >= kDaysBefore[leap][month + 1]) ++month;
    tm->tm_year = static_cast<int>(year - 1900);
    tm->tm_yday = static_cast<int>(days);
    tm->tm_mon = month;
    tm->tm_mday = static_cast<int>(days - kDaysBefore[leap][month] + 1);
    tm->tm_isdst = g_daylight;
}

// W1 and W2: weights of the signature, fixed for the life of the process.
struct SignatureWeights {
    uint32_t w1[256];
    uint32_t w2[256];
    SignatureWeights() {
        static const uint32_t kW1Start[] = {256, 65536, 3, 768, 196608, 9, 2304, 589824, 27, 6912};
        static const uint32_t kW2Start[] = {15824477, 7761153, 7145686, 580925, 14499208, 4036269};
        uint32_t state = 2166136261u;
        for (int i = 0; i < 256; ++i) {
            state = state * 16777619u + 1013904223u;
            w1[i] = i < 10 ? kW1Start[i] : (state >> 8) | 1;
            state = state * 16777619u + 1013904223u;
            w2[i] = i < 6 ? kW2Start[i] : (state >> 8) | 1;
        }
    }
};
const SignatureWeights g_weights;

}  // namespace

struct tm* vexlog_localtime(const time_t* t, struct tm* result) {
    if (!g_nolock_localtime.load(std::memory_order_acquire)) return localtime_r(t, result);
    BreakDown(static_cast<long long>(*t) + g_daylight * 3600 - g_timezone_seconds, result);
    return result;
}

void vexlog_enable_nolock_localtime() {
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    g_daylight = local.tm_isdst > 0 ? 1 : 0;
    g_timezone_seconds = timezone;
    g_nolock_localtime.store(true, std::memory_order_release);
}

int xfmtime(char* buf, int size, const struct timeval& tv) {
    struct tm tm;
    time_t seconds = tv.tv_sec;
    vexlog_localtime(&seconds, &tm);
    return snprintf(buf, size, "%02d-%02d %02d:%02d:%02d:%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                    tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

int xfmtime(char* buf, int size, time_t seconds) {
    struct tm tm;
    vexlog_localtime(&seconds, &tm);
    return snprintf(buf, size, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                    tm.tm_sec);
}

int xstrcpy(char* dest, int size, const char* src, int len) {
    if (size <= 0) return 0;
    int n = len < size - 1 ? len : size - 1;
    if (n < 0) n = 0;
    memcpy(dest, src, n);
    dest[n] = '\0';
    return n;
}

int xstrcpy(char* dest, int size, const char* src) {
    return xstrcpy(dest, size, src, static_cast<int>(strnlen(src, size > 0 ? size : 0)));
}

void x_creat_sign_f64(const char* text, int len, uint32_t* sign1, uint32_t* sign2) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    *sign1 = 0;
    *sign2 = 0;
    if (len <= 4) {
        for (int i = 0; i < len; ++i) *sign1 |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    } else if (len <= 8) {
        for (int i = 0; i < 4; ++i) *sign1 |= static_cast<uint32_t>(bytes[i]) << (8 * i);
        for (int i = 4; i < len; ++i) *sign2 |= static_cast<uint32_t>(bytes[i]) << (8 * (i - 4));
    } else {
        for (int i = 0; bytes[i] != '\0'; ++i) {
            *sign1 += bytes[i] * g_weights.w1[i % 256];
            *sign2 += bytes[i] * g_weights.w2[i % 256];
        }
    }
}

}  // namespace vexspace
