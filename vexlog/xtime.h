// Time and text helpers shared by the layouts and the file appenders.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

namespace vexspace {

// localtime_r, or, once vexlog_enable_nolock_localtime ran, a conversion that takes no lock (the
// time zone and daylight flag of start-up, Gregorian rules).
struct tm* vexlog_localtime(const time_t* t, struct tm* result);
void vexlog_enable_nolock_localtime();

// "%02d-%02d %02d:%02d:%02d:%03d" (month, day, hour, minute, second, milliseconds) of the local
// time; the second form without milliseconds. The length written.
int xfmtime(char* buf, int size, const struct timeval& tv);
int xfmtime(char* buf, int size, time_t seconds);

// Copies at most size - 1 bytes (of len, or of the text) and a NUL. The number copied.
int xstrcpy(char* dest, int size, const char* src, int len);
int xstrcpy(char* dest, int size, const char* src);

// The 64-bit signature of text (len bytes, equal to its length): sign1 holds the low half, sign2
// the high half. Used to hash registry keys; never to tell keys apart.
void x_creat_sign_f64(const char* text, int len, uint32_t* sign1, uint32_t* sign2);

}  // namespace vexspace
