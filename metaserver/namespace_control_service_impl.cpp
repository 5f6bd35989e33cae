#include "metaserver/namespace_control_service_impl.h"

#include <errno.h>

#include "base/endpoint.h"
#include "base/logging.h"
#include "common/closure_helper.h"
#include "metaserver/dataset_job_manager.h"
#include "metaserver/kv_storage.h"
#include "metaserver/namespace_group.h"
#include "proto/error_codes.h"
#include "zelno-rpc/closure_guard.h"

namespace tovrafs {

namespace {

void fill_answer(Status* status, const base::Status& st, KVStorage* store) {
    status->set_errcode(st.error_code());
    if (!st.ok()) {
        status->set_errmsg(st.error_str());
    }
    if (st.error_code() == ENOTLEADER && store != nullptr) {
        const base::EndPoint leader = store->get_leader();
        if (base::ip2int(leader.ip) != 0) {
            status->mutable_leader_hint()->set_ip(base::ip2int(leader.ip));
            status->mutable_leader_hint()->set_port(leader.port);
        }
    }
}

// A dataset call answered by the process's job manager; a follower's ENOTLEADER carries the
// leader hint as the namespace calls' answers do.
template <typename Req, typename Resp>
void answer_by_manager(void (DatasetJobManager::*method)(const Req&, Resp*), const Req* request,
                       Resp* response, KVStorage* store, google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    (DatasetJobManager::GetInstance()->*method)(*request, response);
    if (response->status().errcode() == ENOTLEADER) {
        fill_answer(response->mutable_status(),
                    base::Status(ENOTLEADER, "%s", response->status().errmsg().c_str()), store);
    }
}

}  // namespace

NamespaceControlServiceImpl::NamespaceControlServiceImpl(NamespaceGroup* group, KVStorage* store)
    : _group(group), _store(store) {}

void NamespaceControlServiceImpl::create_ns(google::protobuf::RpcController* /*cntl*/,
                                            const CreateNsRequest* request,
                                            CreateNsResponse* response,
                                            google::protobuf::Closure* done) {
    const uint64_t nsid = request->nsid();
    KVStorage* store = _store;
    _group->create_namespace(nsid, create_closure([nsid, response, done,
                                                   store](const base::Status& st) {
        LOG(NOTICE) << "create namespace " << nsid << ": " << st;
        fill_answer(response->mutable_status(), st, store);
        done->Run();
    }));
}

void NamespaceControlServiceImpl::delete_ns(google::protobuf::RpcController* /*cntl*/,
                                            const DeleteNsRequest* request,
                                            DeleteNsResponse* response,
                                            google::protobuf::Closure* done) {
    const uint64_t nsid = request->nsid();
    KVStorage* store = _store;
    _group->delete_namespace(nsid, create_closure([nsid, response, done,
                                                   store](const base::Status& st) {
        LOG(NOTICE) << "delete namespace " << nsid << ": " << st;
        fill_answer(response->mutable_status(), st, store);
        done->Run();
    }));
}

void NamespaceControlServiceImpl::query_ns(google::protobuf::RpcController* /*cntl*/,
                                           const QueryNsRequest* request,
                                           QueryNsResponse* response,
                                           google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    SynchronizedClosure queried;
    _group->query_namespace(request->nsid(), response, &queried);
    queried.wait();
    fill_answer(response->mutable_status(), queried.status(), _store);
    // The field is required on the wire, even for a namespace that is not ready.
    response->mutable_ns_stat();
}

void NamespaceControlServiceImpl::warmup_dataset(google::protobuf::RpcController* /*cntl*/,
                                                 const WarmupNsDatasetRequest* request,
                                                 WarmupNsDatasetResponse* response,
                                                 google::protobuf::Closure* done) {
    answer_by_manager(&DatasetJobManager::warmup_dataset, request, response, _store, done);
}

void NamespaceControlServiceImpl::evict_dataset(google::protobuf::RpcController* /*cntl*/,
                                                const EvictNsDatasetRequest* request,
                                                EvictNsDatasetResponse* response,
                                                google::protobuf::Closure* done) {
    answer_by_manager(&DatasetJobManager::evict_dataset, request, response, _store, done);
}

void NamespaceControlServiceImpl::meta_sync_dataset(google::protobuf::RpcController* /*cntl*/,
                                                    const MetaSyncNsDatasetRequest* request,
                                                    MetaSyncNsDatasetResponse* response,
                                                    google::protobuf::Closure* done) {
    answer_by_manager(&DatasetJobManager::meta_sync_dataset, request, response, _store, done);
}

void NamespaceControlServiceImpl::cancel_dataset_job(
    google::protobuf::RpcController* /*cntl*/, const CancelNsDatasetJobRequest* request,
    CancelNsDatasetJobResponse* response, google::protobuf::Closure* done) {
    answer_by_manager(&DatasetJobManager::cancel_dataset_job, request, response, _store, done);
}

}  // namespace tovrafs
