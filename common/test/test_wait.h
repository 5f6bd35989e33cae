// Bounded waiting for the common runtime's tests: every wait gives up after its deadline.

#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tovrafs {

// Polls predicate every millisecond until it holds or timeout_ms passed; its last answer.
inline bool wait_until(const std::function<bool()>& predicate, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tovrafs
