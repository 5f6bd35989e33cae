#include "metaserver/warmup_batch.h"

#include <errno.h>

#include <atomic>
#include <string>

#include "base/clock.h"
#include "base/logging.h"
#include "base/memory/singleton.h"
#include "common/closure_helper.h"
#include "common/data_client.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "common/zvar_monitor.h"
#include "zelno-rpc/reloadable_flags.h"

DEFINE_int32(tovrafs_client_warmup_rpc_retry_interval_ms, 10000,
             "duration between each retry of warmup rpc");
DEFINE_int64(tovrafs_client_preemptive_warmup_rpc_max_retry_ms, 1200000,
             "preemptive warmup retry timeout");

namespace {
const bool g_warmup_flags_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_tovrafs_client_warmup_rpc_retry_interval_ms,
                                           zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

namespace {

std::atomic<WarmupClockMs> g_clock{nullptr};

int64_t now_ms() {
    const WarmupClockMs clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : base::monotonic_time_ms();
}

// One batch: its four messages, reused by every request of the batch, and what the replies are
// judged by. Owned by the chain of requests; freed when done has run.
struct WarmupBatch {
    DatasetJob* job = nullptr;
    bool preemptive = false;
    WarmDataRequest warm_request;
    WarmDataResponse warm_response;
    QueryWarmStateRequest query_request;
    QueryWarmStateResponse query_response;
    raft::Closure* done = nullptr;
    int64_t start_ms = 0;
};

void issue_rpc(WarmupBatch* batch, bool query);

void on_reply(WarmupBatch* batch, bool query) {
    const Status& status = query ? batch->query_response.status() : batch->warm_response.status();
    const int code = status.errcode();
    std::string text = status.errmsg();
    bool retry = code != 0;
    if (code == EDQUOT) {
        retry = batch->preemptive &&
                now_ms() <= batch->start_ms + FLAGS_tovrafs_client_preemptive_warmup_rpc_max_retry_ms;
    }
    const LabelList labels{std::to_string(batch->warm_request.nsid())};
    *Singleton<ZvarMonitor>::get()->GetMultiWindow(
        query ? "tovrafs_namespace_query_job_state_minute" : "tovrafs_namespace_warmup_request_minute",
        labels) << 1;
    if (!retry || batch->job->stopped()) {
        if (code == EDQUOT && batch->preemptive) {
            text = "warmup dataset job timedout, space might be insufficient";
        }
        raft::Closure* done = batch->done;
        if (code != 0) {
            done->status().set_error(code, "%s", text.c_str());
        }
        delete batch;
        done->Run();
        return;
    }
    if (batch->preemptive && code != EINPROGRESS && query) {
        // The server has lost or failed the warm-up it was polled for: start a fresh one.
        const std::string uuid = uuid_gen();
        VLOG(87) << "change warmup request uuid from " << batch->warm_request.uuid() << " to "
                 << uuid << ", nsid:" << batch->warm_request.nsid()
                 << ", bgid:" << batch->warm_request.bg_id();
        batch->warm_request.set_uuid(uuid);
        batch->query_request.set_uuid(uuid);
    }
    const bool next_is_query = code == EINPROGRESS;
    delay_execute(static_cast<unsigned>(FLAGS_tovrafs_client_warmup_rpc_retry_interval_ms),
                  [batch, next_is_query]() { issue_rpc(batch, next_is_query); });
}

void issue_rpc(WarmupBatch* batch, bool query) {
    google::protobuf::Closure* reply =
        create_pb_closure([batch, query]() { on_reply(batch, query); });
    if (query) {
        batch->query_response.Clear();
        query_warm_state(&batch->query_request, &batch->query_response, reply);
    } else {
        batch->warm_response.Clear();
        warm_data(&batch->warm_request, &batch->warm_response, reply);
    }
}

}  // namespace

void set_warmup_clock_ms(WarmupClockMs clock) { g_clock.store(clock, std::memory_order_release); }

void issue_warmup_batch(DatasetJob* job, const WarmupBatchOptions& options, uint32_t bgid,
                        const BgDatasetJob::BgJob& job_batch, raft::Closure* done) {
    WarmupBatch* batch = new WarmupBatch;
    batch->job = job;
    batch->preemptive = options.preemptive;
    batch->done = done;
    const std::string uuid = uuid_gen();
    batch->warm_request.set_nsid(options.nsid);
    batch->warm_request.set_uuid(uuid);
    batch->warm_request.set_bg_id(bgid);
    batch->warm_request.set_base_path(options.base_path);
    batch->warm_request.set_preemptive_warmup(options.preemptive);
    for (const BlockKey& key : job_batch.batch) {
        batch->warm_request.add_keys(block_key_text(key));
    }
    batch->query_request.set_uuid(uuid);
    batch->query_request.set_bg_id(bgid);
    batch->start_ms = now_ms();
    issue_rpc(batch, false);
}

}  // namespace tovrafs
