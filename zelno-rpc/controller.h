// zelno::rpc::Controller: the per-call state of the RPC framework, on both sides of a call.
//
// On the client a controller carries one call from Channel::CallMethod through every try, retry
// and backup request to the single run of the caller's completion; the caller reads the outcome
// (ErrorCode, ErrorText, remote_side, the attachments) afterwards. On the server the protocol
// fills it from the request and the service method reads and answers through it.
//
// Who owns it: the caller (client) or the protocol's request handling (server). It serves one call
// at a time: CallMethod marks it used, and it must be Reset (or destroyed) before the next call;
// it must not be reset or destroyed while a call is in flight. Settings are made by the caller
// before the call, results read after it; in between every field belongs to the thread that holds
// the call id's lock. Only call_id() may race (with a cancel from another thread).
//
// Integer settings that nobody set hold UNSET_MAGIC_NUM; the channel fills them from its options,
// so a value the caller set on the controller wins over the channel's.

#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "proto/zelno/rpc/options.pb.h"
#include "proto/zelno/rpc/policy/streaming_rpc_meta.pb.h"
#include "zelno-rpc/context.h"
#include "zelno-rpc/progressive_attachment.h"
#include "zelno-rpc/progressive_reader.h"
#include "zelno-rpc/shared_load_balancer.h"
#include "zelno-rpc/socket_id.h"
#include "zelno-rpc/stream_id.h"
#include "zthread/id.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

class AuthContext;
class MongoContext;
class HttpHeader;
class Authenticator;
class ExcludedServers;
class Span;
struct MeshLifecycleOptions;
struct Protocol;
class RetryPolicy;
class Server;
class StreamCreator;
class StreamUserData;

// An integer setting that nobody set.
const int UNSET_MAGIC_NUM = -123456789;
// _idl_result of a call that produced no IDL result.
const int64_t IDL_VOID_RESULT = 12345678987654321LL;

// Sends the tries of a selective call in place of the controller's own sending. The controller
// that holds one owns it and deletes it in its clean-up.
class RPCSender {
public:
    virtual ~RPCSender() {}
    // Issues one try; start_realtime_us is the wall-clock start of the call. 0, or an error code.
    virtual int IssueRPC(int64_t start_realtime_us) = 0;
};

// The completion that does nothing: created on first use, never destroyed. A call whose
// completion is this one never needs a thread for user code.
google::protobuf::Closure* DoNothing();

// The id of a call as the caller sees it: Controller::call_id().
typedef zthread_id_t CallId;

// Ends the call with ECANCELED, through the call's own completion; harmless for an ended call.
void StartCancel(CallId id);
// Waits until the call has ended and its completion has returned. Unbounded by itself: the call's
// time-out bounds it.
void Join(CallId id);
void JoinResponse(CallId id);

