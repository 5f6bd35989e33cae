#include "proto/build_version.h"

#include <cstdio>

#include "base/logging.h"

namespace tovrafs {

uint64_t pack_build_version(const std::string& text) {
    unsigned char major_part = 0;
    unsigned char minor_part = 0;
    unsigned short build_part = 0;
    unsigned int revision_part = 0;
    int parts = std::sscanf(text.c_str(), "%hhu-%hhu-%hu-%u", &major_part, &minor_part,
                            &build_part, &revision_part);
    // An empty text is EOF to sscanf, which read no part of it.
    if (parts < 0) {
        parts = 0;
    }
    if (parts < 4) {
        LOG(ERROR) << "parse tovrafs version failed:" << text << ", split version seg num:"
                   << parts;
    }
    return (static_cast<uint64_t>(major_part) << 56) | (static_cast<uint64_t>(minor_part) << 48) |
           (static_cast<uint64_t>(build_part) << 32) | revision_part;
}

}  // namespace tovrafs
