// zthread::RemoteTaskQueue: the small mutex-guarded ring through which threads other than a
// worker hand zthreads to that worker. First in, first out.

#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>

#include "zthread/types.h"

namespace zthread {

class RemoteTaskQueue {
public:
    RemoteTaskQueue() : _count(0), _capacity(0), _start(0), _items(nullptr) {
        pthread_mutex_init(&_mutex, nullptr);
    }
    ~RemoteTaskQueue() {
        free(_items);
        pthread_mutex_destroy(&_mutex);
    }

    // 0, or -1 when the storage cannot be allocated.
    int init(size_t capacity) {
        _items = static_cast<zthread_t*>(malloc(sizeof(zthread_t) * capacity));
        if (_items == nullptr) {
            return -1;
        }
        _capacity = capacity;
        return 0;
    }

    // The caller holds mutex(). false when full.
    bool push_locked(zthread_t tid) {
        const size_t count = _count.load(std::memory_order_relaxed);
        if (count >= _capacity) {
            return false;
        }
        size_t position = _start + count;
        if (position >= _capacity) {
            position -= _capacity;
        }
        _items[position] = tid;
        _count.store(count + 1, std::memory_order_relaxed);
        return true;
    }

    bool push(zthread_t tid) {
        pthread_mutex_lock(&_mutex);
        const bool pushed = push_locked(tid);
        pthread_mutex_unlock(&_mutex);
        return pushed;
    }

    // Takes the oldest item; false when empty. An empty queue is seen without taking the lock.
    bool pop(zthread_t* tid) {
        if (_count.load(std::memory_order_relaxed) == 0) {
            return false;
        }
        pthread_mutex_lock(&_mutex);
        const size_t count = _count.load(std::memory_order_relaxed);
        if (count == 0) {
            pthread_mutex_unlock(&_mutex);
            return false;
        }
        *tid = _items[_start];
        _count.store(count - 1, std::memory_order_relaxed);
        if (++_start == _capacity) {
            _start = 0;
        }
        pthread_mutex_unlock(&_mutex);
        return true;
    }

    // Read without the lock: a hint.
    size_t volatile_size() const { return _count.load(std::memory_order_relaxed); }
    size_t capacity() const { return _capacity; }
    pthread_mutex_t* mutex() { return &_mutex; }

private:
    RemoteTaskQueue(const RemoteTaskQueue&) = delete;
    void operator=(const RemoteTaskQueue&) = delete;

    std::atomic<size_t> _count;  // written under _mutex, read without it as a hint
    size_t _capacity;
    size_t _start;
    zthread_t* _items;
    pthread_mutex_t _mutex;
};

}  // namespace zthread
