// Running programs and looking at this process, for tests. Every wait is bounded.

#pragma once

#include <string>
#include <vector>

namespace fuselib_test {

// Runs argv (searched in PATH) with standard output captured into *output (may be null) and
// standard error passed through. Returns the exit status, 128 + the signal number when it was
// killed by a signal, or -1 when it could not be started or ran longer than timeout_ms (it is then
// killed).
int RunCommand(const std::vector<std::string>& argv, int timeout_ms, std::string* output = nullptr);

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
