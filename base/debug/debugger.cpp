#include "base/debug/debugger.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace base {
namespace debug {

void BreakDebugger() {
    abort();
}

bool BeingDebugged() {
    // Plain system calls and a stack buffer: this runs inside the crash signal handler.
    const int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) {
        return false;
    }
    char buf[1024];
    ssize_t num_read;
    do {
        num_read = read(fd, buf, sizeof(buf) - 1);
    } while (num_read < 0 && errno == EINTR);
    close(fd);
    if (num_read <= 0) {
        return false;
    }
    buf[num_read] = '\0';
    static const char kTracerPid[] = "TracerPid:\t";
    const char* field = strstr(buf, kTracerPid);
    if (field == nullptr) {
        return false;
    }
    const char* value = field + sizeof(kTracerPid) - 1;
    if (value == buf + num_read) {
        return false;
    }
    return *value != '0';
}

__attribute__((noinline)) void Alias(const void*) {
    // An empty asm with a memory clobber keeps this call from being treated as pure.
    __asm__ __volatile__("" ::: "memory");
}

}  // namespace debug
}  // namespace base
