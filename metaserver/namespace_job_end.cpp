#include "metaserver/namespace_job_end.h"

namespace tovrafs {

void write_job_finish(NamespaceJob* job, const RequestId& req_id, KVStorage* storage,
                      uint64_t nsid, Namespace::OpType op_type, int64_t token,
                      KVStorageWriteBatch* batch, raft::Closure* finish_done) {
    Namespace::write_kv_storage(
        storage, nsid, op_type, token, batch,
        [finish_done, batch](const base::Status& st) {
            finish_done->status() = st;
            finish_done->Run();
            delete batch;
        },
        [job, &req_id](NsChangeClosure* done) {
            done->set_context(job);
            NsChange* change = done->meta().mutable_ns_meta();
            change->set_job_id(job->job_id);
            if (req_id.IsInitialized()) {
                *change->mutable_req_id() = req_id;
            }
        });
}

void record_job_answer(Namespace* ns, const RequestId& req_id, bool user_request,
                       const base::Status& status) {
    if (!FLAGS_tovrafs_namespace_enable_reply_cache || !req_id.has_node() ||
        req_id.node().ip() == 0 || ns->stopped()) {
        return;
    }
    NsReplyCacheValue result;
    if (status.ok()) {
        result.mutable_status()->set_errcode(0);
        result.mutable_status()->set_errmsg("OK");
    }
    ns->reply_cache()->end_request(req_id, req_id.retry(), user_request,
                                   status.ok() ? &result : nullptr);
}

}  // namespace tovrafs
