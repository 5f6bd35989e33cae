#include "common/zthread_rwlock.h"

#include <errno.h>

#include <atomic>
#include <utility>

#include "base/logging.h"
#include "zthread/zutex.h"

namespace tovrafs {
namespace {

const int kWriterHolds = static_cast<int>(0x80000000u);

std::atomic<int>* word_of(void* zutex) { return static_cast<std::atomic<int>*>(zutex); }

// A wait that ended because the word changed or the zthread was interrupted is tried again.
bool wait_failed_for_good(int rc) { return rc != 0 && errno != EWOULDBLOCK && errno != EINTR; }

}  // namespace

ZthreadRwLock::ZthreadRwLock()
    : _w_wait_count(zthread::zutex_create()), _lock_flag(zthread::zutex_create()) {
    CHECK(_w_wait_count);
    CHECK(_lock_flag);
    word_of(_w_wait_count)->store(0, std::memory_order_relaxed);
    word_of(_lock_flag)->store(0, std::memory_order_relaxed);
}

ZthreadRwLock::~ZthreadRwLock() {
    zthread::zutex_destroy(_w_wait_count);
    zthread::zutex_destroy(_lock_flag);
}

int ZthreadRwLock::wrlock() {
    std::atomic<int>* const waiting = word_of(_w_wait_count);
    std::atomic<int>* const flag = word_of(_lock_flag);
    waiting->fetch_add(1, std::memory_order_acquire);
    for (;;) {
        int value = flag->load(std::memory_order_acquire);
        if (value != 0) {
            const int rc = zthread::zutex_wait(_lock_flag, value, nullptr);
            if (wait_failed_for_good(rc)) {
                const int error = errno;
                waiting->fetch_sub(1, std::memory_order_release);
                zthread::zutex_wake_all(_w_wait_count);
                return error;
            }
            continue;
        }
        if (flag->compare_exchange_strong(value, kWriterHolds, std::memory_order_acquire)) {
            return 0;
        }
    }
}

int ZthreadRwLock::rdlock() {
    std::atomic<int>* const waiting = word_of(_w_wait_count);
    std::atomic<int>* const flag = word_of(_lock_flag);
    for (;;) {
        const int writers = waiting->load(std::memory_order_acquire);
        if (writers != 0) {
            const int rc = zthread::zutex_wait(_w_wait_count, writers, nullptr);
            if (wait_failed_for_good(rc)) {
                return errno;
            }
            continue;
        }
        int value = flag->load(std::memory_order_acquire);
        if (value >= 0 &&
            flag->compare_exchange_strong(value, value + 1, std::memory_order_acquire)) {
            return 0;
        }
    }
}

int ZthreadRwLock::unlock() {
    return word_of(_lock_flag)->load(std::memory_order_relaxed) < 0 ? unwlock() : unrlock();
}

int ZthreadRwLock::unwlock() {
    std::atomic<int>* const flag = word_of(_lock_flag);
    int expected = kWriterHolds;
    if (!flag->compare_exchange_strong(expected, 0, std::memory_order_release)) {
        CHECK(false);
        return 0;
    }
    zthread::zutex_wake(_lock_flag);
    word_of(_w_wait_count)->fetch_sub(1, std::memory_order_release);
    zthread::zutex_wake_all(_w_wait_count);
    return 0;
}

int ZthreadRwLock::unrlock() {
    std::atomic<int>* const flag = word_of(_lock_flag);
    int value = flag->load(std::memory_order_relaxed);
    while (value > 0) {
        if (flag->compare_exchange_weak(value, value - 1, std::memory_order_release)) {
            zthread::zutex_wake(_lock_flag);
            return 0;
        }
    }
    CHECK(false);
    return 0;
}

// Takes the guard's lock for writing or reading; misuse is a failed check.
void ZthreadRwLockGuard::take(bool shared) {
    if (_lock == nullptr) {
        CHECK(false) << "Invalid operation";
        return;
    }
    if (_owns_lock) {
        CHECK(false) << "Detected deadlock issue";
        return;
    }
    if (shared) {
        CHECK(0 == _lock->rdlock());
    } else {
        CHECK(0 == _lock->wrlock());
    }
    _owns_lock = true;
}

void ZthreadRwLockGuard::lock() { take(false); }

void ZthreadRwLockGuard::lock_shared() { take(true); }

void ZthreadRwLockGuard::unlock() {
    if (!_owns_lock) {
        CHECK(false) << "Invalid operation";
        return;
    }
    _lock->unlock();
    _owns_lock = false;
}

void ZthreadRwLockGuard::swap(ZthreadRwLockGuard& other) {
    std::swap(_lock, other._lock);
    std::swap(_owns_lock, other._owns_lock);
}

ZthreadRwLock* ZthreadRwLockGuard::release() {
    ZthreadRwLock* const lock = _lock;
    _lock = nullptr;
    _owns_lock = false;
    return lock;
}

}  // namespace tovrafs
