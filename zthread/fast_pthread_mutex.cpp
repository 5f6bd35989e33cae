#include "zthread/fast_pthread_mutex.h"

#include "zthread/sys_futex.h"

namespace zthread {
namespace internal {

namespace {

const uint32_t kLocked = 1;
const uint32_t kLockedAndContended = 257;

std::atomic<uint8_t>* locked_byte(std::atomic<uint32_t>* word) {
    // The lowest byte of the word on a little-endian machine.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the lock word is little-endian");
    return reinterpret_cast<std::atomic<uint8_t>*>(word);
}

}  // namespace

void FastPthreadMutex::lock_contended() {
    while (_futex.exchange(kLockedAndContended, std::memory_order_acquire) & kLocked) {
        // A failed wait (the word changed, or a signal) just tries again.
        futex_wait_private(&_futex, kLockedAndContended, nullptr);
    }
}

void FastPthreadMutex::lock() {
    if (locked_byte(&_futex)->exchange(1, std::memory_order_acquire) == 0) {
        return;
    }
    lock_contended();
}

bool FastPthreadMutex::try_lock() {
    return locked_byte(&_futex)->exchange(1, std::memory_order_acquire) == 0;
}

void FastPthreadMutex::unlock() {
    const uint32_t old = _futex.exchange(0, std::memory_order_release);
    if (old != kLocked) {
        futex_wake_private(&_futex, 1);
    }
}

}  // namespace internal
}  // namespace zthread