class Controller : public google::protobuf::RpcController {
public:
    // Bits of the flag word.
    static const uint32_t FLAGS_IGNORE_EOVERCROWDED = 1;
    static const uint32_t FLAGS_SECURITY_MODE = 2;
    static const uint32_t FLAGS_ADDED_CONCURRENCY = 4;
    static const uint32_t FLAGS_READ_PROGRESSIVELY = 8;
    static const uint32_t FLAGS_PROGRESSIVE_READER = 16;
    static const uint32_t FLAGS_BACKUP_REQUEST = 32;
    static const uint32_t FLAGS_DESTROY_CID_IN_DONE = 128;
    static const uint32_t FLAGS_CLOSE_CONNECTION = 256;
    static const uint32_t FLAGS_LOG_ID = 512;
    static const uint32_t FLAGS_REQUEST_CODE = 1024;
    static const uint32_t FLAGS_PB_BYTES_TO_BASE64 = 2048;
    static const uint32_t FLAGS_ALLOW_DONE_TO_RUN_IN_PLACE = 4096;
    static const uint32_t FLAGS_USED_BY_RPC = 8192;
    static const uint32_t FLAGS_REQUEST_WITH_AUTH = 16384;
    static const uint32_t FLAGS_PB_JSONIFY_EMPTY_ARRAY = 32768;
    static const uint32_t FLAGS_SPAN_ID = 65536;
    static const uint32_t FLAGS_PARENT_SPAN_ID = 131072;
    static const uint32_t FLAGS_USE_MESH = 262144;
    static const uint32_t FLAGS_PARALLEL_CHANNEL_MODE = 524288;
    static const uint32_t FLAGS_USE_RERO = 1048576;
    static const uint32_t FLAGS_NEED_WAIT_UNFINISHED_WHEN_NO_RETRY = 2097152;
    static const uint32_t FLAGS_PROBE_REQUEST = 4194304;
    static const uint32_t FLAGS_RPC_DUMPED = 8388608;
    static const uint32_t FLAGS_RAW_METHOD_MODE = 16777216;
    static const uint32_t FLAGS_DISABLE_DEFAULT_CIRCUIT_BREAKER = 33554432;
    static const uint32_t FLAGS_DISABLE_PROBE = 67108864;
    static const uint32_t FLAGS_DETACHED_PROBE_REQUEST = 134217728;
    static const uint32_t FLAGS_SIMPLE_OPTIONS_APPLIED = 268435456;
    static const uint32_t FLAGS_PB_SINGLE_REPEATED_TO_ARRAY = 536870912;
    static const uint32_t FLAGS_DISABLE_PROGRESSIVE_WRITER_CHUNKED_AFTER_HTTP_1_1 = 1073741824;
    static const uint32_t FLAGS_USER_DEFINED_RETRY_POLICY_MANAGE_BACKUP_REQUEST = 2147483648u;

    // One try of the call.
    struct Call {
        // A fresh try: counters 0, no feedback, no peer, no socket.
        Call();
        // Takes over rhs's try and its socket; rhs is left without feedback, peer and socket.
        explicit Call(Call* rhs);
        // A socket still held is a fault of the call path: logged, then released.
        ~Call();
        void Reset();
        // Closes the try once: hands its socket back (pooled), fails it (short, or a pooled one
        // that got no answer so a late answer cannot reach the next user), tells a stopping
        // server's main socket to log off, and releases the socket reference.
        void OnComplete(Controller* c, int error_code, bool responded, bool end_of_rpc);

        int nretry;            // 0 for the first try, n for the n-th retry or backup request
        int completed_nretry;  // nretry when the try completed
        bool need_feedback;    // the load balancer wants to hear how the try ended
        bool touched_by_stream_creator;
        SocketId peer_id;       // main socket of the chosen server
        int64_t begin_time_us;  // wall clock, when the try was issued
        // The socket the try was written to; one reference.
        SocketUniquePtr sending_sock;
        // The stream creator's data for this try; told once when the try closes.
        StreamUserData* stream_user_data;
    };

    // The versioned call id that completed, and whether a response arrived.
    struct CompletionInfo {
        zthread_id_t id;
        bool responded;
    };

    // Request and response names of IDL protocols.
    struct IdlNames {
        const char* request_name;
        const char* response_name;
    };

    // The settings that follow a call into a copy of it (probes, mirrors, composite channels).
    struct ClientSettings {
        int32_t timeout_ms;
        int32_t backup_request_ms;
        int max_retry;
        int32_t tos;
        ConnectionType connection_type;
        CompressType request_compress_type;
        uint64_t log_id;
        bool has_request_code;
        int64_t request_code;
        int32_t connect_timeout_ms;
        ProtocolType request_protocol;
        const RetryPolicy* retry_policy;
        bool disable_default_circuit_breaker;
        bool simple_options_applied;
        std::shared_ptr<MeshLifecycleOptions> mesh_lifecycle_options;
    };

    // Creates the metric "rpc_controller_count" on first use and counts this controller in it.
    Controller();
    // Runs the clean-up. The call must have ended.
    ~Controller() override;

    // Back to the state after construction, for the next call. The call must have ended.
    void Reset() override;

    // ------------------------------------------------------------------ failures
    // (Recording a failure runs with the call id locked or in the server's handling of the request;
    // never from two threads at once.)

