#include "base/memory/singleton.h"

#include <sched.h>

namespace base {
namespace internal {

int64_t WaitForInstance(std::atomic<int64_t>* instance) {
    int64_t value;
    while ((value = instance->load(std::memory_order_acquire)) == kLazyInstanceStateCreating) {
        sched_yield();
    }
    return value;
}

}  // namespace internal
}  // namespace base
