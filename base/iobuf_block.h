// The memory blocks behind base::IOBuf, for the code that creates, fills and releases them (the
// buffer, its I/O, streams and adapters). Users of IOBuf need not include this.
//
// A block is one allocation: a 32-byte header, then the payload (ordinary and sized blocks), or a
// header and a deleter for a caller's memory (user-data blocks). Bytes below `size` are handed
// out and never written again; only the block's current owner (a thread cache, a stream or a
// portal) advances `size`.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "base/iobuf.h"

namespace base {

// Set in Block::flags when the payload is a caller's memory, freed through its deleter.
const uint16_t IOBUF_BLOCK_FLAGS_USER_DATA = 1;

struct IOBuf::Block {
    std::atomic<int32_t> nshared;
    uint16_t flags;
    uint16_t abi_check;  // always 0
    uint32_t size;
    uint32_t cap;
    Block* portal_next;  // link while the block sits in a thread cache or a portal's chain
    char* data;

    Block(char* data_in, uint32_t cap_in, uint16_t flags_in)
        : nshared(1), flags(flags_in), abi_check(0), size(0), cap(cap_in), portal_next(nullptr),
          data(data_in) {}

    void inc_ref() { nshared.fetch_add(1, std::memory_order_relaxed); }
    void dec_ref() {
        // acq_rel: the thread that frees must see every write made through other references.
        if (nshared.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            destroy();
        }
    }
    int ref_count() const { return nshared.load(std::memory_order_relaxed); }
    bool full() const { return size >= cap; }
    size_t left_space() const { return cap - size; }

private:
    // Frees the block after its last reference went away.
    void destroy();
};

static_assert(sizeof(IOBuf::Block) == 32, "the block header takes 32 bytes");
static_assert(sizeof(IOBuf::BlockRef) == 16, "a reference takes 16 bytes");
static_assert(sizeof(IOBuf) == 32, "an IOBuf takes 32 bytes");

namespace iobuf {

// Sits right behind the header of a user-data block.
struct UserDataExtension {
    void (*deleter)(void*);
};

// An ordinary block of DEFAULT_BLOCK_SIZE bytes, or a sized block of block_size bytes in all
// (more than the 32-byte header). Counted in the statistics. Null when memory is short.
IOBuf::Block* create_block();
IOBuf::Block* create_block(size_t block_size);
// A block over size bytes of the caller's memory, freed with deleter (free when null). Not
// counted in the statistics. Null when the header cannot be allocated.
IOBuf::Block* create_user_data_block(void* data, uint32_t size, void (*deleter)(void*));

// Reference rings are counted in new_bigview_count().
void count_new_bigview();

}  // namespace iobuf
}  // namespace base