    bool Failed() const override { return _error_code != 0; }
    int ErrorCode() const { return _error_code; }
    // The accumulated text of every failed try, each part after a blank: "[R<n>]" on a retry,
    // "[E<code>]" unless the code is -1, then the reason.
    std::string ErrorText() const override { return _error_text; }
    // Records a failure with code -1 and appends `reason` (no code mark).
    void SetFailed(const std::string& reason) override;
    // Records a failure with `error_code` and the printf-style text. A code of 0 is a misuse: it is
    // logged as a failed check and -1 is recorded instead.
    void SetFailed(int error_code, const char* reason_fmt, ...) __attribute__((format(printf, 3, 4)));
    // Server side: records a failure (ECLOSE when none was recorded yet, else the code stays) and
    // asks the protocol to close the connection after the response.
    void CloseConnection(const char* reason_fmt, ...) __attribute__((format(printf, 2, 3)));
    bool IsCloseConnection() const { return has_flag(FLAGS_CLOSE_CONNECTION); }

    // ------------------------------------------------------------------ cancellation

    // Does nothing but log an ERROR: cancelling through the controller races with its destruction
    // in an asynchronous call; cancel by call id instead.
    void StartCancel() override;
    // Server side: true when the client's connection can no longer be found.
    bool IsCanceled() const override;
    // Server side: runs `callback` once, when the client's connection fails or when the controller
    // is cleaned up, whichever comes first; at once when the connection is already gone or a
    // callback was registered before (the second is an error).
    void NotifyOnCancel(google::protobuf::Closure* callback) override;

    // ------------------------------------------------------------------ settings

    // Total time-out of the call in ms; negative means none. Values above 0x7fffffff become
    // 0x7fffffff with a WARNING and leave the time left of the call as it was.
    void set_timeout_ms(int64_t timeout_ms);
    int32_t timeout_ms() const { return _timeout_ms; }
    // Delay before a backup request; negative means none. Clipped like the time-out.
    void set_backup_request_ms(int64_t timeout_ms);
    int32_t backup_request_ms() const { return _backup_request_ms; }
    void set_connect_timeout_ms(int64_t timeout_ms);
    int32_t connect_timeout_ms() const { return _connect_timeout_ms; }
    // Retries of a failed call; above 1000 becomes 1000 with a WARNING; negative values stay.
    void set_max_retry(int max_retry);
    int max_retry() const { return _max_retry; }
    // Not owned; null means DefaultRetryPolicy().
    void set_retry_policy(const RetryPolicy* retry_policy) { _retry_policy = retry_policy; }
    const RetryPolicy* retry_policy() const { return _retry_policy; }
    void set_connection_type(ConnectionType type) { _connection_type = type; }
    ConnectionType connection_type() const { return _connection_type; }
    void set_type_of_service(int16_t tos) { _tos = tos; }
    void set_fail_limit(int fail_limit) { _fail_limit = fail_limit; }
    void set_pipelined_count(uint32_t count) { _pipelined_count = count; }
    uint32_t pipelined_count() const { return _pipelined_count; }
    void set_request_compress_type(CompressType type) { _request_compress_type = type; }
    CompressType request_compress_type() const { return _request_compress_type; }
    void set_response_compress_type(CompressType type) { _response_compress_type = type; }
    CompressType response_compress_type() const { return _response_compress_type; }
    void set_log_id(uint64_t log_id);
    uint64_t log_id() const { return _log_id; }
    // Hash code for consistent-hashing load balancers.
    void set_request_code(uint64_t request_code);
    uint64_t request_code() const { return _request_code; }
    void set_idl_names(const IdlNames& names) { _idl_names = names; }
    IdlNames idl_names() const { return _idl_names; }
    void set_idl_result(int64_t result) { _idl_result = result; }
    int64_t idl_result() const { return _idl_result; }
    // Delay applied to every returned response before it is handled.
    void set_fixed_delay_ms(int32_t delay_ms) { _fixed_delay_ms = delay_ms; }
    int32_t fixed_delay_ms() const { return _fixed_delay_ms; }
    // Not owned.
    void set_stream_creator(StreamCreator* creator) { _stream_creator = creator; }
    StreamCreator* stream_creator() const { return _stream_creator; }
    // Owned from now on; run once when the call ends.
    void set_dynamic_channel_callback(google::protobuf::Closure* callback);

