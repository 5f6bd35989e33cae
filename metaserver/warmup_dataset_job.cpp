#include "metaserver/warmup_dataset_job.h"

#include "metaserver/warmup_batch.h"

namespace tovrafs {

WarmupDatasetJob::WarmupDatasetJob(Namespace* ns, const std::string& job_uuid, DentryNode*,
                                   const std::string& path, uint32_t replica_size,
                                   bool preemptive_warmup)
    : SubtreeDatasetJob(ns, job_uuid, path, replica_size, new AllPassSubtreeDatasetFilter),
      _preemptive_warmup(preemptive_warmup) {}

WarmupDatasetJob::~WarmupDatasetJob() {}

void WarmupDatasetJob::issue_bg_job(uint32_t bgid, const BgJob& job, raft::Closure* done) {
    WarmupBatchOptions options;
    options.nsid = ns() != nullptr ? ns()->nsid() : 0;
    options.base_path = prefix();
    options.preemptive = _preemptive_warmup;
    issue_warmup_batch(this, options, bgid, job, done);
}

}  // namespace tovrafs
