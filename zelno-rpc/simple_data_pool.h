// zelno::rpc::SimpleDataPool: the pool of session-local objects of one server. Calls borrow an
// object for their whole duration and give it back; idle objects are lent last-returned first.
// The server owns the pool; every operation is thread-safe.

#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "zelno-rpc/data_factory.h"

namespace zelno {
namespace rpc {

class SimpleDataPool {
public:
    struct Stat {
        uint32_t nfree;
        uint32_t ncreated;
    };

    // factory may be null: the pool then lends null and holds nothing new.
    explicit SimpleDataPool(const DataFactory* factory);
    // Destroys the idle objects with the factory.
    ~SimpleDataPool();

    // An idle object, else a new one from the factory; null when the factory fails or is missing.
    void* Borrow();
    // Takes an object back for reuse (destroyed with the factory when the pool cannot grow).
    void Return(void* data);
    // Makes sure n objects can be held and creates objects up to n (stops at the first failure).
    void Reserve(uint32_t n);
    // Destroys the idle objects with the old factory, forgets the counts, adopts `factory`.
    // Objects lent out at this moment join the new pool when they come back.
    void Reset(const DataFactory* factory);

    Stat stat() const;

private:
    SimpleDataPool(const SimpleDataPool&) = delete;
    SimpleDataPool& operator=(const SimpleDataPool&) = delete;

    mutable std::mutex _mutex;
    uint32_t _capacity;
    uint32_t _size;
    std::atomic<uint32_t> _ncreated;
    void** _pool;
    const DataFactory* _factory;
};

}  // namespace rpc
}  // namespace zelno