    // Span ids: into the call's span when it has one, else kept for the span to come.
    void set_span_id(uint64_t span_id);
    void set_parent_span_id(uint64_t parent_span_id);
    // A span tag, into the span's tags when there is a span, else kept for the span to come; an
    // existing key is overwritten.
    void set_span_tag(const std::string& key, const std::string& value);
    // The value of a span tag in the same place, or null.
    const std::string* span_tag(const std::string& key) const;
    // The ids of the call's span; 0 without a span.
    uint64_t trace_id() const;
    uint64_t span_id() const;
    uint64_t parent_span_id() const;

    // Takes a reference to `context` (may be null), then drops the one held before.
    void set_context(const Context* context);
    // The controller's own context, else the current thread's parent context, with a reference;
    // null when neither exists.
    boost::intrusive_ptr<const Context> context() const;

    // Server side: the result of authentication. Only the first call takes effect; a later one is
    // logged at FATAL.
    void set_auth_context(const AuthContext* auth_context);
    const AuthContext* auth_context() const { return _auth_context; }

    // Server side of the mongo protocol: the connection's context, shared (a reference is kept);
    // null elsewhere.
    void set_mongo_session_data(MongoContext* data);
    MongoContext* mongo_session_data() const { return _mongo_session_data.get(); }

    // ------------------------------------------------------------------ flags

    void add_flag(uint32_t flag) { _flags |= flag; }
    void clear_flag(uint32_t flag) { _flags &= ~flag; }
    void set_flag(uint32_t flag, bool on) { on ? add_flag(flag) : clear_flag(flag); }
    bool has_flag(uint32_t flag) const { return (_flags & flag) != 0; }

