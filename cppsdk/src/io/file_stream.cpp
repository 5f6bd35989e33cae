#include "cppsdk/include/zcesdk/io/file_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

std::string error_text(int error) { return error == 0 ? std::string() : strerror(error); }

// One pread() or pwrite() at *offset, repeated when a signal cut it short of any byte; moves
// *offset past the bytes moved. -1 with *last_error set on failure.
template <typename Buffer, typename PositionedIo>
int64_t positioned_io(PositionedIo io, int fd, Buffer buffer, size_t size, off_t* offset,
                      int* last_error) {
    ssize_t count;
    do {
        count = io(fd, buffer, size, *offset);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        *last_error = errno;
        return -1;
    }
    *offset += count;
    return count;
}

}  // namespace

FileInputStream::FileInputStream(const std::string& path, int64_t offset, int64_t size)
    : _fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)), _own_fd(true) {
    if (_fd < 0) {
        _last_error = errno;
        _own_fd = false;
        return;
    }
    init_by_fd(offset, size);
}

FileInputStream::FileInputStream(int fd, int64_t offset, int64_t size, bool own_fd)
    : _fd(fd), _own_fd(own_fd) {
    init_by_fd(offset, size);
}

FileInputStream::~FileInputStream() {
    if (_fd >= 0 && _own_fd) {
        close(_fd);
    }
}

int FileInputStream::init_by_fd(int64_t offset, int64_t size) {
    _start_pos = offset;
    _offset = offset;
    if (size >= 0) {
        _size = size;
        return 0;
    }
    struct stat status;
    if (fstat(_fd, &status) != 0) {
        _last_error = errno;
        _size = -1;
        return -1;
    }
    _size = status.st_size - offset;
    return 0;
}

std::string FileInputStream::last_error_msg() const { return error_text(_last_error); }

int64_t FileInputStream::seek(int64_t position) {
    _offset = _start_pos + position;
    return 0;
}

int64_t FileInputStream::read(char* buffer, int64_t size) {
    if (_fd < 0) {
        _last_error = EBADF;
        return -1;
    }
    int64_t left = _size - (_offset - _start_pos);
    int64_t wanted = std::min(size, left);
    if (wanted <= 0) {
        return 0;
    }
    return positioned_io(pread, _fd, buffer, static_cast<size_t>(wanted), &_offset, &_last_error);
}

int64_t FileInputStream::read(int64_t size, std::string* out) {
    std::string data(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
    int64_t count = read(&data[0], size);
    if (count > 0) {
        data.resize(static_cast<size_t>(count));
        out->swap(data);
    }
    return count;
}

FileOutputStream::FileOutputStream(const std::string& path, int64_t offset)
    : _fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)),
      _start_pos(offset),
      _offset(offset),
      _own_fd(true) {
    if (_fd < 0) {
        _last_error = errno;
    }
}

FileOutputStream::FileOutputStream(int fd, int64_t offset, bool own_fd)
    : _fd(fd), _start_pos(offset), _offset(offset), _own_fd(own_fd) {}

FileOutputStream::~FileOutputStream() {
    if (_fd >= 0 && _own_fd) {
        close(_fd);
        _fd = -1;
    }
}

std::string FileOutputStream::last_error_msg() const { return error_text(_last_error); }

int64_t FileOutputStream::seek(int64_t position) {
    _offset = _start_pos + position;
    return 0;
}

int64_t FileOutputStream::write(const char* data, int64_t size) {
    return positioned_io(pwrite, _fd, data, static_cast<size_t>(size), &_offset, &_last_error);
}

int64_t FileOutputStream::write(const std::string& data) {
    return write(data.data(), static_cast<int64_t>(data.size()));
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
