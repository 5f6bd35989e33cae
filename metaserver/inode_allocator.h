// InodeAllocator: hands out the inode numbers of new files and directories, and the unique ids
// clients ask for, for every namespace of one metadata-server Raft group.
//
// A number's bits 48 to 63 hold the group's inode range and bits 0 to 47 a counter that starts at
// ALLOCATE_INODE_BASE. The allocator is the replica's machine of category
// RAFT_LOG_CATEGORY_INODE_ALLOCATOR: the replicated counter moves only when an entry is applied
// (one entry claims the range, each further one reserves a block for the node that proposed it),
// so no later leader can hand out a number an earlier one may have used. Handing out is cached per
// thread, then in the process's rest of the last reserved block, refilled in the background.
//
// One per process (GetInstance), registered once with init before the replica starts; tests may
// build their own. allocate is thread-safe and may be called from zthreads and pthreads; the
// state-machine hooks run in the replica's state-machine caller, one at a time.

#pragma once

#include <stdint.h>

#include <mutex>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/status.h"
#include "metaserver/raft_state_machine.h"
#include "raft/raft.h"

DECLARE_int32(tovrafs_namespace_inode_allocator_thread_buffer_size);
DECLARE_int32(tovrafs_namespace_inode_allocator_global_buffer_size);

namespace raft {
class SynchronizedClosure;
}  // namespace raft

namespace tovrafs {

const int NAMESPACE_INODE_RANGE_MASK_SHIFT = 48;
const uint64_t ALLOCATE_INODE_BASE = 1000;

class InodeAllocator : public RaftStateMachine {
public:
    enum LogType {
        LOG_TYPE_INODE_RANGE = 1000,
        LOG_TYPE_ALLOCATE = 1001,
    };

    struct Options {
        RaftReplica* raft_replica = nullptr;
    };

    // The process-wide allocator, created on first use.
    static InodeAllocator* GetInstance();

    InodeAllocator();
    ~InodeAllocator() override;

    // Registers the allocator (not owned by the replica) for category 30001 only. The replica's
    // status unchanged (for example EINVAL "Already started" or "Duplicated log category").
    base::Status init(const Options& options);

    // Proposes the claim of inode_range; done runs once, with the proposal's error or the result
    // of applying the entry on this node.
    void init_inode_range(uint32_t inode_range, raft::Closure* done);

    bool inode_range_inited();

    // A number the group has never handed out, or 0 when the range is not claimed yet or the
    // reservation the call waited for failed. May block until a reservation completes (a zthread
    // gives its worker back while it waits).
    uint64_t allocate();

    // The replicated counter: the group's first number not yet reserved (0 before the claim).
    // For tests and status; read from the state-machine caller or after it is quiet.
    uint64_t next_inode() const { return _next_inode; }

    void on_apply(LogEntryAndClosure* entries, size_t count) override;
    void on_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) override;
    void on_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) override;
    void on_leader_start(int64_t term) override {}
    void on_leader_stop(const base::Status& status) override {}
    RaftSnapshotFilter& snapshot_filter() override;
    // Waits (bounded) until no reservation is in flight, so the replica may be freed after its
    // join without a late proposal reaching it.
    void on_join() override;

private:
    friend class InodeAllocateClosure;

    // Half-open [begin, end).
    struct Allocator {
        uint64_t begin = 0;
        uint64_t end = 0;
    };

    struct WaitEntry {
        uint64_t* ino;
        raft::SynchronizedClosure* wait_done;
    };

    void try_start_background_prefetching();
    void finish_prefetch(const base::Status& status, uint64_t begin, uint64_t end);
    uint64_t slow_path_allocate(std::unique_lock<std::mutex>& lock);
    base::Status on_init_inode_range(const base::IOBuf& data, int64_t index, raft::Closure* done);
    base::Status on_allocate(const base::IOBuf& data, int64_t index, raft::Closure* done);

    std::mutex _mutex;
    Allocator _global_allocator;
    bool _prefetching;
    bool _inode_range_inited;
    std::vector<WaitEntry> _wait_entries;
    // Touched only by the state-machine caller.
    uint64_t _next_inode;
    // Thread ranges belong to one allocator: a thread that used another allocator before (tests
    // run several in one process) must not hand out that allocator's numbers here.
    uint64_t _generation;
};

}  // namespace tovrafs