    bool is_ignore_eovercrowded() const { return has_flag(FLAGS_IGNORE_EOVERCROWDED); }
    void set_ignore_eovercrowded(bool on) { set_flag(FLAGS_IGNORE_EOVERCROWDED, on); }
    bool is_security_mode() const { return has_flag(FLAGS_SECURITY_MODE); }
    void set_security_mode(bool on) { set_flag(FLAGS_SECURITY_MODE, on); }
    bool has_added_concurrency() const { return has_flag(FLAGS_ADDED_CONCURRENCY); }
    void set_added_concurrency(bool on) { set_flag(FLAGS_ADDED_CONCURRENCY, on); }
    bool is_read_progressively() const { return has_flag(FLAGS_READ_PROGRESSIVELY); }
    void set_read_progressively(bool on) { set_flag(FLAGS_READ_PROGRESSIVELY, on); }
    bool has_progressive_reader() const { return has_flag(FLAGS_PROGRESSIVE_READER); }
    void set_progressive_reader(bool on) { set_flag(FLAGS_PROGRESSIVE_READER, on); }
    bool has_backup_request() const { return has_flag(FLAGS_BACKUP_REQUEST); }
    void set_has_backup_request(bool on) { set_flag(FLAGS_BACKUP_REQUEST, on); }
    bool is_destroy_cid_in_done() const { return has_flag(FLAGS_DESTROY_CID_IN_DONE); }
    void set_destroy_cid_in_done(bool on) { set_flag(FLAGS_DESTROY_CID_IN_DONE, on); }
    bool has_log_id() const { return has_flag(FLAGS_LOG_ID); }
    bool has_request_code() const { return has_flag(FLAGS_REQUEST_CODE); }
    bool is_pb_bytes_to_base64() const { return has_flag(FLAGS_PB_BYTES_TO_BASE64); }
    void set_pb_bytes_to_base64(bool on) { set_flag(FLAGS_PB_BYTES_TO_BASE64, on); }
    bool is_allow_done_to_run_in_place() const {
        return has_flag(FLAGS_ALLOW_DONE_TO_RUN_IN_PLACE);
    }
    void set_allow_done_to_run_in_place(bool on) { set_flag(FLAGS_ALLOW_DONE_TO_RUN_IN_PLACE, on); }
    bool is_used_by_rpc() const { return has_flag(FLAGS_USED_BY_RPC); }
    void set_used_by_rpc(bool on) { set_flag(FLAGS_USED_BY_RPC, on); }
    bool is_request_with_auth() const { return has_flag(FLAGS_REQUEST_WITH_AUTH); }
    void set_request_with_auth(bool on) { set_flag(FLAGS_REQUEST_WITH_AUTH, on); }
    bool is_pb_jsonify_empty_array() const { return has_flag(FLAGS_PB_JSONIFY_EMPTY_ARRAY); }
    void set_pb_jsonify_empty_array(bool on) { set_flag(FLAGS_PB_JSONIFY_EMPTY_ARRAY, on); }
    bool has_span_id() const { return has_flag(FLAGS_SPAN_ID); }
    bool has_parent_span_id() const { return has_flag(FLAGS_PARENT_SPAN_ID); }
    bool is_use_mesh() const { return has_flag(FLAGS_USE_MESH); }
    void set_use_mesh(bool on) { set_flag(FLAGS_USE_MESH, on); }
    bool is_parallel_channel_mode() const { return has_flag(FLAGS_PARALLEL_CHANNEL_MODE); }
    void set_parallel_channel_mode(bool on) { set_flag(FLAGS_PARALLEL_CHANNEL_MODE, on); }
    bool is_use_rero() const { return has_flag(FLAGS_USE_RERO); }
    void set_use_rero(bool on) { set_flag(FLAGS_USE_RERO, on); }
    bool is_need_wait_unfinished_when_no_retry() const {
        return has_flag(FLAGS_NEED_WAIT_UNFINISHED_WHEN_NO_RETRY);
    }
    void set_need_wait_unfinished_when_no_retry(bool on) {
        set_flag(FLAGS_NEED_WAIT_UNFINISHED_WHEN_NO_RETRY, on);
    }
    bool is_probe_request() const { return has_flag(FLAGS_PROBE_REQUEST); }
    void set_probe_request(bool on) { set_flag(FLAGS_PROBE_REQUEST, on); }
    bool is_rpc_dumped() const { return has_flag(FLAGS_RPC_DUMPED); }
    void set_rpc_dumped(bool on) { set_flag(FLAGS_RPC_DUMPED, on); }
    bool is_raw_method_mode() const { return has_flag(FLAGS_RAW_METHOD_MODE); }
    void set_raw_method_mode(bool on) { set_flag(FLAGS_RAW_METHOD_MODE, on); }
    bool is_disable_default_circuit_breaker() const {
        return has_flag(FLAGS_DISABLE_DEFAULT_CIRCUIT_BREAKER);
    }
    void set_disable_default_circuit_breaker(bool on) {
        set_flag(FLAGS_DISABLE_DEFAULT_CIRCUIT_BREAKER, on);
    }
    bool is_disable_probe() const { return has_flag(FLAGS_DISABLE_PROBE); }
    void set_disable_probe(bool on) { set_flag(FLAGS_DISABLE_PROBE, on); }
    bool is_detached_probe_request() const { return has_flag(FLAGS_DETACHED_PROBE_REQUEST); }
    void set_detached_probe_request(bool on) { set_flag(FLAGS_DETACHED_PROBE_REQUEST, on); }
    bool is_simple_options_applied() const { return has_flag(FLAGS_SIMPLE_OPTIONS_APPLIED); }
    void set_simple_options_applied(bool on) { set_flag(FLAGS_SIMPLE_OPTIONS_APPLIED, on); }
    bool is_pb_single_repeated_to_array() const {
        return has_flag(FLAGS_PB_SINGLE_REPEATED_TO_ARRAY);
    }
    void set_pb_single_repeated_to_array(bool on) {
        set_flag(FLAGS_PB_SINGLE_REPEATED_TO_ARRAY, on);
    }
    bool is_disable_progressive_writer_chunked_after_http_1_1() const {
        return has_flag(FLAGS_DISABLE_PROGRESSIVE_WRITER_CHUNKED_AFTER_HTTP_1_1);
    }
    void set_disable_progressive_writer_chunked_after_http_1_1(bool on) {
        set_flag(FLAGS_DISABLE_PROGRESSIVE_WRITER_CHUNKED_AFTER_HTTP_1_1, on);
    }
    bool is_user_defined_retry_policy_manage_backup_request() const {
        return has_flag(FLAGS_USER_DEFINED_RETRY_POLICY_MANAGE_BACKUP_REQUEST);
    }
    void set_user_defined_retry_policy_manage_backup_request(bool on) {
        set_flag(FLAGS_USER_DEFINED_RETRY_POLICY_MANAGE_BACKUP_REQUEST, on);
    }

