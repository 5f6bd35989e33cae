// SnapshotThrottle: a limiter of snapshot traffic and of concurrent snapshot tasks, supplied by
// the library's user and handed to the snapshot storage, the snapshot executor and the
// replicator. Reference-counted and shared between threads: implementations must be thread-safe.
// The library only calls it; no implementation lives here.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"

namespace raft {

class SnapshotThrottle : public base::RefCountedThreadSafe<SnapshotThrottle> {
public:
    SnapshotThrottle() {}
    virtual ~SnapshotThrottle() {}
    // Bytes that may be moved now out of bytes wanted; 0 means none.
    virtual size_t throttled_by_throughput(int64_t bytes) = 0;
    // Admits one more snapshot task: true from the leader side (replicator), false from the
    // follower side (the executor's install and fetch). False means not now.
    virtual bool add_one_more_task(bool is_leader) = 0;
    // Ends one admitted task.
    virtual void finish_one_task(bool is_leader) = 0;
    // How long to wait before asking again, in milliseconds.
    virtual int64_t get_retry_interval_ms() = 0;
    // Gives back the unused part of a grant.
    virtual void return_unused_throughput(int64_t acquired, int64_t consumed,
                                          int64_t elapsed_time_us) {}
};

}  // namespace raft
