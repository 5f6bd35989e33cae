#include "proto/build_version.h"

#include <cstdio>

namespace tovrafs {

int pack_build_version(const std::string& text, uint64_t* packed) {
    unsigned char major_part = 0;
    unsigned char minor_part = 0;
    unsigned short build_part = 0;
    unsigned int revision_part = 0;
    const int parts = std::sscanf(text.c_str(), "%hhu-%hhu-%hu-%u", &major_part, &minor_part,
                                  &build_part, &revision_part);
    *packed = (static_cast<uint64_t>(major_part) << 56) |
              (static_cast<uint64_t>(minor_part) << 48) |
              (static_cast<uint64_t>(build_part) << 32) | revision_part;
    return parts < 0 ? 0 : parts;
}

}  // namespace tovrafs