    // ------------------------------------------------------------------ results and state

    // Tries made after the first one (retries and backup requests) so far.
    int retried_count() const { return _current_call.nretry; }
    const base::EndPoint& remote_side() const { return _remote_side; }
    const base::EndPoint& local_side() const { return _local_side; }
    ProtocolType request_protocol() const { return _request_protocol; }
    const google::protobuf::MethodDescriptor* method() const { return _method; }
    google::protobuf::Message* response() const { return _response; }
    // Server side: the server that received the call; null on a client.
    const Server* server() const { return _server; }
    // Bytes sent after the request message, and received after the response message.
    base::IOBuf& request_attachment() { return _request_attachment; }
    const base::IOBuf& request_attachment() const { return _request_attachment; }
    base::IOBuf& response_attachment() { return _response_attachment; }
    const base::IOBuf& response_attachment() const { return _response_attachment; }
    // HTTP headers of the call, made on first use and owned by the controller.
    HttpHeader& http_request();
    HttpHeader& http_response();
    bool has_http_request() const { return _http_request != nullptr; }
    // The request header, or null when the call has none (never creates one).
    const HttpHeader* http_request_or_null() const { return _http_request.get(); }
    bool has_http_response() const { return _http_response != nullptr; }
    const std::string& channel_id() const { return _channel_id; }
    int32_t load_balancer_code() const { return _load_balancer_code; }
    int32_t server_process_time_us() const { return _server_process_time_us; }
    // The parameter of the channel's protocol option.
    const std::string& protocol_param() const { return _thrift_method_name; }
    int64_t begin_time_us() const { return _begin_time_us; }
    int64_t end_time_us() const { return _end_time_us; }
    // Absolute deadline in wall-clock µs; -1 when none.
    int64_t abstime_us() const { return _abstime_us; }
    // Streams created with the request and accepted with the response; INVALID_STREAM_ID if none.
    StreamId request_stream() const { return _request_stream; }
    StreamId response_stream() const { return _response_stream; }
    // The peer's stream settings; null when the peer sent none.
    const StreamSettings* remote_stream_settings() const { return _remote_stream_settings; }

    // Extension fields sent with the request and received with the response, created on first use
    // by the non-const forms; the const forms give null while none exists.
    std::map<std::string, std::string>* request_ext_fields();
    const std::map<std::string, std::string>* request_ext_fields() const {
        return _request_ext_fields.get();
    }
    std::map<std::string, std::string>* response_ext_fields();
    const std::map<std::string, std::string>* response_ext_fields() const {
        return _response_ext_fields.get();
    }
    // The response kept in serialized form, created on first use.
    base::IOBuf* serialized_response();

    // ------------------------------------------------------------------ progressive bodies (HTTP)

    // Server side: a body the method keeps writing after done ran. Null (logged at ERROR) when
    // the controller has one already, the request is not "http", or the request has no
    // connection. With FORCE_STOP the connection is failed when the server stops.
    boost::intrusive_ptr<ProgressiveAttachment> CreateProgressiveAttachment(
        StopStyle stop_style = FORCE_STOP);
    bool has_progressive_writer() const { return _wpa != nullptr; }

    // Client side, before the call: the response body is to be read with
    // ReadProgressiveAttachmentBy, so the call ends once the response header has arrived.
    void response_will_be_read_progressively() { add_flag(FLAGS_READ_PROGRESSIVELY); }
    // Client side, after the call: hands the body to `r` (not owned), which gets every piece
    // and then OnEndOfMessage exactly once. Misuse ends `r` at once: EINVAL without
    // response_will_be_read_progressively() or without a progressive body, EPERM on a second
    // call.
    void ReadProgressiveAttachmentBy(ProgressiveReader* r);

    // ------------------------------------------------------------------ ids

