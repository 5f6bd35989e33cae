// zsl::mempool: the allocator interface of the zsl library, and zsl::syspool, its implementation
// on the C library's heap.
//
// Everything zsl allocates (text buffers, resource pools) goes through a mempool, so a caller can
// hand in its own allocator. Blocks are given back with the size they were asked with.

#pragma once

#include <stddef.h>

namespace zsl {

class mempool {
public:
    // A block of size bytes, or null when the allocator refuses. Thread safety is the
    // implementation's business; syspool's is that of malloc.
    virtual void* malloc(size_t size) = 0;
    // Gives back a block from malloc; size is the size it was asked with.
    virtual void free(void* p, size_t size) = 0;
    virtual ~mempool() {}
};

// malloc and free of the C library; the size of free is not used. Stateless.
class syspool : public mempool {
public:
    void* malloc(size_t size) override;
    void free(void* p, size_t size) override;
};

}  // namespace zsl
