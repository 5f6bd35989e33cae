// BgDatasetJob: a dataset job whose work is a stream of block keys, fanned out over the data
// pool's block groups. A subclass supplies the keys (fetch_next_block_keys) and sends one batch to
// one block group (issue_bg_job); the engine groups the keys into batches per block group, keeps
// at most one batch per group in flight, bounds the keys it holds, walks the key source a second
// time for the replicas beyond the first, and ends the job with one status.
//
// Every decision runs in the job's own execution queue, one task at a time, so the bookkeeping
// takes no lock. start, cancel, abort and the batches' completions only queue tasks; each queued
// task and each batch in flight holds one job reference, so the job outlives the work addressed to
// it. The hooks below are called in that queue only (on_stop also on a failed start, in the
// caller's thread, before anything was queued).

#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "base/status.h"
#include "metaserver/dataset_job.h"
#include "raft/util.h"
#include "zthread/execution_queue.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_namespace_dataset_job_batch_size);

namespace tovrafs {

// One block of one file: the file's object key, the block's index in units of
// tovrafs_client_chunk_size and the file's inode.
struct BlockKey {
    std::string obj_key;
    uint64_t index = 0;
    uint64_t inode = 0;
};

// "<obj_key percent-encoded, '/' too>:<index>:<inode>", the form the data servers receive:
// {docs/a+b.txt, 3, 12} reads "docs%2Fa%2Bb.txt:3:12".
std::string block_key_text(const BlockKey& key);

class BgDatasetJob : public DatasetJob {
public:
    // One batch of one block group.
    struct BgJob {
        std::vector<BlockKey> batch;
    };

    // Starts the job's execution queue (a failure is a fatal check).
    BgDatasetJob(const std::string& job_uuid, uint32_t replica_size);

    // Learns the pool's block-group count, then queues the first step. When the count cannot be
    // learnt the job ends at once with that status and done runs with it.
    void start(raft::Closure* done) override;
    // Queue a stop with 125 "Job is canceled" / -20 "Job is aborted"; tasks queued before it run
    // first.
    void cancel() override;
    void abort() override;

    // The block group (1..count) of replica `index` of key, for the count learnt at start: the
    // same placement as the mount client's for the key's chunk. 0 before start or for a count of
    // 0, which the engine refuses with ENOTREADY.
    uint32_t get_bgid(const BlockKey& key, uint32_t index) const;

    // Ends the job: the first final status wins; the completion runs in a new zthread with st,
    // then on_stop() releases the key source. Later calls change nothing.
    void set_status(const base::Status& st);

protected:
    ~BgDatasetJob() override;

    // Prepares the key source; an error ends the job.
    virtual base::Status on_start();
    // Restarts the key source from its beginning for the second pass (replica size 2 or more).
    virtual base::Status rewind();
    // Releases the key source; called once when the job ends.
    virtual void on_stop();
    // Appends at most want (1 or more) keys to keys; fewer with a success means the source is
    // exhausted. An error ends the job.
    virtual base::Status fetch_next_block_keys(int32_t want, std::vector<BlockKey>* keys) = 0;
    // Sends job to block group bgid and runs done exactly once, from any thread, with the
    // batch's result; job stays valid and unchanged until then. At most one batch per group is
    // handed over at a time.
    virtual void issue_bg_job(uint32_t bgid, const BgJob& job, raft::Closure* done) = 0;
    // The data pool's block-group count (the master's answer by default); a seam for tests.
    virtual base::Status query_block_group_count(uint32_t* bg_num);

    // True during the first pass over the keys (replica 0 of each block). Queue only.
    bool primary_replica_round() const { return _primary_replica_round; }

private:
    enum TaskType : uint32_t { START_JOB = 0, BG_JOB_DONE = 1, STOP_JOB = 2 };
    struct Task {
        uint32_t type = START_JOB;
        uint32_t bg = 0;
        base::Status status;
    };
    struct BgJobs {
        // Never empty after start: the front batch is in flight, or is being filled while
        // nothing is in flight; new keys go into the back batch.
        std::deque<BgJob> jobs;
        bool flying = false;
    };

    static int on_execute(void* meta, zthread::TaskIterator<Task>& iter);
    // Queues task with one job reference; a refused task is a fatal check and its reference is
    // dropped.
    void queue_task(const Task& task);
    void start_job();
    void prefetch_blocks();
    // Appends key to the back batch of its group and sends the front batch when it is due.
    bool add_key(const BlockKey& key, uint32_t replica_index);
    void issue_front_batch(uint32_t bgid);
    void bg_job_done(uint32_t bgid, const base::Status& st);
    void finish_bg_job(uint32_t bgid, const base::Status& st);
    // Sends every waiting non-empty batch once the source is exhausted; ends the job when
    // nothing is in flight.
    void drain_after_end_of_input();

    zthread::Mutex _mutex;  // serialises set_status and guards _done
    // Block group g lives at index g - 1; sized once at start.
    std::vector<BgJobs> _bg_jobs;
    // Units held in batches, one per key and replica; the budget is _prefetch_size units.
    uint64_t _prefetched;
    uint64_t _prefetch_size;
    uint64_t _batch_limit;
    bool _eof;
    bool _primary_replica_round;
    int32_t _flying_jobs;
    uint32_t _bg_num;
    zthread::ExecutionQueueId<Task> _queue;
    raft::Closure* _done;
};

}  // namespace tovrafs
