// Stubs: turn one product service method into an RpcCall with the operation's own options, error
// policy (codes that are ordinary answers, ending the call without retry) and description.
// A stub is a small value on the caller's node endpoint; operations are asynchronous, may run in
// any thread, and run done exactly once with the outcome in the response's status.

#pragma once

#include <initializer_list>

#include "base/endpoint.h"
#include "common/rpc_call.h"
#include "proto/master.pb.h"
#include "proto/metrics.pb.h"
#include "proto/namespace.pb.h"
#include "proto/namespace_config.pb.h"
#include "proto/namespace_manager.pb.h"

// Budgets of the metadata operations that may take long (read by the namespace stubs).
DECLARE_int32(tovrafs_rename_total_timeout_ms);
DECLARE_int32(tovrafs_rename_rpc_timeout_ms);
DECLARE_int32(tovrafs_rmr_total_timeout_ms);
DECLARE_int32(tovrafs_rmr_rpc_timeout_ms);

namespace tovrafs {

// A new policy of the given codes, for an operation's process-wide static (never freed).
const ErrorPolicy* error_policy_of(std::initializer_list<int> codes);

class RpcStub {
public:
    explicit RpcStub(const base::EndPoint& local_addr) : _local_addr(local_addr) {}
    const base::EndPoint& local_addr() const { return _local_addr; }

    // A copy of options (or the defaults), with hostdown_retry off and, when the caller left it at
    // -1, max_connections set to the given cap (-1: none).
    static RpcCallOptions generate_common_call_options(const RpcCallOptions* options,
                                                       int max_connections);

protected:
    base::EndPoint _local_addr;
};

// The master's DataControlService, and its ClientControlService.
class MasterStub : public RpcStub {
public:
    explicit MasterStub(const base::EndPoint& local_addr) : RpcStub(local_addr) {}

    // Accepted answers: EINVAL, ENOPOOL.
    void query_pool(const base::EndPoint& remote, QueryPoolRequest* request,
                    QueryPoolResponse* response, google::protobuf::Closure* done,
                    const RpcCallOptions* options);
    // Accepted answers: EINVAL, ENOBG, ENONODE.
    void query_bg(const base::EndPoint& remote, QueryBgRequest* request,
                  QueryBgResponse* response, google::protobuf::Closure* done,
                  const RpcCallOptions* options);
    // The client's periodic report: the leader alone (no redirection, no backups), retried within
    // the call's budget; the request's log id when it has one.
    void client_report(const base::EndPoint& remote, ClientReportRequest* request,
                       ClientReportResponse* response, google::protobuf::Closure* done,
                       const RpcCallOptions* options);
};

// NamespaceService on the metadata servers. Every operation retries (also on refused, reset and
// down connections) and follows leader hints, whatever the options say; each has its own accepted
// answers (ENOENT of getattr, EEXIST of mkdir, ...). rename always runs with the rename budget,
// a recursive delete_path with the recursive-delete budget.
class NamespaceServiceStub : public RpcStub {
public:
    explicit NamespaceServiceStub(const base::EndPoint& local_addr) : RpcStub(local_addr) {}
    void create(const base::EndPoint& remote, CreateRequest* request, CreateResponse* response,
                google::protobuf::Closure* done, const RpcCallOptions* options);
    void mkdir(const base::EndPoint& remote, MkdirRequest* request, MkdirResponse* response,
               google::protobuf::Closure* done, const RpcCallOptions* options);
    void delete_path(const base::EndPoint& remote, DeletePathRequest* request,
                     DeletePathResponse* response, google::protobuf::Closure* done,
                     const RpcCallOptions* options);
    void rename(const base::EndPoint& remote, RenameRequest* request, RenameResponse* response,
                google::protobuf::Closure* done, const RpcCallOptions* options);
    void getattr(const base::EndPoint& remote, GetAttrRequest* request, GetAttrResponse* response,
                 google::protobuf::Closure* done, const RpcCallOptions* options);
    void setattr(const base::EndPoint& remote, SetAttrRequest* request, SetAttrResponse* response,
                 google::protobuf::Closure* done, const RpcCallOptions* options);
    void readdir(const base::EndPoint& remote, ReaddirRequest* request, ReaddirResponse* response,
                 google::protobuf::Closure* done, const RpcCallOptions* options);

    // File leases and client ids (the client's lease manager). Accepted answers: EPERM, ENOENT,
    // EINVAL, and EBUSY for acquire_lease and allocate_unique_id; a code the service answers
    // otherwise ends the call with that code (300002: the client id expired).
    void acquire_lease(const base::EndPoint& remote, AcquireLeaseRequest* request,
                       AcquireLeaseResponse* response, google::protobuf::Closure* done,
                       const RpcCallOptions* options);
    void release_lease(const base::EndPoint& remote, ReleaseLeaseRequest* request,
                       ReleaseLeaseResponse* response, google::protobuf::Closure* done,
                       const RpcCallOptions* options);
    void renew_lease(const base::EndPoint& remote, RenewLeaseRequest* request,
                     RenewLeaseResponse* response, google::protobuf::Closure* done,
                     const RpcCallOptions* options);
    void allocate_unique_id(const base::EndPoint& remote, AllocateUniqueIdRequest* request,
                            AllocateUniqueIdResponse* response, google::protobuf::Closure* done,
                            const RpcCallOptions* options);
};

// NamespaceManagerService on the master.
class NamespaceManagerStub : public RpcStub {
public:
    explicit NamespaceManagerStub(const base::EndPoint& local_addr) : RpcStub(local_addr) {}
    // Accepted answer: ENOENT (no such namespace). Retries and follows leader hints.
    void query_namespace(const base::EndPoint& remote, QueryNamespaceWithNameRequest* request,
                         QueryNamespaceWithNameResponse* response,
                         google::protobuf::Closure* done, const RpcCallOptions* options);
};

// NamespaceConfigService on the master and MetricsService of the metrics agent: the calls of the
// namespace-configuration cache and of the metric report. The caller's options (or the defaults)
// with host-down retry off; the request's log id when the options leave it to the call.
class NamespaceConfigStub : public RpcStub {
public:
    explicit NamespaceConfigStub(const base::EndPoint& local_addr) : RpcStub(local_addr) {}
    // Accepted answer: ENOENT (the master does not know the namespace): the call ends at once.
    void query(const base::EndPoint& remote, QueryNamespaceRequest* request,
               QueryNamespaceResponse* response, google::protobuf::Closure* done,
               const RpcCallOptions* options);
    void revalidate(const base::EndPoint& remote, RevalidateNamespaceRequest* request,
                    RevalidateNamespaceResponse* response, google::protobuf::Closure* done,
                    const RpcCallOptions* options);
    void report_metrics(const base::EndPoint& remote,
                        tovfsprod::agent::proto::ReportMetricsRequest* request,
                        tovfsprod::agent::proto::ReportMetricsResponse* response,
                        google::protobuf::Closure* done, const RpcCallOptions* options);
};

}  // namespace tovrafs
