// zthread::ListOfABAFreeId: a compact list of versioned ids (call ids, zthread ids) into which an
// owner adds the ids of outstanding work and later applies one function to every id still alive.
// Positions whose id has ended are reused by later adds, so the list grows only while more than
// a few consecutive positions hold live ids. Not synchronised: the owner serialises every call.

#pragma once

#include <errno.h>
#include <stdint.h>

#include <new>

namespace zthread {

// Traits: BLOCK_SIZE (positions per block), MAX_ENTRIES (adds give EAGAIN beyond it), ID_INIT (an
// empty position) and static bool exists(Id).
template <typename Id, typename Traits>
class ListOfABAFreeId {
public:
    ListOfABAFreeId() : _cur_block(&_head_block), _cur_index(0), _nblock(1) {
        for (uint32_t i = 0; i < Traits::BLOCK_SIZE; ++i) {
            _head_block.ids[i] = Traits::ID_INIT;
        }
        _head_block.next = nullptr;
    }

    ~ListOfABAFreeId() {
        IdBlock* p = _head_block.next;
        while (p != nullptr) {
            IdBlock* next = p->next;
            delete p;
            p = next;
        }
    }

    // 0, EAGAIN (the list would exceed MAX_ENTRIES) or ENOMEM; the id is not added on failure.
    int add(Id id) {
        Id* saved_pos[4];
        for (int i = 0; i < 4; ++i) {
            Id* const pos = _cur_block->ids + _cur_index;
            forward_index();
            if (*pos == Traits::ID_INIT || !Traits::exists(*pos)) {
                *pos = id;
                return 0;
            }
            saved_pos[i] = pos;
        }
        // The next four positions hold live ids: insert a block at the cursor and spread them
        // so that the next pass finds free positions between them.
        if (_nblock * Traits::BLOCK_SIZE > Traits::MAX_ENTRIES) {
            return EAGAIN;
        }
        IdBlock* const new_block = new (std::nothrow) IdBlock;
        if (new_block == nullptr) {
            return ENOMEM;
        }
        ++_nblock;
        for (uint32_t i = 0; i < _cur_index; ++i) {
            new_block->ids[i] = Traits::ID_INIT;
        }
        for (uint32_t i = _cur_index; i < Traits::BLOCK_SIZE; ++i) {
            new_block->ids[i] = _cur_block->ids[i];
            _cur_block->ids[i] = Traits::ID_INIT;
        }
        new_block->next = _cur_block->next;
        _cur_block->next = new_block;
        _cur_block->ids[_cur_index] = *saved_pos[2];
        *saved_pos[2] = *saved_pos[1];
        *saved_pos[1] = Traits::ID_INIT;
        forward_index();
        forward_index();
        _cur_block->ids[_cur_index] = *saved_pos[3];
        *saved_pos[3] = Traits::ID_INIT;
        forward_index();
        _cur_block->ids[_cur_index] = id;
        forward_index();
        return 0;
    }

    // Calls f(&id) on every position holding an id that still exists, block by block.
    template <typename Function>
    void apply(const Function& f) {
        for (IdBlock* p = &_head_block; p != nullptr; p = p->next) {
            for (uint32_t i = 0; i < Traits::BLOCK_SIZE; ++i) {
                if (p->ids[i] != Traits::ID_INIT && Traits::exists(p->ids[i])) {
                    f(p->ids + i);
                }
            }
        }
    }

    // 0 when n is 0; else counts[0] = the number of positions, and 1.
    size_t get_sizes(size_t* counts, size_t n) const {
        if (n == 0) {
            return 0;
        }
        counts[0] = static_cast<size_t>(_nblock) * Traits::BLOCK_SIZE;
        return 1;
    }

private:
    ListOfABAFreeId(const ListOfABAFreeId&) = delete;
    void operator=(const ListOfABAFreeId&) = delete;

    struct IdBlock {
        Id ids[Traits::BLOCK_SIZE];
        IdBlock* next;
    };

    void forward_index() {
        if (++_cur_index >= Traits::BLOCK_SIZE) {
            _cur_index = 0;
            _cur_block = _cur_block->next != nullptr ? _cur_block->next : &_head_block;
        }
    }

    IdBlock* _cur_block;
    uint32_t _cur_index;
    uint32_t _nblock;
    IdBlock _head_block;
};

}  // namespace zthread
