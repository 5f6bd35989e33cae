// The vexlog library's queues: a fixed-capacity ring (XQueue) and its thread-safe form with a
// condition variable (XSigQu) that feeds one worker thread from any number of producers.
//
// The consumer pattern: pop_backs() waits a bounded time for items and returns -1 once the queue
// was stopped, which ends the worker; the owner then joins the worker and drains what is left.

#pragma once

#include <pthread.h>
#include <time.h>

#include "vexlog/xthread.h"

namespace vexspace {

enum XQueuePushError {
    XQUEUE_FULL = -1,
    XQUEUE_NOT_WORKING = -2,
};

// A ring of capacity items; the item added first is taken first. Not thread-safe.
template <typename T>
class XQueue {
public:
    XQueue() : _capacity(0), _size(0), _front(0), _rear(1), _array(nullptr) {}
    ~XQueue() { delete[] _array; }
    XQueue(const XQueue&) = delete;
    XQueue& operator=(const XQueue&) = delete;

    void create(int capacity) {
        delete[] _array;
        _capacity = capacity;
        _size = 0;
        _front = 0;
        _rear = capacity > 1 ? 1 : 0;
        _array = new T[capacity];
    }
    void release() {
        delete[] _array;
        _array = nullptr;
        _capacity = _size = 0;
    }
    bool full() const { return _size >= _capacity; }
    bool empty() const { return _size == 0; }
    int size() const { return _size; }
    int capacity() const { return _capacity; }

    // Adds at the front; false when full.
    bool push_front(const T& item) {
        if (full()) return false;
        _array[_front] = item;
        _front = _front == 0 ? _capacity - 1 : _front - 1;
        ++_size;
        return true;
    }
    // Takes the oldest item; false when empty.
    bool pop_back(T* item) {
        if (empty()) return false;
        _rear = _rear == 0 ? _capacity - 1 : _rear - 1;
        *item = _array[_rear];
        --_size;
        return true;
    }

private:
    int _capacity;
    int _size;
    int _front;
    int _rear;
    T* _array;
};

// XQueue under a mutex, with a condition that wakes the consumer. Producers are any threads; the
// consumer is one worker. The *_locked members expect the caller to hold mutex() (for owners that
// must do more under the same lock).
template <typename T>
class XSigQu {
public:
    XSigQu() : _created(false), _isWorking(false) {}
    ~XSigQu() { destroy(); }
    XSigQu(const XSigQu&) = delete;
    XSigQu& operator=(const XSigQu&) = delete;

    void create(int capacity) {
        if (_created) return;
        pthread_mutex_init(&_mutex, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&_cond, &attr);
        pthread_condattr_destroy(&attr);
        _queue.create(capacity);
        _created = true;
        _isWorking = true;
    }
    void destroy() {
        if (!_created) return;
        pthread_mutex_destroy(&_mutex);
        pthread_cond_destroy(&_cond);
        _queue.release();
        _created = false;
        _isWorking = false;
    }
    bool created() const { return _created; }

    // 0, XQUEUE_NOT_WORKING after stop_working(), XQUEUE_FULL at capacity.
    int push_front(const T& item) {
        xAutoLock guard(&_mutex);
        return push_front_locked(item);
    }
    // Waits up to timeout_ms for an item when the queue is empty, then takes up to n items, oldest
    // first. The number taken, or -1 when the queue was stopped.
    int pop_backs(T* items, int n, long timeout_ms) {
        xAutoLock guard(&_mutex);
        if (!_isWorking) return -1;
        wait_locked(timeout_ms);
        return pop_backs_locked(items, n);
    }
    // Stops the queue and wakes the consumer, which then sees -1 from pop_backs.
    void stop_working() {
        xAutoLock guard(&_mutex);
        _isWorking = false;
        pthread_cond_signal(&_cond);
    }
    int size() {
        xAutoLock guard(&_mutex);
        return _queue.size();
    }

    // Takes up to n items without waiting, also after stop_working (the owner's final drain).
    int drain(T* items, int n) {
        xAutoLock guard(&_mutex);
        return pop_backs_locked(items, n);
    }

    pthread_mutex_t* mutex() { return &_mutex; }
    bool is_working_locked() const { return _isWorking; }
    bool full_locked() const { return _queue.full(); }
    int size_locked() const { return _queue.size(); }
    int push_front_locked(const T& item) {
        if (!_isWorking) return XQUEUE_NOT_WORKING;
        if (!_queue.push_front(item)) return XQUEUE_FULL;
        pthread_cond_signal(&_cond);
        return 0;
    }
    int pop_backs_locked(T* items, int n) {
        int taken = 0;
        while (taken < n && _queue.pop_back(&items[taken])) ++taken;
        return taken;
    }
    // Waits on the condition when the queue is empty and working, at most timeout_ms.
    void wait_locked(long timeout_ms) {
        if (!_queue.empty() || !_isWorking) return;
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += (timeout_ms % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&_cond, &_mutex, &deadline);
    }

private:
    XQueue<T> _queue;
    pthread_mutex_t _mutex;
    pthread_cond_t _cond;
    bool _created;
    bool _isWorking;
};

}  // namespace vexspace
