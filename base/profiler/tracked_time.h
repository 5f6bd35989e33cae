// Millisecond times of task tracking: TrackedTime, a 32-bit tick value that wraps about every
// 49.7 days (0 is null), and Duration, a signed 32-bit difference of two of them.

#pragma once

#include <stdint.h>

#include "base/time/time.h"

namespace tracked_objects {

class Duration {
public:
    Duration() : ms_(0) {}

    Duration& operator+=(const Duration& other) {
        ms_ = static_cast<int32_t>(static_cast<uint32_t>(ms_) + static_cast<uint32_t>(other.ms_));
        return *this;
    }
    Duration operator+(const Duration& other) const {
        Duration sum(*this);
        return sum += other;
    }
    bool operator==(const Duration& other) const { return ms_ == other.ms_; }
    bool operator!=(const Duration& other) const { return ms_ != other.ms_; }
    bool operator>(const Duration& other) const { return ms_ > other.ms_; }

    static Duration FromMilliseconds(int ms) { return Duration(ms); }
    int32_t InMilliseconds() const { return ms_; }

private:
    friend class TrackedTime;
    explicit Duration(int32_t duration) : ms_(duration) {}

    int32_t ms_;
};

class TrackedTime {
public:
    TrackedTime() : ms_(0) {}
    // The ticks in whole milliseconds, cut to 32 bits.
    explicit TrackedTime(const base::TimeTicks& time);

    static TrackedTime Now();
    static TrackedTime FromMilliseconds(int32_t ms) { return TrackedTime(ms); }

    Duration operator-(const TrackedTime& other) const {
        return Duration(static_cast<int32_t>(ms_ - other.ms_));
    }
    TrackedTime operator+(const Duration& other) const {
        return TrackedTime(ms_ + static_cast<uint32_t>(other.ms_));
    }
    bool is_null() const { return ms_ == 0; }

private:
    friend class Duration;
    explicit TrackedTime(int32_t ms) : ms_(static_cast<uint32_t>(ms)) {}
    explicit TrackedTime(uint32_t ms) : ms_(ms) {}

    uint32_t ms_;
};

}  // namespace tracked_objects
