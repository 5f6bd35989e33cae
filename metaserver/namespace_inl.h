// Template members of Namespace; included at the end of namespace.h only.

#pragma once

#include <utility>

#include "base/clock.h"
#include "base/logging.h"
#include "metaserver/ns_rpc_closure.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace ns_detail {

// Serializes done's meta into the batch's user meta, stamps the token and writes the batch.
void submit_change(KVStorage* storage, int64_t token, KVStorageWriteBatch* batch,
                   NsChangeClosure* done);

// The type-independent part of a finish closure's completion. Returns true when the call was
// handed to the leader (the caller then touches neither response nor done); otherwise *code is
// the code to answer with (0 on success).
struct FinishInfo {
    Namespace* ns;
    Namespace::FinishClosureOpType op_type;
    bool internal_req;
    bool forwarded;
    int64_t start_time_us;
};
// Metrics, then the forwarding decision: true with *leader when the call goes to *leader.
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

template <typename L, typename I>
void Namespace::write_kv_storage(KVStorage* storage, uint64_t nsid, OpType op_type,
                                 int64_t token, KVStorageWriteBatch* batch, L&& l, I&& init) {
    typedef typename std::decay<L>::type LambdaType;
    NsChangeClosure* done = new NsChangeClosureWithLambda<LambdaType>(std::forward<L>(l));
    NsChangeMeta& meta = done->meta();
    meta.set_type(NS_CHANGE_TYPE_NS);
    meta.mutable_ns_meta()->set_nsid(nsid);
    meta.mutable_ns_meta()->set_op_type(op_type);
    init(done);
    ns_detail::submit_change(storage, token, batch, done);
}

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
