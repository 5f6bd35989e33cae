#include "base/memory/lazy_instance.h"

#include <sched.h>

#include "base/memory/at_exit.h"

namespace base {
namespace internal {

bool NeedsLazyInstance(std::atomic<int64_t>* state) {
    int64_t expected = 0;
    if (state->compare_exchange_strong(expected, kLazyInstanceStateCreating,
                                       std::memory_order_acquire)) {
        return true;
    }
    // Construction is short and happens once, so yielding beats any heavier wait.
    while (state->load(std::memory_order_acquire) == kLazyInstanceStateCreating) {
        sched_yield();
    }
    return false;
}

void CompleteLazyInstance(std::atomic<int64_t>* state, int64_t new_instance, void* lazy_instance,
                          void (*dtor)(void*)) {
    state->store(new_instance, std::memory_order_release);
    if (dtor != nullptr) {
        AtExitManager::RegisterCallback(dtor, lazy_instance);
    }
}

}  // namespace internal
}  // namespace base
