// RpcCall: one asynchronous call of a product service method to one cluster server (master,
// metadata server, data server, metrics agent), with retries, leader redirection, backup
// endpoints and backoff inside one total time budget.
//
//   auto* call = new RpcCall<QueryPoolRequest, QueryPoolResponse, DataControlService_Stub>(
//       local, master, &request, &response, done, "query_pool", &options);
//   call->set_call_method(&DataControlService_Stub::query_pool);
//   call->call();                 // from here on the call owns itself; done runs exactly once
//
// The caller learns the outcome only from the response's `status` when done runs: 0 (or a code
// the error policy accepts) for an answer, 110 "rpc ack timedout" for a spent budget, otherwise the
// failing code and text. Request, response, attachments and done belong to the caller and must
// stay valid until done runs. No locks: one thread touches a call at a time, handed over by the
// completion of an attempt or the firing of a timer.

#pragma once

#include <gflags/gflags.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "base/status.h"
#include "common/closure_helper.h"
#include "proto/common.pb.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"

DECLARE_int64(call_total_timeout_ms);
DECLARE_int64(call_rpc_timeout_ms);
DECLARE_int64(connect_timeout_ms);
DECLARE_int64(retry_interval_ms);
DECLARE_int64(overcrowded_retry_interval_ms);
DECLARE_int64(max_retry_interval_ms);
DECLARE_int64(min_fast_retry_interval_ms);
DECLARE_bool(tovrafs_enable_fixed_retry_interval);

namespace tovrafs {

// The codes with which a call ends as a success (ordinary answers such as ENOENT of a getattr).
class ErrorPolicy {
public:
    virtual ~ErrorPolicy() {}
    virtual bool succeeds_as_well(int code) const = 0;
};

class ArrayErrorPolicy : public ErrorPolicy {
public:
    ArrayErrorPolicy(const int* codes, size_t n);
    ~ArrayErrorPolicy() override;
    bool succeeds_as_well(int code) const override;

private:
    int* _error_codes;
    size_t _n;
};

// A new policy holding its own copy of the n codes; the caller owns it.
ErrorPolicy* error_policy_from_array(const int* codes, size_t n);

// Settings of one call. Copying makes an independent copy of the backup list.
struct RpcCallOptions {
    RpcCallOptions();
    ~RpcCallOptions();
    RpcCallOptions(const RpcCallOptions& rhs);
    RpcCallOptions& operator=(const RpcCallOptions& rhs);

    uint64_t log_id;  // all ones: none (the call picks a random one)
    int32_t call_total_timeout_ms;
    int32_t call_rpc_timeout_ms;
    int32_t connect_timeout_ms;
    int32_t retry_interval_ms;
    int32_t max_retry_interval_ms;
    bool need_retry;
    bool hostdown_retry;   // ECONNREFUSED, EHOSTDOWN and ECONNRESET are retryable
    bool redirect;         // ENOTLEADER/EREDIRECT answers are followed to the leader hint
    bool end_on_busy;      // a server's EBUSY ends the call
    bool need_fast_retry;  // EOVERCROWDED ends the call instead of being waited out
    const ErrorPolicy* error_policy;            // not owned
    std::vector<base::EndPoint>* backup_addrs;  // owned
    zelno::rpc::Channel* rpc_channel;           // not owned; used instead of a per-attempt channel
    int32_t max_connections;  // above 1: attempts spread over min(n, 256) connections
};

// An authenticator that does nothing; distinct addresses give distinct connections to one peer.
class FakeAuthenticator : public zelno::rpc::Authenticator {
public:
    int GenerateCredential(std::string* auth_str) const override;
    int VerifyCredential(const std::string& auth_str, const base::EndPoint& client_addr,
                         zelno::rpc::AuthContext* out_ctx) const override;
    // One of min(n, 256) shared authenticators, picked at random.
    static const FakeAuthenticator* get(int n);

private:
    static void init_authenticators();
    static FakeAuthenticator* _slots;
};

// What Run does with a completed attempt (the decision table, without side effects).
enum class AttemptOutcome {
    kSuccess,          // E1
    kBusy,             // E2
    kTimeout,          // E3
    kRedirectRefused,  // E4
    kFollowHint,       // R1
    kOvercrowdedWait,  // R2
    kRetry,            // R3
    kFail,             // E5
};

struct AttemptResult {
    int code = 0;
    bool controller_failed = false;  // the framework, not the server, produced code
    bool has_usable_hint = false;    // a leader hint naming a configured member
    int64_t elapsed_us = 0;
};

AttemptOutcome decide_attempt_outcome(const RpcCallOptions& options, const AttemptResult& result);

// Same address and port.
inline bool same_endpoint(const base::EndPoint& a, const base::EndPoint& b) {
    return a.ip.s_addr == b.ip.s_addr && a.port == b.port;
}

// Whether code is retried (the retry set).
bool is_retryable_code(int code);

// Moves *target to another element of backups, never the one just left: the current target (when
// present) is swapped to the end of the list and a uniform pick is made among the others. A list
// holding only the target keeps the target.
void choose_backup_target(std::vector<base::EndPoint>* backups, base::EndPoint* target);

class RpcCallBase : public google::protobuf::Closure {
public:
    RpcCallBase(base::EndPoint local_addr, const base::EndPoint& remote_addr,
                const google::protobuf::Message* request, google::protobuf::Message* response,
                google::protobuf::Closure* done, const std::string& desc,
                const RpcCallOptions* options, const base::IOBuf* request_attachment,
                base::IOBuf* response_attachment);
    ~RpcCallBase() override;

