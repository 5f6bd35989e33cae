#include "proto/block_entry.h"

#include "base/strings/percent_encoding.h"

namespace tovrafs {

std::string make_block_entry(std::string_view object_key, uint64_t block_index, uint64_t inode) {
    std::string entry;
    entry.reserve(object_key.size() * 3 + 42);
    base::AppendPercentEncoded(base::StringPiece(object_key.data(), object_key.size()),
                               /*keep_slash=*/false, &entry);
    entry.push_back(':');
    entry.append(std::to_string(block_index));
    entry.push_back(':');
    entry.append(std::to_string(inode));
    return entry;
}

}  // namespace tovrafs
