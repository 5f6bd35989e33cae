#include "base/arena.h"

#include <stdlib.h>

#include <algorithm>

namespace base {

Arena::Arena(const ArenaOptions& options)
    : _cur_block(nullptr), _isolated_blocks(nullptr), _block_size(options.initial_block_size),
      _options(options) {}

Arena::~Arena() { free_blocks(); }

void Arena::free_blocks() {
    free(_cur_block);
    _cur_block = nullptr;
    while (_isolated_blocks != nullptr) {
        Block* next = _isolated_blocks->next;
        free(_isolated_blocks);
        _isolated_blocks = next;
    }
}

void Arena::clear() {
    free_blocks();
    _options = ArenaOptions();
    _block_size = _options.initial_block_size;
}

void Arena::swap(Arena& other) {
    std::swap(_cur_block, other._cur_block);
    std::swap(_isolated_blocks, other._isolated_blocks);
    std::swap(_block_size, other._block_size);
    std::swap(_options, other._options);
}

Arena::Block* Arena::new_block(size_t size) {
    static_assert(offsetof(Block, data) % kAlignment == 0, "block payloads must start aligned");
    // Block sizes are 32-bit fields.
    if (size > UINT32_MAX) {
        return nullptr;
    }
    Block* b = static_cast<Block*>(malloc(offsetof(Block, data) + size));
    if (b == nullptr) {
        return nullptr;
    }
    b->next = nullptr;
    b->alloc_size = 0;
    b->size = static_cast<uint32_t>(size);
    return b;
}

void* Arena::allocate_in_other_blocks(size_t n) {
    if (n > _block_size / 4) {
        Block* b = new_block(n);
        if (b == nullptr) {
            return nullptr;
        }
        b->alloc_size = static_cast<uint32_t>(n);
        b->next = _isolated_blocks;
        _isolated_blocks = b;
        return b->data;
    }
    // The first shared block keeps the initial size; each later one doubles up to the maximum.
    const size_t block_size =
        _cur_block == nullptr ? _block_size : std::min(2 * _block_size, _options.max_block_size);
    Block* b = new_block(std::max(block_size, n));
    if (b == nullptr) {
        return nullptr;
    }
    b->alloc_size = static_cast<uint32_t>(n);
    _block_size = block_size;
    if (_cur_block != nullptr) {
        _cur_block->next = _isolated_blocks;
        _isolated_blocks = _cur_block;
    }
    _cur_block = b;
    return b->data;
}

void* Arena::allocate_aligned(size_t n) {
    if (_cur_block != nullptr) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(_cur_block->data) + _cur_block->alloc_size;
        const size_t pad = (kAlignment - start % kAlignment) % kAlignment;
        if (_cur_block->left_space() >= pad && _cur_block->left_space() - pad >= n) {
            _cur_block->alloc_size += static_cast<uint32_t>(pad + n);
            return reinterpret_cast<void*>(start + pad);
        }
    }
    // Block payloads start 16 bytes into a malloc'ed block, so they are already aligned.
    return allocate_in_other_blocks(n);
}

}  // namespace base
