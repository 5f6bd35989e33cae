// BlockModeDef: the key layout of block-mode files in the bucket.
//
// In block mode every slice of tovrafs_dataserver_block_size bytes is an object of its own,
//   ".tovrafs/files/" G "/" I "/" S
// G = fmix64(inode) & GROUP_MASK ("%010d", spreads files over 2^20 key ranges), I = the inode
// ("%ju"), S = MAX_BLOCK_INDEX - slice index ("%010d"). S falls as the index grows, so an
// ascending listing returns a file's slices from the highest down, and the 1000 slices of batch b
// are exactly the keys under the batch prefix (last field BATCH_FETCH_PREFIX_START - b, "%07d").
// Every reader and writer of a namespace builds the same keys: tovrafs_dataserver_block_size,
// read at every call, must be the same for all of them.

#pragma once

#include <stdint.h>

#include <string>

namespace tovrafs {

struct BlockModeDef {
    static constexpr int MAX_BUF_SIZE = 100;
    static constexpr uint64_t GROUP_MASK = 1048575;
    static constexpr int BATCH_FETCH_SIZE = 1000;
    static constexpr int BATCH_FETCH_PREFIX_START = 2000000;
    static constexpr int MAX_BLOCK_INDEX = 2000000999;

    // The key of the block object holding file offset off of inode ino.
    static std::string generate_object_id(uint64_t ino, int64_t off);
    // The prefix of every block object of inode ino (ends with "/").
    static std::string generate_object_prefix(uint64_t ino);
    // The prefix of the keys of batch `batch` (slices 1000 * batch to 1000 * batch + 999).
    static std::string generate_batch_prefix(uint64_t ino, int batch);
    // True when key is a block object of ino: its prefix, then only decimal digits; *idx is the
    // slice index. False (and *idx untouched) for any other key.
    static bool parse_object_id(const std::string& key, uint64_t ino, uint32_t* idx);
};

}  // namespace tovrafs
