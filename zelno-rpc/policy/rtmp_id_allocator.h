// Id allocators of an RTMP connection: chunk stream ids for the streams this side sends on, and
// message stream ids for the streams a server creates. Released ids are handed out again before
// new ones, the most recently released first. Not thread-safe: the connection guards both with its
// stream mutex.

#pragma once

#include <stdint.h>

#include <vector>

namespace zelno {
namespace rpc {
namespace policy {

// Chunk stream ids 3 to 65599 (2 is the control chunk stream). The counter of new ids goes back
// to 3 after 65599 and then skips ids still in use, so an id is never held twice.
class RtmpChunkStreamIdAllocator {
public:
    static const uint32_t FIRST_ID = 3;

    RtmpChunkStreamIdAllocator() : _next_id(FIRST_ID), _in_use_count(0) {}

    // False when every id is in use.
    bool Allocate(uint32_t* id);
    // Gives back an id from Allocate; ids not held are ignored (and logged).
    void Deallocate(uint32_t id);
    uint32_t in_use_count() const { return _in_use_count; }

private:
    bool IsInUse(uint32_t id) const;
    void SetInUse(uint32_t id, bool in_use);

    uint32_t _next_id;
    uint32_t _in_use_count;
    std::vector<uint32_t> _free_ids;
    std::vector<uint64_t> _in_use;  // bitmap, grown as higher ids are handed out
};

// Message stream ids from 1 upward; 0 is the connection's control stream and 4294967295 is never
// handed out.
class RtmpMessageStreamIdAllocator {
public:
    RtmpMessageStreamIdAllocator() : _next_id(1) { _free_ids.reserve(32); }

    // False when the ids are exhausted.
    bool Allocate(uint32_t* id);
    void Deallocate(uint32_t id) { _free_ids.push_back(id); }

private:
    uint32_t _next_id;
    std::vector<uint32_t> _free_ids;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
