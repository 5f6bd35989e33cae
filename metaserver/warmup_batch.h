// The warm-up of one batch of block keys on one block group: a warm-data request to the group's
// data server, then state queries while the server answers that the warm-up is in progress,
// retries at a fixed interval, and, for a preemptive warm-up, a time limit on a full cache. The
// warm-up dataset job sends every batch the engine hands it through here.
//
//   WarmupBatchOptions options{nsid, "dir/", true};
//   issue_warmup_batch(job, options, bgid, batch, done);   // done runs once with the outcome
//
// Nothing here is shared between batches, so nothing is locked.

#pragma once

#include <stdint.h>

#include <string>

#include <gflags/gflags.h>

#include "metaserver/bg_dataset_job.h"
#include "metaserver/dataset_job.h"
#include "raft/util.h"

DECLARE_int32(tovrafs_client_warmup_rpc_retry_interval_ms);
DECLARE_int64(tovrafs_client_preemptive_warmup_rpc_max_retry_ms);

namespace tovrafs {

// What every batch of one warm-up job carries.
struct WarmupBatchOptions {
    uint64_t nsid = 0;
    // The job's subtree as an object prefix.
    std::string base_path;
    // The data server warms even when its space is short, and the job retries EDQUOT for up to
    // tovrafs_client_preemptive_warmup_rpc_max_retry_ms from the batch's first request.
    bool preemptive = false;
};

// Sends the keys of batch (in their text form, in order) to block group bgid under a new GUID and
// follows the warm-up to its end; runs done exactly once, from any thread, with OK when the batch
// is warm, else the failure. While job runs, every failure but EDQUOT is retried every
// tovrafs_client_warmup_rpc_retry_interval_ms; once job is stopped the next reply finishes the
// batch. job must stay alive until done has run; batch is copied.
void issue_warmup_batch(DatasetJob* job, const WarmupBatchOptions& options, uint32_t bgid,
                        const BgDatasetJob::BgJob& batch, raft::Closure* done);

// The monotonic clock, in milliseconds, that the preemptive limit is measured on. Tests install
// their own to pass the limit without waiting; null puts the real clock back.
typedef int64_t (*WarmupClockMs)();
void set_warmup_clock_ms(WarmupClockMs clock);

}  // namespace tovrafs
