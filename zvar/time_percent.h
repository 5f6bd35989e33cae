// zvar::TimePercent: CPU time against wall-clock time, printed as their ratio (the process CPU
// usage variables).

#pragma once

#include <stdint.h>

#include <ostream>

namespace zvar {

struct TimePercent {
    TimePercent() : time_us(0), real_time_us(0) {}

    void operator+=(const TimePercent& rhs) {
        time_us += rhs.time_us;
        real_time_us += rhs.real_time_us;
    }
    void operator-=(const TimePercent& rhs) {
        time_us -= rhs.time_us;
        real_time_us -= rhs.real_time_us;
    }
    TimePercent operator+(const TimePercent& rhs) const {
        TimePercent sum = *this;
        sum += rhs;
        return sum;
    }
    TimePercent operator-(const TimePercent& rhs) const {
        TimePercent difference = *this;
        difference -= rhs;
        return difference;
    }

    int64_t time_us;       // CPU time
    int64_t real_time_us;  // wall-clock time
};

// "0" when real_time_us is 0 or less, else time_us / real_time_us in fixed notation with three
// decimals (the stream keeps that format afterwards).
std::ostream& operator<<(std::ostream& os, const TimePercent& tp);

}  // namespace zvar
