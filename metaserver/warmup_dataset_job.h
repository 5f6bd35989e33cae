// WarmupDatasetJob: loads the data of every file under a path of a namespace into the data
// servers' caches ahead of reading. Its bases walk the subtree and batch the block keys per block
// group (SubtreeDatasetJob, BgDatasetJob); this class sends each batch as a warm-data request and
// follows it to its end (issue_warmup_batch). Created and started by the dataset job manager.

#pragma once

#include <stdint.h>

#include <string>

#include "metaserver/subtree_dataset_job.h"

namespace tovrafs {

class DentryNode;

class WarmupDatasetJob : public SubtreeDatasetJob {
public:
    // Walks every file below path whole. node, the directory the manager found at path, is not
    // kept: the walk looks the path up again when it opens. preemptive_warmup makes the data
    // servers warm even when their space is short, and the job wait for space up to
    // tovrafs_client_preemptive_warmup_rpc_max_retry_ms per batch.
    WarmupDatasetJob(Namespace* ns, const std::string& job_uuid, DentryNode* node,
                     const std::string& path, uint32_t replica_size, bool preemptive_warmup);

    bool preemptive_warmup() const { return _preemptive_warmup; }

protected:
    ~WarmupDatasetJob() override;

    void issue_bg_job(uint32_t bgid, const BgJob& job, raft::Closure* done) override;

private:
    const bool _preemptive_warmup;
};

}  // namespace tovrafs
