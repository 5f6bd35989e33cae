// Random GUID texts: 36 characters, groups of 8, 4, 4, 4 and 12 upper-case hexadecimal digits
// joined by hyphens. All 128 bits are random: no version or variant bits are set. Any thread.

#pragma once

#include <stdint.h>

#include <string>

namespace base {

// A new GUID from 16 bytes of system randomness (RandUint64 twice).
std::string GenerateGUID();

// The GUID text of two words: the first word's 16 digits make the first three groups, the
// second word's the last two, most significant digits first, leading zeros kept.
std::string RandomDataToGUIDString(const uint64_t bytes[2]);

}  // namespace base
