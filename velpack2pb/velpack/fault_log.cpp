#include "velpack2pb/velpack/fault_log.h"

#include <atomic>

#include "base/clock.h"

namespace velpack {
namespace internal {

namespace {

std::atomic<int64_t> s_interval_us(1000000);
// Time of the last fault line, in microseconds of the monotonic clock.
std::atomic<int64_t> s_last_us(INT64_MIN / 2);

}  // namespace

bool fault_log_allowed() {
    const int64_t interval_us = s_interval_us.load(std::memory_order_relaxed);
    if (interval_us <= 0) {
        return true;
    }
    const int64_t now_us = base::monotonic_time_us();
    int64_t last_us = s_last_us.load(std::memory_order_relaxed);
    return now_us - last_us >= interval_us &&
           s_last_us.compare_exchange_strong(last_us, now_us, std::memory_order_relaxed);
}

void set_fault_log_interval_us(int64_t interval_us) {
    s_interval_us.store(interval_us, std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace velpack