    // Starts one attempt. The creator calls it exactly once; afterwards only the call does.
    void call();
    // Completion of an attempt: ends the call or starts the next attempt.
    void Run() override;

    // The call's log id (the options' one, or the random one drawn at construction).
    uint64_t log_id() const { return _options.log_id; }

    // The backoff delay in milliseconds; counts one retry.
    int64_t get_next_delay_ms();

    static void on_timer(void* arg);
    static void* handle_timer(void* arg);

protected:
    virtual void call_method(google::protobuf::RpcChannel* channel,
                             zelno::rpc::Controller* cntl,
                             const google::protobuf::Message* request,
                             google::protobuf::Message* response,
                             google::protobuf::Closure* done) = 0;
    virtual void redirect_to_new_leader(const base::EndPoint& leader) = 0;
    virtual base::Status get_status(const google::protobuf::Message* response) = 0;
    virtual void fill_error(google::protobuf::Message* response, int code,
                            const std::string& text) = 0;
    virtual base::EndPoint get_redirect_addr(const google::protobuf::Message* response) = 0;

    const google::protobuf::Message* request() const { return _request; }

private:
    void schedule(int64_t delay_ms);
    void finish();
    bool is_configured_member(const base::EndPoint& ep) const;
    std::string prefix(const base::EndPoint& target) const;

    base::EndPoint _local_addr;
    base::EndPoint _remote_addr;
    base::EndPoint _first_addr;  // the target the creator gave
    const google::protobuf::Message* _request;
    google::protobuf::Message* _response;
    const base::IOBuf* _request_attachment;
    base::IOBuf* _response_attachment;
    google::protobuf::Closure* _done;
    int64_t _call_begin_us;
    int32_t _retry_times;
    int64_t _next_overcrowded_delay_ms;
    bool _should_reset_controller;
    std::string _desc;
    RpcCallOptions _options;
    zelno::rpc::Controller _cntl;
    bool _is_read_request;
};

// Status helpers shared by every instance of the template.
base::Status status_of(const Status& status);
void fill_status(Status* status, int code, const std::string& text);
base::EndPoint hint_of(const Status& status);

template <typename Req, typename Resp, typename Stub>
class RpcCall : public RpcCallBase {
public:
    typedef void (Stub::*CallMethod)(google::protobuf::RpcController*, const Req*, Resp*,
                                     google::protobuf::Closure*);
    typedef void (*RedirectCallback)(const base::EndPoint& leader, void* meta);

    RpcCall(base::EndPoint local_addr, const base::EndPoint& remote_addr, const Req* request,
            Resp* response, google::protobuf::Closure* done, const std::string& desc,
            const RpcCallOptions* options, const base::IOBuf* request_attachment = nullptr,
            base::IOBuf* response_attachment = nullptr)
        : RpcCallBase(local_addr, remote_addr, request, response, done, desc, options,
                      request_attachment, response_attachment) {}

