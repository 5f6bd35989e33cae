// zthread::WorkStealingQueue: a worker's local run queue. Its one owner thread pushes and pops
// the newest items without locks; any other thread steals the oldest.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <new>

#include "base/logging.h"

namespace zthread {

template <typename T>
class WorkStealingQueue {
public:
    WorkStealingQueue() : _bottom(1), _capacity(0), _buffer(nullptr), _top(1) {}
    ~WorkStealingQueue() { delete[] _buffer; }

    // capacity must be a power of two. 0, or -1 (an ERROR log tells why, except when memory
    // runs out).
    int init(size_t capacity) {
        if (_capacity != 0) {
            LOG(ERROR) << "Already initialized";
            return -1;
        }
        if (capacity == 0) {
            LOG(ERROR) << "Invalid capacity=" << capacity;
            return -1;
        }
        if (capacity & (capacity - 1)) {
            LOG(ERROR) << "Invalid capacity=" << capacity << " which must be power of 2";
            return -1;
        }
        _buffer = new (std::nothrow) T[capacity];
        if (_buffer == nullptr) {
            return -1;
        }
        _capacity = capacity;
        return 0;
    }

    // Owner only. false when full.
    bool push(const T& x) {
        const size_t b = _bottom.load(std::memory_order_relaxed);
        const size_t t = _top.load(std::memory_order_acquire);
        if (b >= t + _capacity) {
            return false;
        }
        __atomic_store_n(&_buffer[b & (_capacity - 1)], x, __ATOMIC_RELAXED);
        _bottom.store(b + 1, std::memory_order_release);
        return true;
    }

    // Owner only: takes the newest item. false when empty.
    bool pop(T* x) {
        const size_t b = _bottom.load(std::memory_order_relaxed);
        size_t t = _top.load(std::memory_order_relaxed);
        if (t >= b) {
            return false;
        }
        const size_t newb = b - 1;
        _bottom.store(newb, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        t = _top.load(std::memory_order_relaxed);
        if (t > newb) {
            _bottom.store(b, std::memory_order_relaxed);
            return false;
        }
        *x = _buffer[newb & (_capacity - 1)];
        if (t != newb) {
            return true;
        }
        // The last item: a thief may be taking it at this very moment.
        const bool taken = _top.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                                        std::memory_order_relaxed);
        _bottom.store(b, std::memory_order_relaxed);
        return taken;
    }

    // Any thread: takes the oldest item. false when empty.
    bool steal(T* x) {
        size_t t = _top.load(std::memory_order_acquire);
        size_t b = _bottom.load(std::memory_order_acquire);
        if (t >= b) {
            return false;
        }
        do {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            b = _bottom.load(std::memory_order_acquire);
            if (t >= b) {
                return false;
            }
            *x = load_item(t);
        } while (!_top.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
        return true;
    }

    // Without synchronisation: a hint.
    size_t volatile_size() const {
        const size_t b = _bottom.load(std::memory_order_relaxed);
        const size_t t = _top.load(std::memory_order_relaxed);
        return b <= t ? 0 : b - t;
    }

    // Index of the oldest item, without synchronisation: a hint that tells whether the oldest
    // item is still the one seen before.
    size_t volatile_top() const { return _top.load(std::memory_order_relaxed); }

    size_t capacity() const { return _capacity; }

private:
    WorkStealingQueue(const WorkStealingQueue&) = delete;
    void operator=(const WorkStealingQueue&) = delete;

    // A thief may read a slot that the owner is overwriting after the thief lost its race; the
    // compare-and-swap then fails and the value is dropped. The read is made atomic so that the
    // race is a benign one for the thread sanitizer too.
    T load_item(size_t index) const {
        return __atomic_load_n(&_buffer[index & (_capacity - 1)], __ATOMIC_RELAXED);
    }

    std::atomic<size_t> _bottom;
    size_t _capacity;
    T* _buffer;
    alignas(64) std::atomic<size_t> _top;
};

}  // namespace zthread
