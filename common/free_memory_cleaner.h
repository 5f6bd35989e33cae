// Returning free memory to the operating system. The process-wide FreeMemoryCleaner, once started,
// runs a release pass every tovrafs_release_free_memory_interval_s seconds for the life of the
// process.

#pragma once

#include <gflags/gflags_declare.h>

#include "common/repeated_timer.h"

DECLARE_int32(tovrafs_release_free_memory_interval_s);  // positive only (60)

template <typename Type>
struct DefaultSingletonTraits;

namespace tovrafs {

class FreeMemoryCleaner {
public:
    // The singleton; created on first use, never destroyed.
    static FreeMemoryCleaner* GetInstance();

    // Arms the timer; the first pass comes one interval from now. 0, or -1 (logged) when the
    // timer could not be set up.
    int start();

    // One release pass: logs the allocator's statistics at NOTICE ("tcmalloc monitor:") and asks
    // it to give all free memory back. Does nothing when the program does not run on tcmalloc.
    // Any thread.
    void release_free_memory();

private:
    friend struct DefaultSingletonTraits<FreeMemoryCleaner>;

    class FreeMemoryTimer : public RepeatedTimer<FreeMemoryCleaner> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    FreeMemoryCleaner() {}
    FreeMemoryCleaner(const FreeMemoryCleaner&) = delete;
    FreeMemoryCleaner& operator=(const FreeMemoryCleaner&) = delete;

    FreeMemoryTimer _timer;
};

}  // namespace tovrafs
