// base::SingleThreadedPool: fixed-size nodes carved from blocks of BLOCK_SIZE bytes, for
// containers that would otherwise allocate every node on its own (the chain nodes of
// base::FlatMap).
//
// Returned nodes are reused first, newest first. Blocks go back to the C allocator only on
// reset() or destruction. Not thread-safe: a pool belongs to its container's owner.

#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <utility>

namespace base {

template <size_t ITEM_SIZE_IN, size_t BLOCK_SIZE_IN, size_t MIN_NITEM = 1>
class SingleThreadedPool {
public:
    static constexpr size_t ITEM_SIZE = ITEM_SIZE_IN;
    static constexpr size_t BLOCK_SIZE = BLOCK_SIZE_IN;
    // Bytes of a block left for nodes behind its header.
    static constexpr size_t INUSE_SIZE = BLOCK_SIZE - sizeof(size_t) - sizeof(void*);
    static constexpr size_t NITEM = INUSE_SIZE >= ITEM_SIZE ? INUSE_SIZE / ITEM_SIZE : MIN_NITEM;

    union Node {
        Node* next;
        char spaces[ITEM_SIZE];
    };

    struct Block {
        size_t nalloc;  // nodes handed out from this block
        Block* next;    // the older block
        Node nodes[NITEM];
    };

    SingleThreadedPool() : _free_nodes(nullptr), _blocks(nullptr) {}
    ~SingleThreadedPool() { reset(); }
    SingleThreadedPool(const SingleThreadedPool&) = delete;
    SingleThreadedPool& operator=(const SingleThreadedPool&) = delete;

    void swap(SingleThreadedPool& other) {
        std::swap(_free_nodes, other._free_nodes);
        std::swap(_blocks, other._blocks);
    }

    // Storage for one item of ITEM_SIZE bytes, or null when no block can be allocated.
    void* get() {
        if (_free_nodes != nullptr) {
            Node* node = _free_nodes;
            _free_nodes = node->next;
            return node->spaces;
        }
        if (_blocks == nullptr || _blocks->nalloc >= NITEM) {
            Block* block = static_cast<Block*>(malloc(sizeof(Block)));
            if (block == nullptr) {
                return nullptr;
            }
            block->nalloc = 0;
            block->next = _blocks;
            _blocks = block;
        }
        return _blocks->nodes[_blocks->nalloc++].spaces;
    }

    // Gives back storage that get() returned.
    void back(void* spaces) {
        if (spaces != nullptr) {
            Node* node = static_cast<Node*>(spaces);
            node->next = _free_nodes;
            _free_nodes = node;
        }
    }

    // Frees every block; storage handed out before becomes invalid.
    void reset() {
        _free_nodes = nullptr;
        while (_blocks != nullptr) {
            Block* next = _blocks->next;
            free(_blocks);
            _blocks = next;
        }
    }

    // Nodes in all blocks, handed out or not yet.
    size_t count_allocated() const {
        size_t n = 0;
        for (const Block* b = _blocks; b != nullptr; b = b->next) {
            n += NITEM;
        }
        return n;
    }

    // Nodes waiting in the free list.
    size_t count_free() const {
        size_t n = 0;
        for (const Node* p = _free_nodes; p != nullptr; p = p->next) {
            ++n;
        }
        return n;
    }

    // Nodes handed out and not given back.
    size_t count_active() const {
        size_t n = 0;
        for (const Block* b = _blocks; b != nullptr; b = b->next) {
            n += b->nalloc;
        }
        return n - count_free();
    }

private:
    Node* _free_nodes;
    Block* _blocks;  // newest first
};

}  // namespace base
