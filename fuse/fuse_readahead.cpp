#include "fuse/fuse_readahead.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "base/logging.h"
#include "common/file_io.h"
#include "common/zthread_runner.h"

namespace tovrafs {

namespace {

constexpr unsigned kReadaheadDelayMs = 2000;

bool resolve_path(const std::string& path, std::string* resolved) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) {
        return false;
    }
    resolved->assign(buffer);
    return true;
}

// The fields of one mount-table line that the tuning needs. A line that runs out of fields before
// the source is no mount line to us.
bool parse_mountinfo_line(const char* line, std::string* device, std::string* mountpoint,
                          std::string* type) {
    std::vector<std::string> fields;
    const char* cursor = line;
    while (*cursor != '\0') {
        while (*cursor == ' ') {
            ++cursor;
        }
        if (*cursor == '\0') {
            break;
        }
        const char* end = strchr(cursor, ' ');
        if (end == nullptr) {
            end = cursor + strlen(cursor);
        }
        fields.emplace_back(cursor, end - cursor);
        cursor = end;
    }
    if (fields.size() < 5) {
        return false;
    }
    for (size_t i = 5; i < fields.size(); ++i) {
        if (fields[i] == "-") {
            if (i + 2 >= fields.size()) {
                return false;
            }
            *device = fields[2];
            *mountpoint = fields[4];
            *type = fields[i + 1];
            return true;
        }
    }
    return false;
}

void raise_device_readahead(const std::string& path, unsigned long readahead_kb) {
    uint64_t current = 0;
    if (get_value_from_file(path, &current) != 0) {
        LOG(WARNING) << path << " fail to read the default value";
        return;
    }
    if (current < readahead_kb) {
        if (put_value_to_file(path, readahead_kb) == 0) {
            LOG(INFO) << path << " change from the default value " << current << " to " << readahead_kb;
        }
        return;
    }
    LOG(INFO) << path << " not change, since the default value " << current << " larger or equal than "
              << readahead_kb;
}

}  // namespace

void fuse_apply_readahead_config(const std::string& fuse_sub_type, const std::string& mountpoint,
                                 unsigned long readahead_kb) {
    delay_execute(kReadaheadDelayMs, [fuse_sub_type, mountpoint, readahead_kb] {
        fuse_apply_readahead_config_in_background(fuse_sub_type, mountpoint, readahead_kb);
    });
}

void fuse_apply_readahead_config_in_background(const std::string& fuse_sub_type,
                                               const std::string& mountpoint,
                                               unsigned long readahead_kb) {
    fuse_apply_readahead_config_from("/proc/self/mountinfo", "/sys/class/bdi/", fuse_sub_type, mountpoint,
                                     readahead_kb);
}

void fuse_apply_readahead_config_from(const std::string& mountinfo_path, const std::string& bdi_root,
                                      const std::string& fuse_sub_type, const std::string& mountpoint,
                                      unsigned long readahead_kb) {
    std::string resolved_mountpoint;
    if (!resolve_path(mountpoint, &resolved_mountpoint)) {
        PLOG(WARNING) << "can not get real path for " << mountpoint;
        return;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> table(fopen(mountinfo_path.c_str(), "r"), fclose);
    if (!table) {
        PLOG(WARNING) << "can not open " << mountinfo_path;
        return;
    }
    const std::string wanted_type = "fuse." + fuse_sub_type;
    char line[1024];
    while (fgets(line, sizeof(line), table.get()) != nullptr) {
        std::string device;
        std::string line_mountpoint;
        std::string type;
        if (!parse_mountinfo_line(line, &device, &line_mountpoint, &type) || type != wanted_type) {
            continue;
        }
        std::string resolved_line_mountpoint;
        if (!resolve_path(line_mountpoint, &resolved_line_mountpoint) ||
            resolved_line_mountpoint != resolved_mountpoint) {
            continue;
        }
        raise_device_readahead(bdi_root + device + "/read_ahead_kb", readahead_kb);
        return;
    }
    LOG(WARNING) << "mountpoint " << mountpoint << " with sub type " << fuse_sub_type << " not found";
}

}  // namespace tovrafs
