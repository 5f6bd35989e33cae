#include "vexlog/appender/rotation.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "vexlog/diagnostic.h"
#include "vexlog/vex_device.h"

namespace vexspace {

const char kDefaultBackupSuffixFormat[] = "%Y%m%d%H%M%S";

long xtimezoneoffset() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    static long offset = 0;
    pthread_once(&once, [] {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        offset = local.tm_gmtoff;
    });
    return offset;
}

namespace {

time_t SystemClock() { return time(nullptr); }

std::atomic<RotationClock> g_rotation_clock{SystemClock};

}  // namespace

time_t xlocalnow() { return g_rotation_clock.load(std::memory_order_acquire)() + xtimezoneoffset(); }

void set_rotation_clock(RotationClock clock) {
    g_rotation_clock.store(clock != nullptr ? clock : SystemClock, std::memory_order_release);
}

time_t xroundtime(const vex_device_t* dev, time_t now) {
    if (now == 0) now = xlocalnow();
    if (dev->cronocut == 0 || dev->cuttime <= 0) return now;
    time_t step = static_cast<time_t>(dev->cuttime) * 60;
    return now - now % step;
}

int save_backup(const char* file, char* dest, int siz, const char* fmt, time_t bck_t, int recur) {
    if (bck_t <= 0) bck_t = xlocalnow();
    struct tm broken_down;
    gmtime_r(&bck_t, &broken_down);
    const char* format = fmt == nullptr || fmt[0] == '\0' ? kDefaultBackupSuffixFormat : fmt;
    char suffix[512];
    size_t suffix_len = strftime(suffix, sizeof(suffix), format, &broken_down);
    int n = suffix_len == 0 ? -1 : snprintf(dest, siz, "%s.%s", file, suffix);
    bool renamed = false;
    if (n > 0 && n < siz) {
        struct stat st;
        bool fits = true;
        for (int i = 1; stat(dest, &st) == 0; ++i) {
            if (snprintf(dest + n, siz - n, ".%d", i) >= siz - n) {
                fits = false;
                break;
            }
        }
        renamed = fits && rename(file, dest) == 0;
    }
    if (renamed) return 0;
    VEXLOG_DIAGNOSTIC("Unable to rename file [%s] to [%s]\n", file, n > 0 && n < siz ? dest : "");
    if (recur) {
        VEXLOG_DIAGNOSTIC("Try to rename [%s] to default format.\n", file);
        return save_backup(file, dest, siz, kDefaultBackupSuffixFormat, bck_t, 0);
    }
    VEXLOG_DIAGNOSTIC("Faint! Vexlog rename error, and I can do nothing more (-__-)!...\n");
    if (siz > 0) dest[0] = '\0';
    return -1;
}

}  // namespace vexspace
