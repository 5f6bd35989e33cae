#include "zelno-rpc/policy/rtmp_id_allocator.h"

#include "base/logging.h"
#include "zelno-rpc/policy/rtmp_chunk.h"

namespace zelno {
namespace rpc {
namespace policy {

bool RtmpChunkStreamIdAllocator::IsInUse(uint32_t id) const {
    const size_t word = id / 64;
    return word < _in_use.size() && (_in_use[word] >> (id % 64) & 1) != 0;
}

void RtmpChunkStreamIdAllocator::SetInUse(uint32_t id, bool in_use) {
    const size_t word = id / 64;
    if (word >= _in_use.size()) {
        _in_use.resize(word + 1, 0);
    }
    if (in_use) {
        _in_use[word] |= (uint64_t)1 << (id % 64);
        ++_in_use_count;
    } else {
        _in_use[word] &= ~((uint64_t)1 << (id % 64));
        --_in_use_count;
    }
}

bool RtmpChunkStreamIdAllocator::Allocate(uint32_t* id) {
    // Released ids are never in use: new ids are counted out only while the free list is empty.
    if (!_free_ids.empty()) {
        *id = _free_ids.back();
        _free_ids.pop_back();
        SetInUse(*id, true);
        return true;
    }
    const uint32_t id_count = RTMP_MAX_CHUNK_STREAM_ID - FIRST_ID + 1;
    for (uint32_t tries = 0; tries < id_count; ++tries) {
        const uint32_t candidate = _next_id;
        _next_id = candidate == RTMP_MAX_CHUNK_STREAM_ID ? FIRST_ID : candidate + 1;
        if (!IsInUse(candidate)) {
            SetInUse(candidate, true);
            *id = candidate;
            return true;
        }
    }
    return false;
}

void RtmpChunkStreamIdAllocator::Deallocate(uint32_t id) {
    if (id < FIRST_ID || id > RTMP_MAX_CHUNK_STREAM_ID || !IsInUse(id)) {
        LOG(ERROR) << "chunk_stream_id=" << id << " is not allocated";
        return;
    }
    SetInUse(id, false);
    _free_ids.push_back(id);
}

bool RtmpMessageStreamIdAllocator::Allocate(uint32_t* id) {
    if (!_free_ids.empty()) {
        *id = _free_ids.back();
        _free_ids.pop_back();
        return true;
    }
    if (_next_id == UINT32_MAX) {
        return false;
    }
    *id = _next_id++;
    return true;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
