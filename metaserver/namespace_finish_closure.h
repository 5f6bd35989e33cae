// Namespace::new_finish_closure: the completion of one NamespaceService call. Included by the
// files that define request handlers (it brings in the RPC channel for forwarding), not by every
// user of namespace.h.

#pragma once

#include "base/clock.h"
#include "base/logging.h"
#include "metaserver/namespace.h"
#include "metaserver/ns_rpc_closure.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace ns_detail {

// What a finish closure knows of its call besides the message types.
struct FinishInfo {
    Namespace* ns;
    Namespace::FinishClosureOpType op_type;
    bool internal_req;
    bool forwarded;
    int64_t start_time_us;
};
// Metrics, then the forwarding decision: true with *leader when the call is to be handed to
// *leader (the caller then touches neither response nor done once it was issued).
bool begin_finish(const FinishInfo& info, const base::Status& st, int64_t* used_time_us,
                  base::EndPoint* leader);
// The code answered for st when the call is not forwarded (ENOTLEADER for not-leader codes, 1 for
// 100008); fills the response's status and logs the outcome.
void end_finish(const FinishInfo& info, const base::Status& st, int64_t used_time_us,
                const google::protobuf::Message& request, google::protobuf::Message* response,
                Status* response_status);
// The attachment marking a forwarded call, and whether a call carries it.
const base::IOBuf& forwarded_call_mark();
bool is_forwarded_call(const zelno::rpc::Controller* cntl);

}  // namespace ns_detail

template <typename Req, typename Resp, typename Stub>
raft::Closure* Namespace::new_finish_closure(
    void (Stub::*redirect_method)(google::protobuf::RpcController*, const Req*, Resp*,
                                  google::protobuf::Closure*),
    const Req* request, Resp* response, google::protobuf::Closure* done,
    FinishClosureOpType op_type, bool internal_req, bool forwarded) {
    ns_detail::FinishInfo info{this, op_type, internal_req, forwarded, base::monotonic_time_us()};
    // The reference keeps the namespace (its metrics and store) alive until the call is answered.
    scoped_refptr<Namespace> self(this);
    return create_closure([self, info, redirect_method, request, response,
                           done](const base::Status& st) {
        int64_t used_time_us = 0;
        base::EndPoint leader;
        if (ns_detail::begin_finish(info, st, &used_time_us, &leader)) {
            LOG(INFO) << static_cast<int>(info.op_type) << " try redirct to " << leader
                      << ", request " << request->ShortDebugString();
            if (issue_stub_rpc(leader, redirect_method, request, response, done,
                               &ns_detail::forwarded_call_mark(), nullptr)
                    .ok()) {
                return;
            }
        }
        ns_detail::end_finish(info, st, used_time_us, *request, response,
                              response->mutable_status());
        done->Run();
    });
}

}  // namespace tovrafs
