// base::SingleIOBuf: a buffer kept in one contiguous region of a block, for code that needs its
// bytes flat (builders that grow downward, messages parsed in place).
//
// The region is a counted reference; copies share it. The block regions are cut from is kept
// between allocations: from the thread's block cache for regions up to a block's payload, a block
// of its own for larger ones. One thread at a time.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/iobuf.h"

namespace base {

class SingleIOBuf {
public:
    SingleIOBuf();
    // Shares the other's region only.
    SingleIOBuf(const SingleIOBuf& other);
    SingleIOBuf& operator=(const SingleIOBuf& other);
    ~SingleIOBuf() { reset(); }

    // A region of size bytes, which becomes the current one; its address, or null with ENOMEM.
    void* alloc(uint32_t size);
    // Moves to a larger region of new_size bytes: the last in_use_back bytes of the old region go
    // to the end of the new one, its first in_use_front bytes to the start. The new region's
    // start, or null with EINVAL (new_size not larger, no region, or in-use counts beyond the old
    // region; logged at ERROR severity) or ENOMEM.
    void* reallocate_downward(uint32_t new_size, uint32_t in_use_back, uint32_t in_use_front);
    // The first msg_size bytes of buf as the region, shared without a copy when buf's first
    // reference holds them. False when buf is shorter (logged at ERROR severity) or memory is
    // short.
    bool assign(const IOBuf& buf, uint32_t msg_size);
    // The caller's memory as the region; deleter(data) runs when the last user lets go (null means
    // free). 0, or -1 when size is 2^32 - 100 or more (logged at FATAL severity) or memory is short.
    int assign_user_data(void* data, size_t size, void (*deleter)(void*));
    // Appends the region to buf as a counted reference.
    void append_to(IOBuf* buf) const;

    const void* get_begin() const;
    uint32_t get_length() const { return _cur_ref.length; }
    const IOBuf::BlockRef& get_cur_ref() const { return _cur_ref; }
    const IOBuf::Block* get_cur_block() const { return _cur_block; }
    size_t backing_block_num() const { return _cur_ref.block != nullptr ? 1 : 0; }

    // reset() when p is the region's start.
    void deallocate(void* p);
    // Hands the kept block back and releases the region.
    void reset();
    void swap(SingleIOBuf& other);

    // Adjust the count of a block (an IOBuf::Block*).
    static void target_block_inc_ref(void* b);
    static void target_block_dec_ref(void* b);

private:
    // A block with room for size more bytes as _cur_block; null with ENOMEM.
    IOBuf::Block* _alloc_block(uint32_t size);
    void _release_cur_block();
    // Takes size bytes at the end of _cur_block's handed-out bytes as the region.
    void* _take_region(uint32_t size);

    IOBuf::Block* _cur_block;   // owned count
    uint32_t _block_size;       // 0: an ordinary block; else the total size of a sized block
    IOBuf::BlockRef _cur_ref;   // the region, counted
};

}  // namespace base
