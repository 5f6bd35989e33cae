// A fixed-capacity ring over storage given at construction; the per-second samples of a metric
// live in one.
//
// Elements are constructed in place and destroyed when they leave, so any copyable type fits.
// Not thread-safe: the owner guards it.

#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <new>
#include <utility>

namespace zvar {
namespace detail {

enum StorageOwnership { NOT_OWN_STORAGE = 0, OWNS_STORAGE = 1 };

template <typename T>
class BoundedQueue {
public:
    // An empty queue without storage: capacity 0.
    BoundedQueue() : _count(0), _cap(0), _start(0), _ownership(NOT_OWN_STORAGE), _items(nullptr) {}

    // A queue over memsize bytes at mem (room for memsize / sizeof(T) elements). With
    // OWNS_STORAGE the queue frees mem with free() when it goes away.
    BoundedQueue(void* mem, size_t memsize, StorageOwnership ownership)
        : _count(0), _cap(memsize / sizeof(T)), _start(0), _ownership(ownership),
          _items(static_cast<T*>(mem)) {}

    ~BoundedQueue() {
        clear();
        if (_ownership == OWNS_STORAGE) {
            free(_items);
        }
    }

    // Appends at the newest end; false when full.
    bool push(const T& item) {
        if (_count >= _cap) {
            return false;
        }
        new (&_items[index_of(_count)]) T(item);
        ++_count;
        return true;
    }

    // Appends at the newest end; a full queue first drops its oldest element. Does nothing on a
    // queue of capacity 0.
    void elim_push(const T& item) {
        if (_cap == 0) {
            return;
        }
        if (_count < _cap) {
            push(item);
            return;
        }
        _items[_start] = item;
        _start = index_of(1);
    }

    // Moves the oldest element into *item; false when empty.
    bool pop(T* item) {
        if (_count == 0) {
            return false;
        }
        *item = std::move(_items[_start]);
        _items[_start].~T();
        _start = index_of(1);
        --_count;
        return true;
    }

    void clear() {
        for (size_t i = 0; i < _count; ++i) {
            _items[index_of(i)].~T();
        }
        _count = 0;
        _start = 0;
    }

    // The oldest element, or null when empty.
    T* top() { return _count ? &_items[_start] : nullptr; }
    // The i-th newest element (bottom(0) is the newest), or null when i is not below size().
    T* bottom(size_t i = 0) {
        return i < _count ? &_items[index_of(_count - 1 - i)] : nullptr;
    }

    size_t size() const { return _count; }
    size_t capacity() const { return _cap; }
    bool empty() const { return _count == 0; }
    bool full() const { return _count == _cap; }

    void swap(BoundedQueue& rhs) {
        std::swap(_count, rhs._count);
        std::swap(_cap, rhs._cap);
        std::swap(_start, rhs._start);
        std::swap(_ownership, rhs._ownership);
        std::swap(_items, rhs._items);
    }

private:
    size_t index_of(size_t offset) const {
        const size_t i = _start + offset;
        return i < _cap ? i : i - _cap;
    }

    size_t _count;
    size_t _cap;
    size_t _start;
    StorageOwnership _ownership;
    T* _items;

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;
};

}  // namespace detail
}  // namespace zvar
