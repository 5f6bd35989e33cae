// Returning free memory to the operating system. The process-wide releaser runs
// release_free_memory every tovrafs_release_free_memory_interval_s seconds.

#pragma once

#include <gflags/gflags_declare.h>

DECLARE_int32(tovrafs_release_free_memory_interval_s);  // positive only (60)

namespace tovrafs {

// One release pass: logs the allocator's statistics at NOTICE ("tcmalloc monitor:") and asks it to
// give all free memory back. Does nothing when the program does not run on tcmalloc. Any thread.
void release_free_memory();

}  // namespace tovrafs
