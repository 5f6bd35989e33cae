#include "metaserver/evict_dataset_job.h"

#include <errno.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/logging.h"
#include "base/memory/singleton.h"
#include "common/closure_helper.h"
#include "common/data_client.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "common/zvar_monitor.h"
#include "metaserver/zobs_executor.h"
#include "proto/error_codes.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/types.h"

DEFINE_int32(tovrafs_client_evict_rpc_retry_interval_ms, 300,
             "duration between each retry of evict rpc");
DEFINE_int32(tovrafs_client_evict_bg_concurrency, 5, "concurrency of evict bgs");

namespace {
const bool g_evict_flags_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_evict_rpc_retry_interval_ms,
                                           zelno::rpc::PositiveInteger) &&
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_evict_bg_concurrency,
                                           zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

// The messages of one block group's eviction; they live until the group is finished and are
// reused by every re-send, which keeps the group's GUID.
struct EvictDatasetJob::BgEviction {
    EvictDataRequest evict_request;
    EvictDataResponse evict_response;
    QueryEvictStateRequest query_request;
    QueryEvictStateResponse query_response;
    raft::Closure* done = nullptr;
};

EvictDatasetJob::EvictDatasetJob(uint64_t nsid, const std::string& job_uuid,
                                 const std::string& path)
    : DatasetJob(job_uuid, 1, false),
      _nsid(nsid),
      _base_path(normalize_object_prefix(path)) {}

EvictDatasetJob::~EvictDatasetJob() {}

void EvictDatasetJob::start(raft::Closure* done) {
    run_in_background([this]() { evict_bg_data_in_background(); }, done);
}

void EvictDatasetJob::cancel() { set_status(base::Status(ECANCELED, "Job is canceled")); }

void EvictDatasetJob::abort() { set_status(base::Status(ESTOP, "Job is aborted")); }

void EvictDatasetJob::evict_bg_data_in_background() {
    const uint32_t bg_num = pool_bg_num(false);
    if (bg_num == 0) {
        // Not ESTOP: the manager records no result for an aborted job, and this failure must
        // reach whoever asks about the job.
        set_status(base::Status(ENOTREADY, "bg num is 0"));
        return;
    }
    const std::string tag = "evict job " + job_uuid() + " on namespace " +
                            std::to_string(_nsid) + ":" + _base_path;
    LOG(NOTICE) << tag << " started";
    uint32_t first = 1;
    for (;;) {
        if (stopped()) {
            return;
        }
        const uint32_t remaining = bg_num + 1 - first;
        const uint32_t count = std::min<uint32_t>(
            static_cast<uint32_t>(std::max(1, FLAGS_tovrafs_client_evict_bg_concurrency)),
            remaining);
        SynchronizedClosure batch_done;
        {
            ClosureGroup<false, 8> group(count, &batch_done);
            for (uint32_t j = 0; j < count; ++j) {
                issue_bg_job(first + j, group.sub_done(j));
            }
            batch_done.wait();
        }
        if (!batch_done.status().ok()) {
            LOG(NOTICE) << tag << " failed, bg range " << first << " to " << first + count - 1;
            set_status(batch_done.status());
            return;
        }
        first += count;
        if (first > bg_num) {
            LOG(NOTICE) << tag << " finished";
            set_status(base::Status::OK());
            return;
        }
    }
}

void EvictDatasetJob::issue_bg_job(uint32_t bgid, raft::Closure* done) {
    BgEviction* eviction = new BgEviction;
    const std::string uuid = uuid_gen();
    eviction->evict_request.set_nsid(_nsid);
    eviction->evict_request.set_uuid(uuid);
    eviction->evict_request.set_bg_id(bgid);
    eviction->evict_request.set_base_path(_base_path);
    eviction->query_request.set_uuid(uuid);
    eviction->query_request.set_bg_id(bgid);
    eviction->done = done;
    issue_rpc(eviction, false);
}

void EvictDatasetJob::issue_rpc(BgEviction* eviction, bool query) {
    google::protobuf::Closure* reply =
        create_pb_closure([this, eviction, query]() { on_reply(eviction, query); });
    if (query) {
        eviction->query_response.Clear();
        query_evict_state(&eviction->query_request, &eviction->query_response, reply);
    } else {
        eviction->evict_response.Clear();
        evict_data(&eviction->evict_request, &eviction->evict_response, reply);
    }
}

void EvictDatasetJob::on_reply(BgEviction* eviction, bool query) {
    const Status& status =
        query ? eviction->query_response.status() : eviction->evict_response.status();
    int code = status.errcode();
    const std::string text = status.errmsg();
    if (query && code == ENOENT) {
        LOG(WARNING) << "discard evict job " << job_uuid() << " on nsid:" << _nsid
                     << ", bgid:" << eviction->evict_request.bg_id()
                     << ", base_path:" << _base_path;
        code = 0;
    }
    const LabelList labels{std::to_string(eviction->evict_request.nsid())};
    *Singleton<ZvarMonitor>::get()->GetMultiWindow(
        query ? "tovrafs_namespace_query_job_state_minute" : "tovrafs_namespace_evict_request_minute",
        labels) << 1;
    if (code != 0 && !stopped()) {
        const bool next_is_query = code == EINPROGRESS;
        delay_execute(static_cast<unsigned>(FLAGS_tovrafs_client_evict_rpc_retry_interval_ms),
                      [this, eviction, next_is_query]() { issue_rpc(eviction, next_is_query); });
        return;
    }
    if (code == 0 && query) {
        add_data_size(eviction->query_response.data_size());
    }
    raft::Closure* done = eviction->done;
    if (code != 0) {
        done->status().set_error(code, "%s", text.c_str());
    }
    delete eviction;
    done->Run();
}

}  // namespace tovrafs
