#include "common/free_memory_cleaner.h"

#include <gflags/gflags.h>
#include <gperftools/malloc_extension_c.h>

#include "base/logging.h"
#include "base/memory/singleton.h"

// Present only when the program links tcmalloc; the library itself does not choose the allocator.
#pragma weak MallocExtension_GetStats
#pragma weak MallocExtension_ReleaseFreeMemory

DEFINE_int32(tovrafs_release_free_memory_interval_s, 60,
             "the interval to release free memory, in seconds");
DEFINE_validator(tovrafs_release_free_memory_interval_s,
                 [](const char*, int32_t value) { return value > 0; });

namespace tovrafs {

FreeMemoryCleaner* FreeMemoryCleaner::GetInstance() {
    // Leaky: its timer keeps running until the process ends.
    return Singleton<FreeMemoryCleaner, LeakySingletonTraits<FreeMemoryCleaner>>::get();
}

int FreeMemoryCleaner::start() {
    if (_timer.init(this, FLAGS_tovrafs_release_free_memory_interval_s * 1000) != 0) {
        LOG(ERROR) << "start FreeMemoryCleaner failed";
        return -1;
    }
    _timer.start();
    return 0;
}

void FreeMemoryCleaner::release_free_memory() {
    if (MallocExtension_GetStats == nullptr || MallocExtension_ReleaseFreeMemory == nullptr) {
        return;
    }
    char stats[2048] = {0};
    MallocExtension_GetStats(stats, sizeof(stats));
    LOG(NOTICE) << "tcmalloc monitor:\n" << stats;
    MallocExtension_ReleaseFreeMemory();
}

void FreeMemoryCleaner::FreeMemoryTimer::run_timer() { _owner->release_free_memory(); }

bool FreeMemoryCleaner::FreeMemoryTimer::interval_changed() {
    const int timeout_ms = FLAGS_tovrafs_release_free_memory_interval_s * 1000;
    if (timeout_ms == _timeout_ms) {
        return false;
    }
    _timeout_ms = timeout_ms;
    return true;
}

}  // namespace tovrafs
