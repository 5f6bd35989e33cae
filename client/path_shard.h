// The shard of a path, shared by the attribute cache and the open-file table: both spread their
// entries over 256 independently locked shards by this hash of the absolute path.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace tovrafs {

// h = h * 101 + byte over the path's bytes, taken modulo 256. Only the low 8 bits of h matter, so
// signed and unsigned bytes give the same index. The empty path is in shard 0.
inline uint32_t path_shard_index(const std::string& path) {
    uint8_t h = 0;
    for (const char c : path) {
        h = static_cast<uint8_t>(h * 101 + static_cast<uint8_t>(c));
    }
    return h;
}

}  // namespace tovrafs
