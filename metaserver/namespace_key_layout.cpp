// The namespace's key layout in the metadata group's key-value store. The store orders keys by
// unsigned bytes; ranges rely on "/" (0x2F) sorting below the digits and "@" (0x40) above them,
// so a number that merely starts with the same digits (12 against 1) falls outside a range.

#include <errno.h>
#include <stdlib.h>

#include "metaserver/namespace.h"

namespace tovrafs {

namespace {

const char SEPARATOR[] = "//";

// Converts key[begin, stop) as the C library's unsigned decimal conversion does; true when the
// conversion ends exactly at stop. An empty field reads as 0.
bool parse_number(const std::string& key, size_t begin, size_t stop, uint64_t* value) {
    // strtoull needs a terminated field: copy it, names after it may hold anything.
    const std::string field = key.substr(begin, stop - begin);
    char* end = nullptr;
    *value = strtoull(field.c_str(), &end, 10);
    return end == field.c_str() + field.size();
}

}  // namespace

std::string Namespace::generate_entry_key(uint64_t nsid, uint64_t parent_ino,
                                          const std::string& name) {
    std::string key = std::to_string(nsid);
    key += SEPARATOR;
    key += std::to_string(parent_ino);
    key += SEPARATOR;
    key += name;
    return key;
}

bool Namespace::parse_entry_key(const std::string& key, uint64_t* nsid, uint64_t* inode,
                                std::string* name) {
    const size_t first = key.find(SEPARATOR);
    if (first == std::string::npos || !parse_number(key, 0, first, nsid)) {
        return false;
    }
    const size_t second = key.find(SEPARATOR, first + 2);
    if (second == std::string::npos || !parse_number(key, first + 2, second, inode)) {
        return false;
    }
    name->assign(key, second + 2, std::string::npos);
    return true;
}

std::string Namespace::generate_job_key(uint64_t nsid, const std::string& uuid) {
    std::string key = std::to_string(nsid);
    key += SEPARATOR;
    key += uuid;
    return key;
}

bool Namespace::parse_job_key(const std::string& key, uint64_t* nsid, std::string* uuid) {
    const size_t first = key.find(SEPARATOR);
    if (first == std::string::npos || !parse_number(key, 0, first, nsid)) {
        return false;
    }
    uuid->assign(key, first + 2, std::string::npos);
    return true;
}

std::string Namespace::generate_readdir_marker(bool is_dir, uint64_t inode,
                                               const std::string& entry_name) {
    std::string marker = is_dir ? "dir" : "file";
    marker += '/';
    marker += std::to_string(inode);
    marker += '/';
    marker += entry_name;
    return marker;
}

bool Namespace::parse_readdir_marker(const std::string& marker, bool* is_dir, uint64_t* inode,
                                     std::string* entry_name) {
    const size_t first = marker.find('/');
    if (first == std::string::npos) {
        return false;
    }
    const size_t second = marker.find('/', first + 1);
    if (second == std::string::npos || marker.find('/', second + 1) != std::string::npos) {
        return false;
    }
    const std::string word = marker.substr(0, first);
    if (word == "dir") {
        *is_dir = true;
    } else if (word == "file") {
        *is_dir = false;
    } else {
        return false;
    }
    if (!parse_number(marker, first + 1, second, inode)) {
        return false;
    }
    entry_name->assign(marker, second + 1, std::string::npos);
    return true;
}

void Namespace::kv_storage_key_range(uint64_t nsid, std::string* begin, std::string* end) {
    const std::string prefix = std::to_string(nsid);
    *begin = prefix + "//";
    *end = prefix + "/@";
}

void Namespace::kv_storage_inode_range(uint64_t nsid, uint64_t inode, std::string* begin,
                                       std::string* end) {
    const std::string prefix = std::to_string(nsid) + "//" + std::to_string(inode);
    *begin = prefix + "//";
    *end = prefix + "/@";
}

}  // namespace tovrafs
