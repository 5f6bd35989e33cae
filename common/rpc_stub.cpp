#include "common/rpc_stub.h"

#include <inttypes.h>
#include <stdio.h>

#include "proto/error_codes.h"

// Defined here, beside their only reader, so that the stubs link without the client library.
DEFINE_int32(tovrafs_rename_total_timeout_ms, 600000, "rename total timeout in ms");
DEFINE_int32(tovrafs_rename_rpc_timeout_ms, 300000, "rename timeout in ms");
DEFINE_int32(tovrafs_rmr_total_timeout_ms, 600000, "rmdir recursively total timeout in ms");
DEFINE_int32(tovrafs_rmr_rpc_timeout_ms, 300000, "rmdir recursively timeout in ms");

namespace tovrafs {

const ErrorPolicy* error_policy_of(std::initializer_list<int> codes) {
    const std::vector<int> list(codes);
    return error_policy_from_array(list.data(), list.size());
}

namespace {

std::string log_id_desc(const char* format, uint64_t log_id) {
    char text[64];
    snprintf(text, sizeof(text), format, log_id);
    return text;
}

// The request's log id when the options leave it to the call.
template <typename Req>
void take_request_log_id(const Req& request, RpcCallOptions* options) {
    if (options->log_id == static_cast<uint64_t>(-1) && request.req_id().log_id() != 0) {
        options->log_id = request.req_id().log_id();
    }
}
}  // namespace

RpcCallOptions RpcStub::generate_common_call_options(const RpcCallOptions* options,
                                                     int max_connections) {
    RpcCallOptions result;
    if (options != nullptr) {
        result = *options;
    }
    result.hostdown_retry = false;
    if (max_connections != -1 && result.max_connections == -1) {
        result.max_connections = max_connections;
    }
    return result;
}

void MasterStub::query_pool(const base::EndPoint& remote, QueryPoolRequest* request,
                            QueryPoolResponse* response, google::protobuf::Closure* done,
                            const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({EINVAL, ENOPOOL});
    RpcCallOptions opts = generate_common_call_options(options, -1);
    take_request_log_id(*request, &opts);
    opts.error_policy = policy;
    issue_rpc<QueryPoolRequest, QueryPoolResponse, DataControlService_Stub>(
        _local_addr, remote, &DataControlService_Stub::query_pool, request, response, done,
        log_id_desc("log_id: %" PRIu64, request->req_id().log_id()), &opts);
}

void MasterStub::query_bg(const base::EndPoint& remote, QueryBgRequest* request,
                          QueryBgResponse* response, google::protobuf::Closure* done,
                          const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({EINVAL, ENOBG, ENONODE});
    RpcCallOptions opts = generate_common_call_options(options, -1);
    take_request_log_id(*request, &opts);
    opts.error_policy = policy;
    issue_rpc<QueryBgRequest, QueryBgResponse, DataControlService_Stub>(
        _local_addr, remote, &DataControlService_Stub::query_bg, request, response, done,
        log_id_desc("log_id: %" PRIu64, request->req_id().log_id()), &opts);
}

void MasterStub::client_report(const base::EndPoint& remote, ClientReportRequest* request,
                               ClientReportResponse* response, google::protobuf::Closure* done,
                               const RpcCallOptions* options) {
    RpcCallOptions opts = generate_common_call_options(options, -1);
    take_request_log_id(*request, &opts);
    issue_rpc<ClientReportRequest, ClientReportResponse, ClientControlService_Stub>(
        _local_addr, remote, &ClientControlService_Stub::client_report, request, response, done,
        log_id_desc("log_id: %" PRIu64, request->req_id().log_id()), &opts);
}

namespace {
// One NamespaceService operation: retry, host-down retry and redirection on; the operation's
// accepted answers replace the caller's policy.
template <typename Req, typename Resp>
void issue_namespace_op(const base::EndPoint& local, const base::EndPoint& remote,
                        typename RpcCall<Req, Resp, NamespaceService_Stub>::CallMethod method,
                        Req* request, Resp* response, google::protobuf::Closure* done,
                        const RpcCallOptions* options, const char* desc,
                        const ErrorPolicy* policy, int32_t total_ms = 0, int32_t rpc_ms = 0) {
    RpcCallOptions opts = RpcStub::generate_common_call_options(options, -1);
    take_request_log_id(*request, &opts);
    opts.need_retry = true;
    opts.hostdown_retry = true;
    opts.redirect = true;
    if (total_ms > 0) {
        opts.call_total_timeout_ms = total_ms;
        opts.call_rpc_timeout_ms = rpc_ms;
    }
    opts.error_policy = policy;
    issue_rpc<Req, Resp, NamespaceService_Stub>(local, remote, method, request, response, done,
                                                desc, &opts);
}
}  // namespace

void NamespaceServiceStub::create(const base::EndPoint& remote, CreateRequest* request,
                                  CreateResponse* response, google::protobuf::Closure* done,
                                  const RpcCallOptions* options) {
    static const ErrorPolicy* const policy =
        error_policy_of({ENOENT, EEXIST, EISDIR, ENOTDIR, EINVAL, EPERM});
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::create, request, response,
                       done, options, "create", policy);
}