    // The unversioned id of the call, created on first use with this controller as its data; it
    // stands for errors of the whole call (time-out, cancel). Thread-safe: concurrent first calls
    // agree on one id.
    zthread_id_t call_id();
    // The id of the current try: call_id() + nretry + 1. An answer that carries an earlier try's
    // id is recognised as stale.
    zthread_id_t current_id() const;

    // The controller of sub channel `index` of a parallel call, or of the sub-call that answered
    // a selective call (index 0), readable until this controller is reset; null for a skipped or
    // unknown index and for calls that are neither.
    const Controller* sub(int index) const;

    // For composite channels: fails a call that was never issued, running `done` (may be null)
    // once through the normal end of a call; no try is written.
    void FailWithInPlaceError(int error_code, const std::string& error_text,
                              google::protobuf::Closure* done);

    // ------------------------------------------------------------------ copies between controllers

    void SaveClientSettings(ClientSettings* settings) const;
    // Applies saved settings through the setters (so their limits hold); always sets FLAGS_LOG_ID
    // and sets or clears FLAGS_REQUEST_CODE, FLAGS_DISABLE_DEFAULT_CIRCUIT_BREAKER and
    // FLAGS_SIMPLE_OPTIONS_APPLIED from `settings`.
    void ApplyClientSettings(const ClientSettings& settings);
    // For probes, mirrors and composite channels: copies the request attachment and takes
    // `controller`'s context(); copies the serialized request only when `serialized`.
    virtual void CopyRequestFrom(const Controller& controller, bool serialized);

private:
    // Tests read call state that has no accessor.
    friend class ControllerTestPeer;
    // Protocols and the channel drive the call path.
    friend class ControllerPrivateAccessor;
    friend class Channel;

    // ---- the call path (controller_call.cpp) ----
    // Writes the current try; called with the call id locked, which is unlocked before it
    // returns (directly or through the completion handling).
    void IssueRPC(int64_t start_realtime_us);
    // Handles one completion of the call (response, failed write, broken connection, timer,
    // cancel); called with the call id locked. Unlocks, reissues or ends the call.
    void OnVersionedRPCReturned(const CompletionInfo& info, bool new_zthread, int saved_error,
                                bool allow_retry);
    // A try could not be written; the error is recorded already.
    void HandleSendFailed(bool allow_retry);
    // Ends the call: closes open tries, runs the completion once, destroys the call id.
    void EndRPC(const CompletionInfo& info);
    static void* RunEndRPC(void* arg);
    // Hands the span to the collector (its parent, if local, becomes the thread's again).
    void SubmitSpan();
    // Timer callbacks; `arg` is the unversioned call id's value.
    static void HandleTimeout(void* arg);
    static void HandleBackupRequest(void* arg);
    // Whether the retry policy wants another try of the current failure (or success).
    bool DoRetry() const;
    // Re-arms the call's time-out after the backup timer used the timer slot; 0 or the timer's code.
    int ArmTimeoutTimer();
    // Adds a server this call used to _accessed (made on first use with min(max_retry, 8)
    // entries), so that the balancer sends the next try elsewhere.
    void RememberTriedServer(SocketId peer_id);

    // ---- the request stream (stream.cpp) ----
    // At the end of the call: connects the request stream to the server's stream when the call
    // succeeded and the server accepted it, otherwise fails the call (EREQUEST) and the stream
    // and resets the server's stream over `host_socket` (may be null).
    void HandleStreamConnection(Socket* host_socket);

    // The clean-up shared by Reset and the destructor.
    void DeleteStuff();
    // The clean-up's part for progressive bodies: the one written ends (its buffered pieces go
    // out unless the call failed), the one read is drained when nobody reads it.
    void ReleaseProgressiveBodies();
    void InternalReset(bool in_constructor);
    // The separator and the try's mark that precede every recorded failure.
    void AppendFailurePrefix();
    // The prefix, the code mark (unless the code is -1) and the formatted reason.
    void AppendFormattedFailure(const char* reason_fmt, va_list args);
    // The error handler of the call id: the zthread library calls it with the id locked.
    static int HandleSocketFailed(zthread_id_t id, void* data, int error_code,
                                  const std::string& error_text);

