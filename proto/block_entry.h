// The block entry of a warm-up request (`WarmDataRequest.keys`): the percent-encoded object key,
// the block index and the file's inode number, joined by ":".
//
// In the key, ASCII letters, digits and "-", ".", "_", "~" stay as they are; every other byte, "/"
// and ":" included, becomes "%" and two upper-case hexadecimal digits. An entry therefore holds
// exactly two ":".

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrafs {

// `object_key` is the file's path within its namespace without the leading "/"; `block_index` is
// the byte offset of the block in the object divided by the data service's block size.
std::string make_block_entry(std::string_view object_key, uint64_t block_index, uint64_t inode);

}  // namespace tovrafs
