#include "base/files/dir_reader_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/logging.h"

namespace base {
namespace {

// The kernel's record of one directory entry as getdents64 returns it.
struct linux_dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

}  // namespace

DirReaderPosix::DirReaderPosix(const char* directory_path)
    : _fd(open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)), _offset(0), _size(0) {}

DirReaderPosix::~DirReaderPosix() {
    if (_fd >= 0 && close(_fd) != 0 && errno != EINTR) {
        logging::RawLog(logging::ZLOG_ERROR, "Failed to close directory handle");
    }
}

bool DirReaderPosix::Next() {
    if (_size != 0) {
        const linux_dirent64* dirent = reinterpret_cast<const linux_dirent64*>(&_buf[_offset]);
        _offset += dirent->d_reclen;
    }
    if (_offset != _size) {
        return true;
    }
    const long r = syscall(SYS_getdents64, _fd, _buf, sizeof(_buf));
    if (r <= 0) {
        return false;
    }
    _size = static_cast<size_t>(r);
    _offset = 0;
    return true;
}

const char* DirReaderPosix::name() const {
    if (_size == 0) {
        return nullptr;
    }
    const linux_dirent64* dirent = reinterpret_cast<const linux_dirent64*>(&_buf[_offset]);
    return dirent->d_name;
}

}  // namespace base
