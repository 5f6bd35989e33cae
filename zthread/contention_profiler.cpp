#include "zthread/contention_profiler.h"

namespace zthread {

std::atomic<void*> g_contention_profiler{nullptr};

size_t contention_sampling_decision() { return 0; }

void submit_contention(const zthread_contention_site_t&, int64_t) {}

}  // namespace zthread
