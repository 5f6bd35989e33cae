// zthread::SmallQueue: a first-in-first-out queue keeping its first N elements inline and the
// rest in a deque created on first overflow. Not synchronised.

#pragma once

#include <deque>

namespace zthread {

template <typename T, int N>
class SmallQueue {
public:
    SmallQueue() : _begin(0), _size(0), _full(nullptr) {}
    ~SmallQueue() { delete _full; }

    void push(const T& value) {
        if (_full != nullptr && !_full->empty()) {
            _full->push_back(value);
        } else if (_size < N) {
            _c[(_begin + _size) % N] = value;
            ++_size;
        } else {
            if (_full == nullptr) {
                _full = new std::deque<T>;
            }
            _full->push_back(value);
        }
    }

    // false when empty.
    bool pop(T* value) {
        if (_size > 0) {
            *value = _c[_begin];
            _begin = (_begin + 1) % N;
            --_size;
            return true;
        }
        if (_full != nullptr && !_full->empty()) {
            *value = _full->front();
            _full->pop_front();
            return true;
        }
        return false;
    }

    bool empty() const { return size() == 0; }
    size_t size() const { return _size + (_full != nullptr ? _full->size() : 0); }
    void clear() {
        _size = 0;
        _begin = 0;
        if (_full != nullptr) {
            _full->clear();
        }
    }

private:
    SmallQueue(const SmallQueue&) = delete;
    void operator=(const SmallQueue&) = delete;

    int _begin;
    int _size;
    T _c[N];
    std::deque<T>* _full;
};

}  // namespace zthread
