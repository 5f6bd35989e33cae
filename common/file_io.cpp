#include "common/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/logging.h"
#include "raft/util.h"

namespace tovrafs {

ssize_t file_pread(base::IOPortal* portal, int fd, off_t offset, size_t size) {
    return raft::file_pread(portal, fd, offset, size);
}

ssize_t file_pwrite(const base::IOBuf& data, int fd, off_t offset) {
    return raft::file_pwrite(data, fd, offset);
}

int get_value_from_file(const std::string& path, uint64_t* value) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        PLOG(WARNING) << "fail to open " << path;
        return -1;
    }
    char line[128];
    const bool has_line = fgets(line, sizeof(line), file) != nullptr;
    const int read_errno = errno;
    fclose(file);
    if (!has_line) {
        errno = read_errno;
        PLOG(WARNING) << "fail to read " << path;
        return -1;
    }
    size_t length = strlen(line);
    if (length > 1 && line[length - 1] == '\n') {
        line[--length] = '\0';
    }
    // strtoull would take a sign, blanks and an overflow silently: only plain digits count.
    bool is_number = length > 0;
    for (size_t i = 0; i < length && is_number; ++i) {
        is_number = line[i] >= '0' && line[i] <= '9';
    }
    errno = 0;
    const unsigned long long number = is_number ? strtoull(line, nullptr, 10) : 0;
    if (!is_number || errno == ERANGE) {
        LOG(WARNING) << "invalid value " << line << " in " << path;
        return -1;
    }
    *value = number;
    return 0;
}

int put_value_to_file(const std::string& path, uint64_t value) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        PLOG(WARNING) << "fail to open " << path;
        return -1;
    }
    char text[32];
    const int length = snprintf(text, sizeof(text), "%" PRIu64, value);
    int rc = 0;
    if (write(fd, text, length) != length) {
        PLOG(WARNING) << "fail to write " << path;
        rc = -1;
    }
    close(fd);
    return rc;
}

}  // namespace tovrafs
