// The 32-bit hashes that place servers and requests on a consistent-hashing ring. All are pure
// and thread-safe. The "V" forms hash the concatenation of `pieces` without building it.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/strings/string_piece.h"

namespace zelno {
namespace rpc {
namespace policy {

typedef uint32_t (*HashFunc)(const void* key, size_t length);

// Bits 16..30 of the standard CRC-32 of the key: 0..32767; 0 for an empty key.
uint32_t CRCHash32(const void* key, size_t length);
// The first four bytes of the MD5 digest, byte 0 least significant.
uint32_t MD5Hash32(const void* key, size_t length);
uint32_t MD5Hash32V(const base::StringPiece* pieces, size_t count);
// MurmurHash3 x86_32 with seed 0.
uint32_t MurmurHash32(const void* key, size_t length);
uint32_t MurmurHash32V(const base::StringPiece* pieces, size_t count);

// "murmurhash3", "md5", "crc32", or "user_defined" for any other function.
const char* GetHashName(HashFunc hasher);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
