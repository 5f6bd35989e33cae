#include "zelno-rpc/simple_data_pool.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

namespace zelno {
namespace rpc {

SimpleDataPool::SimpleDataPool(const DataFactory* factory)
    : _capacity(0), _size(0), _ncreated(0), _pool(nullptr), _factory(factory) {}

SimpleDataPool::~SimpleDataPool() { Reset(nullptr); }

void* SimpleDataPool::Borrow() {
    const DataFactory* factory;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_size != 0) {
            return _pool[--_size];
        }
        factory = _factory;
    }
    // A pool whose factory a join detached lends nothing rather than calling a missing factory.
    if (factory == nullptr) {
        return nullptr;
    }
    void* data = factory->CreateData();
    if (data != nullptr) {
        _ncreated.fetch_add(1, std::memory_order_relaxed);
    }
    return data;
}

void SimpleDataPool::Return(void* data) {
    if (data == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(_mutex);
    if (_size == _capacity) {
        // Half again as large, but always at least one more slot: growing a capacity of 1 by half
        // would otherwise gain nothing and overrun the array.
        const uint32_t new_capacity =
            _capacity == 0 ? 128 : std::max(_capacity * 3 / 2, _capacity + 1);
        void** new_pool = static_cast<void**>(malloc(sizeof(void*) * new_capacity));
        if (new_pool == nullptr) {
            const DataFactory* factory = _factory;
            lock.unlock();
            if (factory != nullptr) {
                factory->DestroyData(data);
            }
            return;
        }
        if (_pool != nullptr) {
            memcpy(new_pool, _pool, sizeof(void*) * _size);
            free(_pool);
        }
        _pool = new_pool;
        _capacity = new_capacity;
    }
    _pool[_size++] = data;
}

void SimpleDataPool::Reserve(uint32_t n) {
    std::lock_guard<std::mutex> guard(_mutex);
    if (_capacity >= n) {
        return;
    }
    const uint32_t new_capacity = std::max(n, _capacity * 3 / 2);
    void** new_pool = static_cast<void**>(malloc(sizeof(void*) * new_capacity));
    if (new_pool == nullptr) {
        return;
    }
    if (_pool != nullptr) {
        memcpy(new_pool, _pool, sizeof(void*) * _size);
        free(_pool);
    }
    _pool = new_pool;
    const uint32_t old_capacity = _capacity;
    _capacity = new_capacity;
    if (_factory == nullptr) {
        return;
    }
    for (uint32_t i = old_capacity; i < n; ++i) {
        void* data = _factory->CreateData();
        if (data == nullptr) {
            break;
        }
        _ncreated.fetch_add(1, std::memory_order_relaxed);
        _pool[_size++] = data;
    }
}

void SimpleDataPool::Reset(const DataFactory* factory) {
    void** old_pool;
    uint32_t old_size;
    const DataFactory* old_factory;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        old_pool = _pool;
        old_size = _size;
        old_factory = _factory;
        _capacity = 0;
        _size = 0;
        _ncreated.store(0, std::memory_order_relaxed);
        _pool = nullptr;
        _factory = factory;
    }
    if (old_factory != nullptr) {
        for (uint32_t i = 0; i < old_size; ++i) {
            old_factory->DestroyData(old_pool[i]);
        }
    }
    free(old_pool);
}

SimpleDataPool::Stat SimpleDataPool::stat() const {
    Stat s;
    std::lock_guard<std::mutex> guard(_mutex);
    s.nfree = _size;
    s.ncreated = _ncreated.load(std::memory_order_relaxed);
    return s;
}

}  // namespace rpc
}  // namespace zelno
