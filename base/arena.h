// Bump allocation from growing blocks, freed all at once.
//
// Small requests share blocks whose size doubles from initial_block_size up to max_block_size;
// a request larger than a quarter of the next block size gets a dedicated block of its own size.
// An arena belongs to one thread at a time. Memory handed out stays valid until clear(), swap()
// with an arena that is then destroyed, or destruction.

#pragma once

#include <stddef.h>
#include <stdint.h>

namespace base {

struct ArenaOptions {
    size_t initial_block_size = 64;
    size_t max_block_size = 8192;

    ArenaOptions() = default;
};

class Arena {
public:
    // Start of every allocate_aligned() result.
    static const size_t kAlignment = 16;

    explicit Arena(const ArenaOptions& options = ArenaOptions());
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // n bytes, unaligned, right behind the previous allocation when the current block has room.
    // Null when memory is exhausted (the arena is then unchanged).
    void* allocate(size_t n) {
        if (_cur_block != nullptr && _cur_block->left_space() >= n) {
            void* p = _cur_block->data + _cur_block->alloc_size;
            _cur_block->alloc_size += static_cast<uint32_t>(n);
            return p;
        }
        return allocate_in_other_blocks(n);
    }

    // As allocate(), with the start aligned to kAlignment bytes.
    void* allocate_aligned(size_t n);

    // Frees every block. The arena starts again empty with the default options, whatever options
    // it was made with.
    void clear();

    void swap(Arena& other);

private:
    struct Block {
        Block* next;
        uint32_t alloc_size;  // bytes handed out
        uint32_t size;        // payload capacity
        char data[0];

        size_t left_space() const { return size - alloc_size; }
    };

    void* allocate_in_other_blocks(size_t n);
    // A block of size payload bytes with nothing handed out, or null.
    static Block* new_block(size_t size);
    void free_blocks();

    Block* _cur_block;
    // Blocks no longer filled: dedicated blocks and retired current blocks, newest first.
    Block* _isolated_blocks;
    // Size of the next shared block.
    size_t _block_size;
    ArenaOptions _options;
};

}  // namespace base
