// Body streams over a byte range of a file, with positioned reads and writes: several streams may
// share one descriptor (the parts of a parallel transfer) without disturbing each other.

#pragma once

#include <sys/types.h>

#include "cppsdk/include/zcesdk/io/stream.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class FileInputStream : public InputStream {
public:
    // Opens path read-only and owns the descriptor. On failure last_error() holds the errno, the
    // descriptor is -1 and size and positions are 0.
    FileInputStream(const std::string& path, int64_t offset, int64_t size);
    // Reads fd from offset on, at most size bytes; a negative size means the rest of the file
    // (from fstat; when fstat fails, last_error() holds its errno and the size is -1). fd is
    // closed at destruction only when own_fd.
    FileInputStream(int fd, int64_t offset, int64_t size, bool own_fd);
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    int last_error() const override { return _last_error; }
    std::string last_error_msg() const override;
    // Moves to offset + position; returns 0 (no bounds check).
    int64_t seek(int64_t position) override;
    int64_t tell() override { return _offset - _start_pos; }
    // -1 with last_error() set on a failed read.
    int64_t read(char* buffer, int64_t size) override;
    int64_t get_size() override { return _size; }
    // Reads up to size bytes into *out, replacing it only when something was read.
    virtual int64_t read(int64_t size, std::string* out);

    int fd() const { return _fd; }
    // File offset of the range's start.
    off_t start_offset() const { return _start_pos; }

private:
    int init_by_fd(int64_t offset, int64_t size);

    int _fd;
    int64_t _size = 0;
    off_t _start_pos = 0;
    off_t _offset = 0;
    int _last_error = 0;
    bool _own_fd;
};

class FileOutputStream : public OutputStream {
public:
    // Opens path for writing, creating it with mode 0666 (before the umask) and never truncating
    // it; owns the descriptor. On failure the descriptor is -1 and last_error() holds the errno.
    FileOutputStream(const std::string& path, int64_t offset);
    FileOutputStream(int fd, int64_t offset, bool own_fd);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    int last_error() const override { return _last_error; }
    std::string last_error_msg() const override;
    int64_t seek(int64_t position) override;
    int64_t tell() override { return _offset - _start_pos; }
    // One positioned write; -1 with last_error() set on failure; a short write is returned as such.
    int64_t write(const char* data, int64_t size) override;
    int64_t reserve(int64_t size) override { return 0; }
    virtual int64_t write(const std::string& data);

    int fd() const { return _fd; }

private:
    int _fd;
    off_t _start_pos;
    off_t _offset;
    int _last_error = 0;
    bool _own_fd;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
