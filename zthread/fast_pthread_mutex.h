// zthread::internal::FastPthreadMutex: the one-word futex lock used inside the thread library
// (zutex waiter queues, timer buckets). It blocks the pthread, not just the zthread, so it is held
// only for a few instructions.

#pragma once

#include <stdint.h>

#include <atomic>

namespace zthread {
namespace internal {

class FastPthreadMutex {
public:
    FastPthreadMutex() : _futex(0) {}

    // Returns holding the lock.
    void lock();
    // true when the lock was taken.
    bool try_lock();
    void unlock();

private:
    FastPthreadMutex(const FastPthreadMutex&) = delete;
    void operator=(const FastPthreadMutex&) = delete;

    void lock_contended();

    // Byte 0: locked; byte 1: contended (somebody may sleep). So 0 free, 1 held, 257 held and
    // contended.
    std::atomic<uint32_t> _futex;
};

}  // namespace internal
}  // namespace zthread
