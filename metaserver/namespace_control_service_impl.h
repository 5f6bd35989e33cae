// NamespaceControlServiceImpl: the metadata server's NamespaceControlService over its
// NamespaceGroup. create_ns, delete_ns and query_ns answer what the group's create_namespace,
// delete_namespace and query_namespace give; a follower's ENOTLEADER carries the group leader as
// its hint when one is known. The dataset calls are answered ENOSYS in this build.
//
// Does not own the group or the store, which must outlive it. Handlers run on the RPC server's
// zthreads, many at once; create and delete answer once their change is recorded.

#pragma once

#include "proto/namespace_control_service.pb.h"

namespace tovrafs {

class KVStorage;
class NamespaceGroup;

class NamespaceControlServiceImpl : public NamespaceControlService {
public:
    // store: the group's store, asked for the leader of a refused call; may be null.
    NamespaceControlServiceImpl(NamespaceGroup* group, KVStorage* store);

    void create_ns(google::protobuf::RpcController* cntl, const CreateNsRequest* request,
                   CreateNsResponse* response, google::protobuf::Closure* done) override;
    void delete_ns(google::protobuf::RpcController* cntl, const DeleteNsRequest* request,
                   DeleteNsResponse* response, google::protobuf::Closure* done) override;
    void query_ns(google::protobuf::RpcController* cntl, const QueryNsRequest* request,
                  QueryNsResponse* response, google::protobuf::Closure* done) override;
    void warmup_dataset(google::protobuf::RpcController* cntl,
                        const WarmupNsDatasetRequest* request, WarmupNsDatasetResponse* response,
                        google::protobuf::Closure* done) override;
    void evict_dataset(google::protobuf::RpcController* cntl, const EvictNsDatasetRequest* request,
                       EvictNsDatasetResponse* response, google::protobuf::Closure* done) override;
    void meta_sync_dataset(google::protobuf::RpcController* cntl,
                           const MetaSyncNsDatasetRequest* request,
                           MetaSyncNsDatasetResponse* response,
                           google::protobuf::Closure* done) override;
    void cancel_dataset_job(google::protobuf::RpcController* cntl,
                            const CancelNsDatasetJobRequest* request,
                            CancelNsDatasetJobResponse* response,
                            google::protobuf::Closure* done) override;

private:
    NamespaceGroup* const _group;
    KVStorage* const _store;
};

}  // namespace tovrafs
