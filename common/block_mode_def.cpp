#include "common/block_mode_def.h"

#include <inttypes.h>
#include <stdio.h>

#include "base/third_party/murmurhash3/murmurhash3.h"
#include "common/config.h"

namespace tovrafs {

namespace {

int group_of(uint64_t ino) {
    return static_cast<int>(base::fmix64(ino) & BlockModeDef::GROUP_MASK);
}

}  // namespace

std::string BlockModeDef::generate_object_id(uint64_t ino, int64_t off) {
    const int32_t index = static_cast<int32_t>(off / FLAGS_tovrafs_dataserver_block_size);
    char buf[MAX_BUF_SIZE];
    snprintf(buf, sizeof(buf), ".tovrafs/files/%010d/%ju/%010d", group_of(ino),
             static_cast<uintmax_t>(ino), static_cast<int32_t>(MAX_BLOCK_INDEX - index));
    return buf;
}

std::string BlockModeDef::generate_object_prefix(uint64_t ino) {
    char buf[MAX_BUF_SIZE];
    snprintf(buf, sizeof(buf), ".tovrafs/files/%010d/%ju/", group_of(ino),
             static_cast<uintmax_t>(ino));
    return buf;
}

std::string BlockModeDef::generate_batch_prefix(uint64_t ino, int batch) {
    char buf[MAX_BUF_SIZE];
    snprintf(buf, sizeof(buf), ".tovrafs/files/%010d/%ju/%07d", group_of(ino),
             static_cast<uintmax_t>(ino), BATCH_FETCH_PREFIX_START - batch);
    return buf;
}

bool BlockModeDef::parse_object_id(const std::string& key, uint64_t ino, uint32_t* idx) {
    const std::string prefix = generate_object_prefix(ino);
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    uint64_t number = 0;
    for (size_t i = prefix.size(); i < key.size(); ++i) {
        const char c = key[i];
        if (c < '0' || c > '9' || number > UINT32_MAX) {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number > UINT32_MAX) {
        return false;
    }
    *idx = static_cast<uint32_t>(MAX_BLOCK_INDEX) - static_cast<uint32_t>(number);
    return true;
}

}  // namespace tovrafs