    void set_call_method(CallMethod method) { _call_method = method; }
    void set_redirect_callback(RedirectCallback callback, void* meta) {
        _redirect_callback = callback;
        _redirect_callback_meta = meta;
    }

protected:
    void call_method(google::protobuf::RpcChannel* channel, zelno::rpc::Controller* cntl,
                     const google::protobuf::Message* request, google::protobuf::Message* response,
                     google::protobuf::Closure* done) override {
        Req* req = const_cast<Req*>(static_cast<const Req*>(request));
        if (_should_set_retry_flag) {
            req->mutable_req_id()->set_retry(true);
        } else {
            _should_set_retry_flag = true;
        }
        Stub stub(channel);
        (stub.*_call_method)(cntl, req, static_cast<Resp*>(response), done);
    }
    void redirect_to_new_leader(const base::EndPoint& leader) override {
        if (_redirect_callback != nullptr) {
            _redirect_callback(leader, _redirect_callback_meta);
        }
    }
    base::Status get_status(const google::protobuf::Message* response) override {
        return status_of(static_cast<const Resp*>(response)->status());
    }
    void fill_error(google::protobuf::Message* response, int code,
                    const std::string& text) override {
        fill_status(static_cast<Resp*>(response)->mutable_status(), code, text);
    }
    base::EndPoint get_redirect_addr(const google::protobuf::Message* response) override {
        return hint_of(static_cast<const Resp*>(response)->status());
    }

private:
    CallMethod _call_method = nullptr;
    RedirectCallback _redirect_callback = nullptr;
    void* _redirect_callback_meta = nullptr;
    bool _should_set_retry_flag = false;
};

// Writes the caller's node and the log id into request's req_id (created if absent).
template <typename Req>
void stamp_request(Req* request, const base::EndPoint& local_addr, uint64_t log_id) {
    RequestId* id = request->mutable_req_id();
    id->mutable_node()->set_ip(base::ip2int(local_addr.ip));
    id->mutable_node()->set_port(local_addr.port);
    id->set_log_id(log_id);
}

// Creates and starts one RpcCall: stamps req_id with local_addr and the call's log id (the
// options' one, or the random one the call drew). The options are copied; all choices in them are
// the caller's. done runs exactly once.
template <typename Req, typename Resp, typename Stub>
void issue_rpc(base::EndPoint local_addr, base::EndPoint remote_addr,
               typename RpcCall<Req, Resp, Stub>::CallMethod method, Req* request, Resp* response,
               google::protobuf::Closure* done, const std::string& desc,
               const RpcCallOptions* options,
               typename RpcCall<Req, Resp, Stub>::RedirectCallback redirect_callback = nullptr,
               void* redirect_callback_meta = nullptr,
               const base::IOBuf* request_attachment = nullptr,
               base::IOBuf* response_attachment = nullptr) {
    auto* call = new RpcCall<Req, Resp, Stub>(local_addr, remote_addr, request, response, done,
                                              desc, options, request_attachment,
                                              response_attachment);
    call->set_call_method(method);
    call->set_redirect_callback(redirect_callback, redirect_callback_meta);
    stamp_request(request, local_addr, call->log_id());
    call->call();
}

// Initialises channel for one attempt of issue_stub_rpc: connect_timeout_ms, half of
// call_total_timeout_ms for the call, no retry, a single connection. EINVAL "channel init failed"
// when the channel refuses the endpoint.
base::Status init_stub_rpc_channel(const base::EndPoint& remote_addr,
                                   zelno::rpc::Channel* channel);

// One attempt of call_method to remote_addr on a fresh channel, without RpcCall's retries,
// redirection or backoff (the forwarding of a request to another server, whose caller retries).
// The request goes as it is, req_id unchanged, with its log id on the controller;
// request_attachment (may be null) is copied. OK: done runs exactly once when the call ends,
// with a transport failure written into the response's status and the response attachment handed
// to response_attachment (may be null). A failed status: nothing was sent and done will not run.
template <typename Req, typename Resp, typename Stub>
base::Status issue_stub_rpc(base::EndPoint remote_addr,
                            typename RpcCall<Req, Resp, Stub>::CallMethod call_method,
                            Req* request, Resp* response, google::protobuf::Closure* done,
                            const base::IOBuf* request_attachment,
                            base::IOBuf* response_attachment) {
    zelno::rpc::Channel channel;
    base::Status st = init_stub_rpc_channel(remote_addr, &channel);
    if (!st.ok()) {
        return st;
    }
    auto* cntl = new zelno::rpc::Controller;
    google::protobuf::Closure* finish = create_pb_closure(
        [cntl, done, response, response_attachment]() {
            if (response_attachment != nullptr) {
                response_attachment->swap(cntl->response_attachment());
            }
            if (cntl->Failed()) {
                fill_status(response->mutable_status(), cntl->ErrorCode(), cntl->ErrorText());
            }
            delete cntl;
            done->Run();
        });
    cntl->set_log_id(request->has_req_id() ? request->req_id().log_id() : 0);
    if (request_attachment != nullptr) {
        cntl->request_attachment().append(*request_attachment);
    }
    Stub stub(&channel);
    (stub.*call_method)(cntl, request, response, finish);
    return base::Status::OK();
}

}  // namespace tovrafs