void NamespaceServiceStub::mkdir(const base::EndPoint& remote, MkdirRequest* request,
                                 MkdirResponse* response, google::protobuf::Closure* done,
                                 const RpcCallOptions* options) {
    static const ErrorPolicy* const policy =
        error_policy_of({ENOENT, EEXIST, EISDIR, ENOTDIR, EINVAL, EPERM});
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::mkdir, request, response,
                       done, options, "mkdir", policy);
}

void NamespaceServiceStub::delete_path(const base::EndPoint& remote, DeletePathRequest* request,
                                       DeletePathResponse* response,
                                       google::protobuf::Closure* done,
                                       const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({ENOENT, EINVAL, ENOTEMPTY, EPERM});
    const bool recursive = request->recursive();
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::delete_path, request,
                       response, done, options, "delete path", policy,
                       recursive ? FLAGS_tovrafs_rmr_total_timeout_ms : 0,
                       recursive ? FLAGS_tovrafs_rmr_rpc_timeout_ms : 0);
}

void NamespaceServiceStub::rename(const base::EndPoint& remote, RenameRequest* request,
                                  RenameResponse* response, google::protobuf::Closure* done,
                                  const RpcCallOptions* options) {
    static const ErrorPolicy* const policy =
        error_policy_of({ENOENT, EINVAL, ENOTEMPTY, ENOTDIR, EISDIR, EPERM});
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::rename, request, response,
                       done, options, "rename", policy, FLAGS_tovrafs_rename_total_timeout_ms,
                       FLAGS_tovrafs_rename_rpc_timeout_ms);
}

void NamespaceServiceStub::getattr(const base::EndPoint& remote, GetAttrRequest* request,
                                   GetAttrResponse* response, google::protobuf::Closure* done,
                                   const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({ENOENT, EINVAL, EPERM});
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::getattr, request, response,
                       done, options, "getattr", policy);
}

void NamespaceServiceStub::setattr(const base::EndPoint& remote, SetAttrRequest* request,
                                   SetAttrResponse* response, google::protobuf::Closure* done,
                                   const RpcCallOptions* options) {
    static const ErrorPolicy* const policy =
        error_policy_of({ENOENT, EEXIST, EISDIR, ENOTDIR, EINVAL, EPERM});
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::setattr, request, response,
                       done, options, "setattr", policy);
}

void NamespaceServiceStub::readdir(const base::EndPoint& remote, ReaddirRequest* request,
                                   ReaddirResponse* response, google::protobuf::Closure* done,
                                   const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({ENOENT, EINVAL, EPERM});
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::readdir, request, response,
                       done, options, "readdir", policy);
}

// File leases and client ids -------------------------------------------------------------------

void NamespaceServiceStub::acquire_lease(const base::EndPoint& remote,
                                         AcquireLeaseRequest* request,
                                         AcquireLeaseResponse* response,
                                         google::protobuf::Closure* done,
                                         const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({ENOENT, EINVAL, EPERM, EBUSY});
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::acquire_lease, request,
                       response, done, options, "acquire_lease", policy);
}

void NamespaceServiceStub::release_lease(const base::EndPoint& remote,
                                         ReleaseLeaseRequest* request,
                                         ReleaseLeaseResponse* response,
                                         google::protobuf::Closure* done,
                                         const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({ENOENT, EINVAL, EPERM});
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::release_lease, request,
                       response, done, options, "release_lease", policy);
}

