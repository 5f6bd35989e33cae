#include "proto/block_entry.h"

namespace tovrafs {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string make_block_entry(std::string_view object_key, uint64_t block_index, uint64_t inode) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string entry;
    entry.reserve(object_key.size() * 3 + 42);
    for (const char byte : object_key) {
        const auto c = static_cast<unsigned char>(byte);
        if (is_unreserved(c)) {
            entry.push_back(byte);
        } else {
            entry.push_back('%');
            entry.push_back(kHex[c >> 4]);
            entry.push_back(kHex[c & 0xF]);
        }
    }
    entry.push_back(':');
    entry.append(std::to_string(block_index));
    entry.push_back(':');
    entry.append(std::to_string(inode));
    return entry;
}

}  // namespace tovrafs
