// Request completion of the namespace service: issue_stub_rpc, which forwards one call to another
// metadata server, and the pieces of a request's finish closure that do not depend on the message
// types (Namespace::new_finish_closure in namespace_inl.h puts them together).
//
// A call that reaches a follower is answered through the leader (forwarded once, unchanged, with
// the same req_id) or, when no other leader is known or the call was already forwarded, with
// 100001 "Not leader", which leaves finding the leader to the client.

#pragma once

#include <stdint.h>

#include <gflags/gflags_declare.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "base/status.h"
#include "common/closure_helper.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"

DECLARE_int64(connect_timeout_ms);
DECLARE_int64(call_total_timeout_ms);

namespace tovrafs {

namespace ns_rpc_detail {

// Initialises channel for one forwarded call to remote_addr (native protocol, connect timeout
// connect_timeout_ms, total timeout call_total_timeout_ms / 2, no retry, single connection).
// false when the channel does not initialise.
bool init_forward_channel(zelno::rpc::Channel* channel, const base::EndPoint& remote_addr);

// The completion of a forwarded call: swaps the response attachment out when asked, turns a
// transport failure into the response's status, deletes the controller, runs done.
void finish_forwarded_call(zelno::rpc::Controller* cntl, google::protobuf::Closure* done,
                           google::protobuf::Message* response, base::IOBuf* response_attachment);

}  // namespace ns_rpc_detail

// Issues call_method of a fresh stub to remote_addr. OK: issued, and done runs exactly once when
// the call ends, with response filled by the remote server or with the transport failure in its
// status. A failure (EINVAL "channel init failed"): nothing issued, done not run. The controller's
// log id is the request's req_id log id. Both attachments may be null; request_attachment is
// copied, response_attachment must stay alive until done runs.
template <typename Req, typename Resp, typename Stub>
base::Status issue_stub_rpc(const base::EndPoint& remote_addr,
                            void (Stub::*call_method)(google::protobuf::RpcController*, const Req*,
                                                      Resp*, google::protobuf::Closure*),
                            const Req* request, Resp* response, google::protobuf::Closure* done,
                            const base::IOBuf* request_attachment,
                            base::IOBuf* response_attachment) {
    zelno::rpc::Channel channel;
    if (!ns_rpc_detail::init_forward_channel(&channel, remote_addr)) {
        return base::Status(EINVAL, "channel init failed");
    }
    zelno::rpc::Controller* cntl = new zelno::rpc::Controller;
    google::protobuf::Closure* new_done =
        create_pb_closure([cntl, done, response, response_attachment]() {
            ns_rpc_detail::finish_forwarded_call(cntl, done, response, response_attachment);
        });
    cntl->set_log_id(request->has_req_id() ? request->req_id().log_id() : 0);
    if (request_attachment != nullptr) {
        cntl->request_attachment().append(*request_attachment);
    }
    // The channel and the stub may go while the call is in flight.
    Stub stub(&channel);
    (stub.*call_method)(cntl, request, response, new_done);
    return base::Status::OK();
}

}  // namespace tovrafs
