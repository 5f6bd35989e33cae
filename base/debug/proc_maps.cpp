#include "base/debug/proc_maps.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/logging.h"
#include "base/strings/string_split.h"

namespace base {
namespace debug {

bool ReadProcMaps(std::string* proc_maps) {
    proc_maps->clear();
    int fd;
    do {
        fd = open("/proc/self/maps", O_RDONLY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    const size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    bool ok = true;
    while (true) {
        // The kernel builds the text a page at a time and may change the map between reads, so
        // each read asks for at most one page.
        const size_t old_size = proc_maps->size();
        proc_maps->resize(old_size + page_size);
        ssize_t num_read;
        do {
            num_read = read(fd, &(*proc_maps)[old_size], page_size);
        } while (num_read < 0 && errno == EINTR);
        if (num_read < 0) {
            proc_maps->clear();
            ok = false;
            break;
        }
        proc_maps->resize(old_size + static_cast<size_t>(num_read));
        if (num_read == 0) {
            break;
        }
        // [vsyscall] is the last line of the map; stopping there avoids a read past it that
        // some kernels answer with an error.
        if (proc_maps->find(" [vsyscall]\n", old_size) != std::string::npos) {
            break;
        }
    }
    close(fd);
    return ok;
}

bool ParseProcMaps(const std::string& input, std::vector<MappedMemoryRegion>* regions_out) {
    CHECK(regions_out);
    std::vector<std::string> lines;
    SplitString(input, '\n', &lines);
    if (lines.empty() || !lines.back().empty()) {
        return false;
    }
    lines.pop_back();

    std::vector<MappedMemoryRegion> regions;
    for (const std::string& line : lines) {
        MappedMemoryRegion region;
        char permissions[5] = {'\0'};
        unsigned long long offset = 0;
        unsigned char device_major = 0;
        unsigned char device_minor = 0;
        long inode = 0;
        int path_index = static_cast<int>(line.size());
        if (sscanf(line.c_str(), "%lx-%lx %4c %llx %hhx:%hhx %ld %n", &region.start, &region.end,
                   permissions, &offset, &device_major, &device_minor, &inode, &path_index) < 7) {
            return false;
        }
        region.offset = offset;
        region.permissions = 0;
        if (permissions[0] == 'r') {
            region.permissions |= MappedMemoryRegion::READ;
        } else if (permissions[0] != '-') {
            return false;
        }
        if (permissions[1] == 'w') {
            region.permissions |= MappedMemoryRegion::WRITE;
        } else if (permissions[1] != '-') {
            return false;
        }
        if (permissions[2] == 'x') {
            region.permissions |= MappedMemoryRegion::EXECUTE;
        } else if (permissions[2] != '-') {
            return false;
        }
        if (permissions[3] == 'p') {
            region.permissions |= MappedMemoryRegion::PRIVATE;
        } else if (permissions[3] != 's' && permissions[3] != 'S') {
            return false;
        }
        region.path.assign(line, static_cast<size_t>(path_index), std::string::npos);
        regions.push_back(std::move(region));
    }
    regions_out->swap(regions);
    return true;
}

}  // namespace debug
}  // namespace base
