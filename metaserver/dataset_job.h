// DatasetJob: the common base of the long-running jobs the leader of a namespace runs over a
// subtree (warm-up, evict, meta-sync). It holds the job's identity, the number of block replicas
// it works on, whether a policy started it, the bytes of file data it has covered so far, and its
// status, which follows one rule: the job runs while the status is EINPROGRESS (115) and the first
// other status given to set_status is final.
//
// Jobs are reference-counted: the dataset job manager keeps one reference in its registry, and a
// job kind takes more for work in flight; the last release deletes the job. Every member may be
// called from any thread.

#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/status.h"
#include "raft/util.h"
#include "zthread/mutex.h"

namespace tovrafs {

class DatasetJob : public base::RefCountedThreadSafe<DatasetJob> {
public:
    // Status 115 "Operation in progress", data size 0.
    DatasetJob(const std::string& job_uuid, uint32_t replica_size, bool trigger_by_policy);

    // Begins the job and returns without waiting for its work. The job keeps done and runs it
    // exactly once, when it ends, with the job's final status as set_status received it (an
    // aborted job's done sees -20, not the in-progress status that status() reports).
    virtual void start(raft::Closure* done) = 0;
    // Stops the job at a user's request: it ends with 125 "Job is canceled".
    virtual void cancel() = 0;
    // Stops the job because it must not go on on this server: it ends with -20.
    virtual void abort() = 0;

    // A copy of the status. An aborted job (code -20) reports 115 "Job is in progress": the work
    // it stood for may still be done by the namespace's next leader.
    base::Status status() const;
    // The status exactly as set, -20 included.
    base::Status final_status() const;
    // True once the status is no longer 115 (success, failure, cancel and abort alike).
    bool stopped() const;
    // Replaces the status with st only while it is 115; later calls change nothing.
    void set_status(const base::Status& st);

    const std::string& job_uuid() const { return _job_uuid; }
    bool trigger_by_policy() const { return _trigger_by_policy; }
    uint64_t data_size() const { return _data_size.load(std::memory_order_relaxed); }
    uint32_t replica_size() const { return _replica_size; }

protected:
    friend class base::RefCountedThreadSafe<DatasetJob>;
    virtual ~DatasetJob();

    void add_data_size(uint64_t bytes) { _data_size.fetch_add(bytes, std::memory_order_relaxed); }
    // Runs work in a new zthread holding a reference to the job, then done (may be null) with
    // the final status: an aborted job must not be recorded as still in progress.
    void run_in_background(std::function<void()> work, raft::Closure* done);

private:
    DatasetJob(const DatasetJob&) = delete;
    DatasetJob& operator=(const DatasetJob&) = delete;

    std::atomic<uint64_t> _data_size;
    mutable zthread::Mutex _mutex;  // guards _status
    base::Status _status;
    const std::string _job_uuid;
    const uint32_t _replica_size;
    const bool _trigger_by_policy;
};

}  // namespace tovrafs
