// Stubs: turn one product service method into an RpcCall with the operation's own options, error
// policy (codes that are ordinary answers, ending the call without retry) and description.
// A stub is a small value on the caller's node endpoint; operations are asynchronous, may run in
// any thread, and run done exactly once with the outcome in the response's status.

#pragma once

#include "base/endpoint.h"
#include "common/rpc_call.h"
#include "proto/master.pb.h"

namespace tovrafs {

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

// The master's DataControlService.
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
};

}  // namespace tovrafs
