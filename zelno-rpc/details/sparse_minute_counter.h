// SparseMinuteCounter: the samples of the last minute, kept with little memory for connections
// that are rarely active. A single sample lives in place; a queue is made only when a second
// sample arrives within a minute, sized by the distance of the first two, and grows to at most 60.
// Not thread-safe: one thread adds and pops (the once-a-second statistics update).

#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <new>

#include "base/containers/bounded_queue.h"
#include "base/logging.h"

namespace zelno {
namespace rpc {

template <typename T>
class SparseMinuteCounter {
public:
    SparseMinuteCounter() : _q(nullptr) {}
    ~SparseMinuteCounter() { DestroyQueue(_q); }

    // Remembers value at now_ms. True when an older sample had to go to make room; it is then
    // in *popped.
    bool Add(int64_t now_ms, const T& value, T* popped) {
        if (_q == nullptr) {
            if (_first_item.timestamp_ms == 0) {
                _first_item.timestamp_ms = now_ms > 0 ? now_ms : 1;
                _first_item.value = value;
                return false;
            }
            const int64_t distance = now_ms - _first_item.timestamp_ms;
            if (distance >= ONE_MINUTE_MS) {
                *popped = _first_item.value;
                _first_item.timestamp_ms = now_ms > 0 ? now_ms : 1;
                _first_item.value = value;
                return true;
            }
            size_t capacity = 30;
            if (distance > 1000) {
                capacity = static_cast<size_t>((ONE_MINUTE_MS + distance - 1) / distance);
                if (capacity < 4) {
                    capacity = 4;
                }
            }
            _q = CreateQueue(capacity);
            if (_q == nullptr) {
                // Without memory for a queue, keep the newer sample alone.
                *popped = _first_item.value;
                _first_item.timestamp_ms = now_ms > 0 ? now_ms : 1;
                _first_item.value = value;
                return true;
            }
            _q->push(_first_item);
            _first_item.timestamp_ms = 0;
            _q->push(Item(now_ms, value));
            return false;
        }
        if (!_q->full()) {
            _q->push(Item(now_ms, value));
            return false;
        }
        if (_q->top()->timestamp_ms + ONE_MINUTE_MS <= now_ms ||
            _q->size() >= static_cast<size_t>(MAX_ITEMS)) {
            Item oldest;
            _q->pop(&oldest);
            *popped = oldest.value;
            _q->push(Item(now_ms, value));
            return true;
        }
        if (!Resize()) {
            Item oldest;
            _q->pop(&oldest);
            *popped = oldest.value;
            _q->push(Item(now_ms, value));
            return true;
        }
        _q->push(Item(now_ms, value));
        return false;
    }

    // Hands out and removes the oldest sample when it is at least a minute old.
    bool TryPop(int64_t now_ms, T* popped) {
        if (_q != nullptr) {
            const Item* oldest = _q->top();
            if (oldest == nullptr || oldest->timestamp_ms + ONE_MINUTE_MS > now_ms) {
                return false;
            }
            Item item;
            _q->pop(&item);
            *popped = item.value;
            return true;
        }
        if (_first_item.timestamp_ms == 0 || _first_item.timestamp_ms + ONE_MINUTE_MS > now_ms) {
            return false;
        }
        *popped = _first_item.value;
        _first_item.timestamp_ms = 0;
        return true;
    }

private:
    static const int64_t ONE_MINUTE_MS = 60000;
    static const int MAX_ITEMS = 60;

    struct Item {
        Item() : timestamp_ms(0), value() {}
        Item(int64_t t, const T& v) : timestamp_ms(t), value(v) {}
        int64_t timestamp_ms;
        T value;
    };
    typedef base::BoundedQueue<Item> Queue;

    static Queue* CreateQueue(size_t capacity) {
        const size_t memsize = sizeof(Queue) + sizeof(Item) * capacity;
        char* mem = static_cast<char*>(malloc(memsize));
        if (mem == nullptr) {
            return nullptr;
        }
        return new (mem) Queue(mem + sizeof(Queue), memsize - sizeof(Queue), base::NOT_OWN_STORAGE);
    }

    static void DestroyQueue(Queue* q) {
        if (q != nullptr) {
            q->~Queue();
            free(q);
        }
    }

    // Doubles the room (at most 60), keeping the samples in order. False without memory.
    bool Resize() {
        CHECK_LT(_q->capacity(), static_cast<size_t>(MAX_ITEMS));
        size_t capacity = _q->capacity() * 2;
        if (capacity > static_cast<size_t>(MAX_ITEMS)) {
            capacity = MAX_ITEMS;
        }
        Queue* bigger = CreateQueue(capacity);
        if (bigger == nullptr) {
            return false;
        }
        Item item;
        while (_q->pop(&item)) {
            bigger->push(item);
        }
        DestroyQueue(_q);
        _q = bigger;
        return true;
    }

    Queue* _q;
    Item _first_item;
};

}  // namespace rpc
}  // namespace zelno