void NamespaceServiceStub::renew_lease(const base::EndPoint& remote, RenewLeaseRequest* request,
                                       RenewLeaseResponse* response,
                                       google::protobuf::Closure* done,
                                       const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({ENOENT, EINVAL, EPERM});
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::renew_lease, request,
                       response, done, options, "renew_lease", policy);
}

void NamespaceServiceStub::allocate_unique_id(const base::EndPoint& remote,
                                              AllocateUniqueIdRequest* request,
                                              AllocateUniqueIdResponse* response,
                                              google::protobuf::Closure* done,
                                              const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({ENOENT, EINVAL, EPERM, EBUSY});
    issue_namespace_op(_local_addr, remote, &NamespaceService_Stub::allocate_unique_id, request,
                       response, done, options, "allocate_unique_id", policy);
}

void NamespaceManagerStub::query_namespace(const base::EndPoint& remote,
                                           QueryNamespaceWithNameRequest* request,
                                           QueryNamespaceWithNameResponse* response,
                                           google::protobuf::Closure* done,
                                           const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({ENOENT});
    RpcCallOptions opts = generate_common_call_options(options, -1);
    take_request_log_id(*request, &opts);
    opts.need_retry = true;
    opts.redirect = true;
    opts.error_policy = policy;
    issue_rpc<QueryNamespaceWithNameRequest, QueryNamespaceWithNameResponse,
              NamespaceManagerService_Stub>(
        _local_addr, remote, &NamespaceManagerService_Stub::query_namespace, request, response,
        done, log_id_desc("op_log_id: %" PRIu64, request->req_id().log_id()), &opts);
}

namespace {
// One NamespaceConfigService or MetricsService operation.
template <typename Req, typename Resp, typename Stub>
void issue_config_op(const base::EndPoint& local, const base::EndPoint& remote,
                     typename RpcCall<Req, Resp, Stub>::CallMethod method, Req* request,
                     Resp* response, google::protobuf::Closure* done,
                     const RpcCallOptions* options, const char* desc,
                     const ErrorPolicy* policy) {
    RpcCallOptions opts = RpcStub::generate_common_call_options(options, -1);
    take_request_log_id(*request, &opts);
    opts.error_policy = policy;
    issue_rpc<Req, Resp, Stub>(local, remote, method, request, response, done, desc, &opts);
}
}  // namespace

void NamespaceConfigStub::query(const base::EndPoint& remote, QueryNamespaceRequest* request,
                                QueryNamespaceResponse* response,
                                google::protobuf::Closure* done, const RpcCallOptions* options) {
    static const ErrorPolicy* const policy = error_policy_of({ENOENT});
    issue_config_op<QueryNamespaceRequest, QueryNamespaceResponse, NamespaceConfigService_Stub>(
        _local_addr, remote, &NamespaceConfigService_Stub::query, request, response, done,
        options, "query namespace config", policy);
}

void NamespaceConfigStub::revalidate(const base::EndPoint& remote,
                                     RevalidateNamespaceRequest* request,
                                     RevalidateNamespaceResponse* response,
                                     google::protobuf::Closure* done,
                                     const RpcCallOptions* options) {
    issue_config_op<RevalidateNamespaceRequest, RevalidateNamespaceResponse,
                    NamespaceConfigService_Stub>(
        _local_addr, remote, &NamespaceConfigService_Stub::revalidate, request, response, done,
        options, "revalidate namespace config", nullptr);
}

void NamespaceConfigStub::report_metrics(const base::EndPoint& remote,
                                         tovfsprod::agent::proto::ReportMetricsRequest* request,
                                         tovfsprod::agent::proto::ReportMetricsResponse* response,
                                         google::protobuf::Closure* done,
                                         const RpcCallOptions* options) {
    using tovfsprod::agent::proto::MetricsService_Stub;
    using tovfsprod::agent::proto::ReportMetricsRequest;
    using tovfsprod::agent::proto::ReportMetricsResponse;
    issue_config_op<ReportMetricsRequest, ReportMetricsResponse, MetricsService_Stub>(
        _local_addr, remote, &MetricsService_Stub::report_metrics, request, response, done,
        options, "report metrics", nullptr);
}

}  // namespace tovrafs
