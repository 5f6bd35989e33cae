// Spinning helpers shared by the thread library's waits.

#pragma once

#include <errno.h>
#include <sched.h>

namespace zthread {

// A processor spin-wait hint.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

// One turn of a spinning wait: a pause in each of the first 30 turns, sched_yield after.
// Keeps the caller's errno.
class SpinWait {
public:
    void once() {
        if (_turns < 30) {
            ++_turns;
            cpu_relax();
        } else {
            const int saved_errno = errno;
            sched_yield();
            errno = saved_errno;
        }
    }

private:
    int _turns = 0;
};

}  // namespace zthread
