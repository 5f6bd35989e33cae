#include "zelno-rpc/policy/http2_window.h"

#include "zelno-rpc/http2.h"

namespace zelno {
namespace rpc {
namespace policy {

bool AddWindowSize(std::atomic<int64_t>* window, int64_t change) {
    const int64_t old_value = window->fetch_add(change, std::memory_order_relaxed);
    return old_value + change <= static_cast<int64_t>(H2Settings::MAX_WINDOW_SIZE);
}

bool MinusWindowSize(std::atomic<int64_t>* window, int64_t size) {
    if (window->load(std::memory_order_relaxed) < size) {
        return false;
    }
    const int64_t old_value = window->fetch_sub(size, std::memory_order_relaxed);
    if (old_value < size) {
        // Another taker got there between the look and the subtraction.
        window->fetch_add(size, std::memory_order_relaxed);
        return false;
    }
    return true;
}

int64_t H2ReceiveCredit::Add(int64_t received, int64_t threshold) {
    if (received <= 0) {
        return 0;
    }
    const int64_t total = _owed.fetch_add(received, std::memory_order_relaxed) + received;
    if (total < threshold) {
        return 0;
    }
    // Whoever takes the total gives it back; a concurrent Add that also crossed the threshold
    // takes only what is left.
    return _owed.exchange(0, std::memory_order_relaxed);
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
