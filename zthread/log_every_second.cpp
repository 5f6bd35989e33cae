#include "zthread/log_every_second.h"

#include "base/clock.h"

namespace zthread {
namespace internal {

bool log_allowed_this_second(std::atomic<int64_t>* last_us) {
    const int64_t now_us = base::gettimeofday_us();
    int64_t last = last_us->load(std::memory_order_relaxed);
    return now_us - last > 999999 &&
           last_us->compare_exchange_strong(last, now_us, std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace zthread
