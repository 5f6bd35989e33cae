#include "base/rand_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/logging.h"
#include "base/memory/lazy_instance.h"

namespace base {
namespace {

class URandomFd {
public:
    URandomFd() {
        do {
            _fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        } while (_fd < 0 && errno == EINTR);
    }
    int fd() const { return _fd; }

private:
    int _fd;
};

LazyInstance<URandomFd>::Leaky g_urandom_fd;

// Reads exactly n bytes unless the source fails or ends.
bool ReadFully(int fd, char* buffer, size_t n) {
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t got = read(fd, buffer + done, n - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

int GetUrandomFD() { return g_urandom_fd.Pointer()->fd(); }

void RandBytes(void* output, size_t n) {
    const bool success = ReadFully(GetUrandomFD(), static_cast<char*>(output), n);
    // Bytes that did not come from the system source must never reach a caller that trusts them,
    // whatever --crash_on_fatal_log says.
    CHECK(success) << "fail to read " << n << " bytes from /dev/urandom, abort";
    if (!success) {
        abort();
    }
}

uint64_t RandUint64() {
    uint64_t value;
    RandBytes(&value, sizeof(value));
    return value;
}

}  // namespace base
