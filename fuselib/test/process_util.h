// Running programs and looking at this process, for tests. Every wait is bounded.

#pragma once

#include <errno.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace fuselib_test {

// Runs argv (searched in PATH) with standard output captured into *output (may be null) and
// standard error passed through. Returns the exit status, 128 + the signal number when it was
// killed by a signal, or -1 when it could not be started or ran longer than timeout_ms (it is then
// killed).
int RunCommand(const std::vector<std::string>& argv, int timeout_ms, std::string* output = nullptr);

// Waits for the child pid to end, killing it after timeout_ms. Returns its exit status, 128 + the
// signal that ended it, or -1 when it had to be killed.
int WaitForChild(pid_t pid, int timeout_ms);

// Runs body in a forked child and returns what body returned (0 to 254) as WaitForChild() does.
// With a uid, the child first takes on that user, gid as its group and groups as its
// supplementary groups; 255 tells that it could not. body runs in a copy of a multi-threaded
// process: it should stick to system calls.
int RunInChild(const std::function<int()>& body, int timeout_ms);
int RunAsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& body,
              int timeout_ms);
// What a body above returns for a system call's result: 0 for success, else errno.
inline int ErrnoOf(long result) {
    return result == -1 ? errno : 0;
}

// Whether thread tid of this process still runs.
bool ThreadAlive(int tid);
// Descriptors of this process open on "/dev/fuse".
int CountFuseDescriptors();

// Polls condition every few milliseconds until it holds or timeout_ms passed; returns its last value.
template <typename Condition>
bool WaitFor(Condition condition, int timeout_ms);

}  // namespace fuselib_test

#include <chrono>
#include <thread>

template <typename Condition>
bool fuselib_test::WaitFor(Condition condition, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
