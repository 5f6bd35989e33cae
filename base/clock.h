// Clocks: the monotonic clock, the processor-cycle clock, the wall clock in several units, and
// conversions between plain counts and timespec/timeval values.
//
// Every function is lock-free and callable from any thread.

#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "base/strings/string_piece.h"

namespace base {

// ---- timespec conversions ----

// Brings tv_nsec into 0..999,999,999, carrying into tv_sec.
inline void timespec_normalize(timespec* tm) {
    if (tm->tv_nsec >= 1000000000L) {
        const int64_t carry = tm->tv_nsec / 1000000000L;
        tm->tv_nsec -= carry * 1000000000L;
        tm->tv_sec += carry;
    } else if (tm->tv_nsec < 0) {
        const int64_t borrow = (tm->tv_nsec + 1) / 1000000000L - 1;
        tm->tv_nsec -= borrow * 1000000000L;
        tm->tv_sec += borrow;
    }
}

inline int64_t timespec_to_nanoseconds(const timespec& ts) {
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}
inline int64_t timespec_to_microseconds(const timespec& ts) {
    return timespec_to_nanoseconds(ts) / 1000L;
}
inline int64_t timespec_to_milliseconds(const timespec& ts) {
    return timespec_to_nanoseconds(ts) / 1000000L;
}
inline int64_t timespec_to_seconds(const timespec& ts) {
    return timespec_to_nanoseconds(ts) / 1000000000L;
}

inline timespec nanoseconds_to_timespec(int64_t ns) {
    timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = ns;
    timespec_normalize(&ts);
    return ts;
}
inline timespec microseconds_to_timespec(int64_t us) { return nanoseconds_to_timespec(us * 1000L); }
inline timespec milliseconds_to_timespec(int64_t ms) {
    return nanoseconds_to_timespec(ms * 1000000L);
}

inline timeval microseconds_to_timeval(int64_t us) {
    const timespec ts = microseconds_to_timespec(us);
    timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = ts.tv_nsec / 1000L;
    return tv;
}

// Absolute wall-clock deadlines (CLOCK_REALTIME) the given time from now, as pthread and futex
// waits with absolute time-outs take them.
inline timespec nanoseconds_from_now(int64_t ns) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += ns;
    timespec_normalize(&ts);
    return ts;
}
inline timespec microseconds_from_now(int64_t us) { return nanoseconds_from_now(us * 1000L); }
inline timespec milliseconds_from_now(int64_t ms) { return nanoseconds_from_now(ms * 1000000L); }
inline timespec seconds_from_now(int64_t s) { return nanoseconds_from_now(s * 1000000000L); }

// ---- The monotonic clock ----

inline int64_t monotonic_time_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000L + now.tv_nsec;
}
inline int64_t monotonic_time_us() { return monotonic_time_ns() / 1000L; }
inline int64_t monotonic_time_ms() { return monotonic_time_ns() / 1000000L; }
inline int64_t monotonic_time_s() { return monotonic_time_ns() / 1000000000L; }

// ---- The wall clock ----

inline int64_t gettimeofday_us() {
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec * 1000000L + now.tv_usec;
}
inline int64_t gettimeofday_ms() { return gettimeofday_us() / 1000L; }
inline int64_t gettimeofday_s() { return gettimeofday_us() / 1000000L; }

// ---- The processor-cycle clock ----

namespace detail {

// Ticks per second of the time-stamp counter: -1 until first read, 0 when the counter is not
// usable (then the cycle clock is the monotonic clock). Whoever reads it first stores it; every
// thread computes the same value.
extern std::atomic<int64_t> invariant_cpu_freq;

// The processor frequency in hertz from the "cpu MHz" line of /proc/cpuinfo (0 when the file or
// the line is missing), and in *invariant_tsc (when not null) whether the counter runs at a
// constant rate in every power state ("constant_tsc" and "nonstop_tsc" among the flags). Reads at
// most the first 4096 bytes of the file.
int64_t read_cpu_frequency(bool* invariant_tsc);

// The same, from the text of /proc/cpuinfo.
int64_t parse_cpu_frequency(const StringPiece& cpuinfo, bool* invariant_tsc);

// The counter frequency to use: 0 unless the counter is invariant; then the kernel's
// measured frequency (tsc_freq_khz in sysfs) when it can be read, else read_cpu_frequency().
int64_t read_invariant_cpu_frequency();

inline uint64_t read_time_stamp_counter() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return 0;
#endif
}

}  // namespace detail

// Nanoseconds of the time-stamp counter when it is invariant (one counter read and two
// divisions), else the monotonic clock. Comparable only with itself, within one process.
inline int64_t cpuwide_time_ns() {
    const int64_t freq = detail::invariant_cpu_freq.load(std::memory_order_relaxed);
    if (freq > 0) {
        const uint64_t ticks = detail::read_time_stamp_counter();
        const uint64_t f = static_cast<uint64_t>(freq);
        // Split so that no product overflows.
        return static_cast<int64_t>(ticks / f * 1000000000UL + ticks % f * 1000000000UL / f);
    }
    if (freq == 0) {
        return monotonic_time_ns();
    }
    detail::invariant_cpu_freq.store(detail::read_invariant_cpu_frequency(),
                                     std::memory_order_relaxed);
    return cpuwide_time_ns();
}
inline int64_t cpuwide_time_us() { return cpuwide_time_ns() / 1000L; }
inline int64_t cpuwide_time_ms() { return cpuwide_time_ns() / 1000000L; }
inline int64_t cpuwide_time_s() { return cpuwide_time_ns() / 1000000000L; }

}  // namespace base
