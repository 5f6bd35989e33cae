// The memory map of the process, as /proc/self/maps lists it.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace base {
namespace debug {

// One mapping: [start, end) at file offset `offset` of `path`.
struct MappedMemoryRegion {
    enum Permission {
        READ = 1 << 0,
        WRITE = 1 << 1,
        EXECUTE = 1 << 2,
        PRIVATE = 1 << 3,  // copy-on-write; its absence means shared
    };

    uintptr_t start;
    uintptr_t end;  // one past the last byte
    uint64_t offset;
    uint8_t permissions;  // bits of Permission
    std::string path;     // empty for anonymous mappings
};

// Reads the whole of /proc/self/maps into *proc_maps. Returns false (with *proc_maps cleared on a
// read error) when the file cannot be opened or read.
bool ReadProcMaps(std::string* proc_maps);

// Parses the text of /proc/self/maps. Returns false for text that does not end with a newline or
// has a malformed line; *regions_out is replaced only on success. regions_out must not be null.
bool ParseProcMaps(const std::string& input, std::vector<MappedMemoryRegion>* regions_out);

}  // namespace debug
}  // namespace base
