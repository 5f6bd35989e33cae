#include "common/free_memory_cleaner.h"

#include <gflags/gflags.h>
#include <gperftools/malloc_extension_c.h>

#include "base/logging.h"

// Present only when the program links tcmalloc; the library itself does not choose the allocator.
#pragma weak MallocExtension_GetStats
#pragma weak MallocExtension_ReleaseFreeMemory

DEFINE_int32(tovrafs_release_free_memory_interval_s, 60,
             "the interval to release free memory, in seconds");
DEFINE_validator(tovrafs_release_free_memory_interval_s,
                 [](const char*, int32_t value) { return value > 0; });

namespace tovrafs {

void release_free_memory() {
    if (MallocExtension_GetStats == nullptr || MallocExtension_ReleaseFreeMemory == nullptr) {
        return;
    }
    char stats[2048] = {0};
    MallocExtension_GetStats(stats, sizeof(stats));
    LOG(NOTICE) << "tcmalloc monitor:\n" << stats;
    MallocExtension_ReleaseFreeMemory();
}

}  // namespace tovrafs
