// EvictDatasetJob: drops the cached data of one path of a namespace from every block group of the
// data pool. The job asks the block groups in turn, tovrafs_client_evict_bg_concurrency at a time,
// to evict whatever they cache under the path's object prefix, follows each group's eviction
// until its data server reports it finished, adds up the evicted bytes into the data size and
// ends with one status. It does not walk the namespace: the data servers select the blocks by
// prefix.
//
// Created and started by the dataset job manager; start runs the work in a zthread of its own,
// which holds a job reference until the completion has run. cancel and abort may come from any
// thread; block groups in flight end at their next reply.

#pragma once

#include <stdint.h>

#include <string>

#include <gflags/gflags.h>

#include "metaserver/dataset_job.h"
#include "proto/dataserver.pb.h"

DECLARE_int32(tovrafs_client_evict_rpc_retry_interval_ms);
DECLARE_int32(tovrafs_client_evict_bg_concurrency);

namespace tovrafs {

class EvictDatasetJob : public DatasetJob {
public:
    // path is normalised as an object prefix. The job keeps the namespace's id only, so it
    // holds nothing the namespace's removal could pull from under it.
    EvictDatasetJob(uint64_t nsid, const std::string& job_uuid, const std::string& path);

    // Runs the eviction in a new zthread and returns; done (may be null) runs once afterwards
    // with the job's final status.
    void start(raft::Closure* done) override;
    // 125 "Job is canceled" / -20 "Job is aborted"; nothing once the job has ended.
    void cancel() override;
    void abort() override;

    uint64_t nsid() const { return _nsid; }
    const std::string& base_path() const { return _base_path; }

private:
    struct BgEviction;

    ~EvictDatasetJob() override;

    // The eviction loop, in the job's zthread: batches of block groups until every group is done
    // or the job is stopped.
    void evict_bg_data_in_background();
    // Starts block group bgid; done runs once with its result.
    void issue_bg_job(uint32_t bgid, raft::Closure* done);
    // Sends the evict request, or the state query when query.
    void issue_rpc(BgEviction* eviction, bool query);
    void on_reply(BgEviction* eviction, bool query);

    const uint64_t _nsid;
    const std::string _base_path;
};

}  // namespace tovrafs
