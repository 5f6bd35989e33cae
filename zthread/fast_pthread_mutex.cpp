#include "zthread/fast_pthread_mutex.h"

#include "zthread/sys_futex.h"

namespace zthread {
namespace internal {

namespace {

const uint32_t kLocked = 1;
const uint32_t kLockedAndContended = 257;

}  // namespace

void FastPthreadMutex::lock_contended() {
    while (_futex.exchange(kLockedAndContended, std::memory_order_acquire) & kLocked) {
        // A failed wait (the word changed, or a signal) just tries again.
        futex_wait_private(&_futex, kLockedAndContended, nullptr);
    }
}

// Setting the locked byte succeeds only on a free word (0), since unlock clears the whole word:
// the same as a compare-and-swap of the word from 0 to 1.
bool FastPthreadMutex::try_lock() {
    uint32_t expected = 0;
    return _futex.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
}

void FastPthreadMutex::lock() {
    if (!try_lock()) {
        lock_contended();
    }
}

void FastPthreadMutex::unlock() {
    const uint32_t old = _futex.exchange(0, std::memory_order_release);
    if (old != kLocked) {
        futex_wake_private(&_futex, 1);
    }
}

}  // namespace internal
}  // namespace zthread
