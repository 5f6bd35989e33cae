#include "common/rpc_stub.h"

#include <inttypes.h>
#include <stdio.h>

#include "proto/error_codes.h"

namespace tovrafs {

namespace {
const ErrorPolicy* policy_of(std::initializer_list<int> codes) {
    const std::vector<int> list(codes);
    return error_policy_from_array(list.data(), list.size());
}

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
    static const ErrorPolicy* const policy = policy_of({EINVAL, ENOPOOL});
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
    static const ErrorPolicy* const policy = policy_of({EINVAL, ENOBG, ENONODE});
    RpcCallOptions opts = generate_common_call_options(options, -1);
    take_request_log_id(*request, &opts);
    opts.error_policy = policy;
    issue_rpc<QueryBgRequest, QueryBgResponse, DataControlService_Stub>(
        _local_addr, remote, &DataControlService_Stub::query_bg, request, response, done,
        log_id_desc("log_id: %" PRIu64, request->req_id().log_id()), &opts);
}

}  // namespace tovrafs