    // Shares the request context whose tags travel with the call.
    boost::intrusive_ptr<const Context> _context;
    boost::intrusive_ptr<MongoContext> _mongo_session_data;
    uint32_t _flags;
    int32_t _error_code;
    std::string _error_text;
    // Server on the client side, client on the server side.
    base::EndPoint _remote_side;
    base::EndPoint _local_side;
    // Span tags given before the call has a span.
    std::map<std::string, std::string> _client_user_tags;
    const Server* _server;
    // Errored (with code 0) by the clean-up to run the cancel callback.
    zthread_id_t _oncancel_id;
    const AuthContext* _auth_context;
    ProtocolType _request_protocol;
    int _max_retry;
    const RetryPolicy* _retry_policy;
    // The unversioned call id; tries use the versions after it.
    zthread_id_t _correlation_id;
    ConnectionType _connection_type;
    // Failure limit of a parallel call.
    int _fail_limit;
    // Responses the written request expects.
    uint32_t _pipelined_count;
    int32_t _timeout_ms;
    int32_t _connect_timeout_ms;
    int32_t _backup_request_ms;
    // Time left for the call, shrunk before each try.
    int64_t _real_timeout_ms;
    int64_t _abstime_us;
    // The armed time-out or backup timer.
    zthread_timer_t _timeout_id;
    int64_t _begin_time_us;
    int64_t _end_time_us;
    // IP type of service of the connection; used when positive.
    int16_t _tos;
    // Preferred protocol index stored on the socket.
    int _preferred_index;
    CompressType _request_compress_type;
    CompressType _response_compress_type;
    uint64_t _log_id;
    uint64_t _span_id;
    uint64_t _parent_span_id;
    // The trace record of this call, owned until submitted; null when the call is not traced.
    Span* _span;
    // Sub-calls of a parallel call; positive means _done is the parallel call's own completion.
    int _pchan_sub_count;
    google::protobuf::Message* _response;
    // Null for a synchronous call.
    google::protobuf::Closure* _done;
    // Owned.
    RPCSender* _sender;
    uint64_t _request_code;
    // Socket of a channel to one server; INVALID_SOCKET_ID when a load balancer chooses.
    SocketId _single_server_id;
    // The completion handed to the thread that ends the call.
    CompletionInfo _tmp_completion_info;
    Call _current_call;
    // The try left running when a backup request was sent; owned.
    Call* _unfinished_call;
    // Servers tried by this call; owned.
    ExcludedServers* _accessed;
    StreamCreator* _stream_creator;
    const Protocol* _protocol;
    const google::protobuf::MethodDescriptor* _method;
    const Authenticator* _auth;
    // The serialized request, kept over retries.
    base::IOBuf _request_buf;
    IdlNames _idl_names;
    int64_t _idl_result;
    base::IOBuf _request_attachment;
    base::IOBuf _response_attachment;
    std::unique_ptr<HttpHeader> _http_request;
    std::unique_ptr<HttpHeader> _http_response;
    // Server side: the credential that came with the request.
    std::string _authentication_data;
    StreamId _request_stream;
    StreamId _response_stream;
    // Owned.
    StreamSettings* _remote_stream_settings;
    std::string _channel_id;
    int32_t _load_balancer_code;
    int32_t _server_process_time_us;
    std::string _thrift_method_name;
    // The request of a raw-method call.
    const google::protobuf::Message* _raw_method_request;
    std::unique_ptr<std::map<std::string, std::string>> _request_ext_fields;
    std::unique_ptr<std::map<std::string, std::string>> _response_ext_fields;
    std::unique_ptr<base::IOBuf> _serialized_response;
    // Owned.
    google::protobuf::Closure* _dynamic_channel_callback;
    int32_t _fixed_delay_ms;
    std::shared_ptr<MeshLifecycleOptions> _mesh_life_cycle_options;
    // Progressive HTTP bodies: the one being written (server) and the one being read (client).
    boost::intrusive_ptr<ProgressiveAttachment> _wpa;
    boost::intrusive_ptr<ReadableProgressiveAttachment> _rpa;

    // ---- load balancing ----
    // The balancer of a naming channel that chose the servers of this call; held until the call
    // has ended, so the channel may go meanwhile.
    SharedLoadBalancerPtr _lb;

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
};

}  // namespace rpc
}  // namespace zelno
