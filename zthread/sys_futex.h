// Thin wrappers of the Linux futex system call on process-private words: the only way the
// thread library puts a pthread to sleep.

#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zthread {

// Sleeps while *addr equals expected, at most timeout (relative; null: no limit). 0 when woken,
// -1 with errno EWOULDBLOCK (the word differed), ETIMEDOUT or EINTR.
inline int futex_wait_private(void* addr, int expected, const timespec* timeout) {
    return static_cast<int>(
        syscall(SYS_futex, addr, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, expected, timeout, nullptr, 0));
}

// Wakes up to count sleepers of addr; gives the number woken, or -1 with errno.
inline int futex_wake_private(void* addr, int count) {
    return static_cast<int>(
        syscall(SYS_futex, addr, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0));
}

}  // namespace zthread
