#include "zelno-rpc/controller.h"
#include "zelno-rpc/parallel_channel.h"
#include "zelno-rpc/selective_channel.h"

#include <pthread.h>
#include <stdarg.h>

#include "base/logging.h"
#include "base/strings/string_appendf.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/excluded_servers.h"
#include "zelno-rpc/mongo_service_adaptor.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zvar/reducer.h"

namespace zelno {
namespace rpc {

namespace {

const int64_t kMaxTimeoutMs = 0x7fffffff;
const int kMaxRetry = 1000;

// Whether a delay in ms fits the controller's 32-bit fields; a longer one is warned about,
// naming the setting.
bool FitsInMs(int64_t ms, const char* setting) {
    if (ms <= kMaxTimeoutMs) {
        return true;
    }
    LOG(WARNING) << setting << " is limited to 0x7fffffff (roughly 24 days)";
    return false;
}

class DoNothingClosure : public google::protobuf::Closure {
public:
    void Run() override {}
};

pthread_once_t s_create_vars_once = PTHREAD_ONCE_INIT;
zvar::Adder<int64_t>* g_ncontroller = nullptr;

void CreateVars() { g_ncontroller = new zvar::Adder<int64_t>("rpc_controller_count"); }

// The error handler of a cancel notification's id. Code 0 comes from the controller's clean-up,
// which may run the callback in place; any other code comes from a failing connection, whose
// failure path must never run user code, so the callback gets a zthread of its own.
struct CancelCallbackRun {
    zthread_id_t id;
    google::protobuf::Closure* callback;

    static void* RunThis(void* arg) {
        CancelCallbackRun* run = static_cast<CancelCallbackRun*>(arg);
        run->callback->Run();
        CHECK_EQ(0, zthread_id_unlock_and_destroy(run->id));
        delete run;
        return nullptr;
    }
};

int RunOnCancel(zthread_id_t id, void* data, int error_code) {
    google::protobuf::Closure* callback = static_cast<google::protobuf::Closure*>(data);
    if (error_code == 0) {
        callback->Run();
        CHECK_EQ(0, zthread_id_unlock_and_destroy(id));
        return 0;
    }
    CancelCallbackRun* run = new CancelCallbackRun{id, callback};
    zthread_t thread;
    if (zthread_start_urgent(&thread, nullptr, CancelCallbackRun::RunThis, run) != 0) {
        LOG(FATAL) << "Check failed: 0 == zthread_start_urgent(&th, __null, "
                      "RunOnCancelThread::RunThis, arg). ";
        CancelCallbackRun::RunThis(run);
    }
    return 0;
}

// Whether the socket of `peer_id` can still be addressed: a client that went away takes its
// connection with it.
bool PeerSocketExists(SocketId peer_id) {
    SocketUniquePtr socket;
    return Socket::Address(peer_id, &socket) == 0;
}

}  // namespace

google::protobuf::Closure* DoNothing() {
    static google::protobuf::Closure* const closure = new DoNothingClosure;
    return closure;
}

// ---------------------------------------------------------------------------------------- Call

Controller::Call::Call() { Reset(); }

Controller::Call::Call(Call* rhs)
    : nretry(rhs->nretry),
      completed_nretry(rhs->completed_nretry),
      need_feedback(rhs->need_feedback),
      touched_by_stream_creator(rhs->touched_by_stream_creator),
      peer_id(rhs->peer_id),
      begin_time_us(rhs->begin_time_us),
      sending_sock(std::move(rhs->sending_sock)),
      stream_user_data(rhs->stream_user_data) {
    rhs->need_feedback = false;
    rhs->peer_id = INVALID_SOCKET_ID;
    rhs->stream_user_data = nullptr;
}

Controller::Call::~Call() {
    if (sending_sock != nullptr) {
        LOG(FATAL) << "Check failed: sending_sock.get() == NULL. ";
    }
}

void Controller::Call::Reset() {
    nretry = 0;
    completed_nretry = 0;
    need_feedback = false;
    touched_by_stream_creator = false;
    peer_id = INVALID_SOCKET_ID;
    begin_time_us = 0;
    sending_sock.reset();
    stream_user_data = nullptr;
}

// ---------------------------------------------------------------------------------- life cycle

Controller::Controller() {
    CHECK_EQ(0, pthread_once(&s_create_vars_once, CreateVars));
    *g_ncontroller << 1;
    InternalReset(true);
}

HttpHeader& Controller::http_request() {
    if (_http_request == nullptr) {
        _http_request.reset(new HttpHeader);
    }
    return *_http_request;
}

HttpHeader& Controller::http_response() {
    if (_http_response == nullptr) {
        _http_response.reset(new HttpHeader);
    }
    return *_http_response;
}

Controller::~Controller() {
    *g_ncontroller << -1;
    DeleteStuff();
}

void Controller::Reset() { InternalReset(false); }

void Controller::DeleteStuff() {
    if (_context != nullptr) {
        if (_server != nullptr) {
            _context->EndAsParent();
        }
        _context.reset();
    }
    if (_span != nullptr) {
        _span->set_local_side(_local_side);
        Span::Submit(_span, base::cpuwide_time_us());
        _span = nullptr;
    }
    _mongo_session_data.reset();
    _error_text.clear();
    if (!has_flag(FLAGS_USED_BY_RPC) && _correlation_id != INVALID_ZTHREAD_ID) {
        CHECK_NE(1, zthread_id_cancel(_correlation_id));
    }
    if (_oncancel_id != INVALID_ZTHREAD_ID) {
        zthread_id_error(_oncancel_id, 0);
    }
    delete _sender;
    _sender = nullptr;
    if (_pchan_sub_count > 0) {
        DestroyParallelChannelDone(_done);
        _done = nullptr;
    }
    _current_call.Reset();
    ExcludedServers::Destroy(_accessed);
    _accessed = nullptr;
    _request_buf.clear();
    _request_attachment.clear();
    _response_attachment.clear();
    _http_request.reset();
    _http_response.reset();
    ReleaseProgressiveBodies();
    delete _remote_stream_settings;
    _remote_stream_settings = nullptr;
    _request_ext_fields.reset();
    _response_ext_fields.reset();
    _serialized_response.reset();
    delete _dynamic_channel_callback;
    _dynamic_channel_callback = nullptr;
    _client_user_tags.clear();
    _lb.reset();
}

void Controller::InternalReset(bool in_constructor) {
    if (!in_constructor) {
        DeleteStuff();
        CHECK(_unfinished_call == nullptr);
    }
    _flags = 0;
    _error_code = 0;
    _remote_side = base::EndPoint();
    _local_side = base::EndPoint();
    _server = nullptr;
    _oncancel_id = INVALID_ZTHREAD_ID;
    _auth_context = nullptr;
    _request_protocol = PROTOCOL_UNKNOWN;
    _max_retry = UNSET_MAGIC_NUM;
    _retry_policy = nullptr;
    _correlation_id = INVALID_ZTHREAD_ID;
    _connection_type = CONNECTION_TYPE_UNKNOWN;
    _fail_limit = UNSET_MAGIC_NUM;
    _pipelined_count = 0;
    _timeout_ms = UNSET_MAGIC_NUM;
    _connect_timeout_ms = UNSET_MAGIC_NUM;
    _backup_request_ms = UNSET_MAGIC_NUM;
    _real_timeout_ms = UNSET_MAGIC_NUM;
    _abstime_us = -1;
    _timeout_id = 0;
    _begin_time_us = 0;
    _end_time_us = 0;
    _tos = 0;
    _preferred_index = -1;
    _request_compress_type = COMPRESS_TYPE_NONE;
    _response_compress_type = COMPRESS_TYPE_NONE;
    _log_id = 0;
    _span_id = 0;
    _parent_span_id = 0;
    _span = nullptr;
    _pchan_sub_count = 0;
    _response = nullptr;
    _done = nullptr;
    _sender = nullptr;
    _request_code = 0;
    _single_server_id = INVALID_SOCKET_ID;
    _unfinished_call = nullptr;
    _accessed = nullptr;
    _stream_creator = nullptr;
    _protocol = nullptr;
    _method = nullptr;
    _auth = nullptr;
    _idl_names = IdlNames{"req", "res"};
    _idl_result = IDL_VOID_RESULT;
    _request_stream = INVALID_STREAM_ID;
    _response_stream = INVALID_STREAM_ID;
    _remote_stream_settings = nullptr;
    _channel_id.clear();
    _load_balancer_code = 0;
    _server_process_time_us = 0;
    _raw_method_request = nullptr;
    _dynamic_channel_callback = nullptr;
    _fixed_delay_ms = 0;
    _mesh_life_cycle_options.reset();
}

// ------------------------------------------------------------------------------------ failures

void Controller::AppendFailurePrefix() {
    if (!_error_text.empty()) {
        _error_text.push_back(' ');
    }
    if (_current_call.nretry > 0) {
        base::string_appendf(&_error_text, "[R%d]", _current_call.nretry);
    }
}

void Controller::SetFailed(const std::string& reason) {
    _error_code = -1;
    AppendFailurePrefix();
    _error_text.append(reason);
    if (_span != nullptr) {
        _span->set_error_code(_error_code);
        _span->Annotate(reason);
    }
}

void Controller::AppendFormattedFailure(const char* reason_fmt, va_list args) {
    AppendFailurePrefix();
    const size_t reason_start = _error_text.size();
    if (_error_code != -1) {
        base::string_appendf(&_error_text, "[E%d]", _error_code);
    }
    base::string_vappendf(&_error_text, reason_fmt, args);
    if (_span != nullptr) {
        _span->set_error_code(_error_code);
        _span->Annotate(_error_text.substr(reason_start));
    }
}

void Controller::SetFailed(int error_code, const char* reason_fmt, ...) {
    if (error_code == 0) {
        CHECK(false) << "error_code is 0";
        error_code = -1;
    }
    _error_code = error_code;
    va_list args;
    va_start(args, reason_fmt);
    AppendFormattedFailure(reason_fmt, args);
    va_end(args);
}

void Controller::CloseConnection(const char* reason_fmt, ...) {
    if (_error_code == 0) {
        _error_code = ECLOSE;
    }
    add_flag(FLAGS_CLOSE_CONNECTION);
    va_list args;
    va_start(args, reason_fmt);
    AppendFormattedFailure(reason_fmt, args);
    va_end(args);
}

int Controller::HandleSocketFailed(zthread_id_t id, void* data, int error_code,
                                   const std::string& error_text) {
    Controller* cntl = static_cast<Controller*>(data);
    if (!cntl->is_used_by_rpc()) {
        // The channel finds this failure when the call starts.
        cntl->SetFailed(error_code, "Cancel call_id=%ld before CallMethod()",
                        static_cast<long>(id.value));
        return zthread_id_unlock(id);
    }
    const int saved_error = cntl->_error_code;
    const std::string remote = base::endpoint2str(cntl->_remote_side).c_str();
    if (error_code == ERPCTIMEDOUT) {
        cntl->SetFailed(error_code, "Reached timeout=%ldms @%s",
                        static_cast<long>(cntl->_timeout_ms), remote.c_str());
    } else if (error_code == EBACKUPREQUEST) {
        cntl->SetFailed(error_code, "Reached backup timeout=%ldms @%s",
                        static_cast<long>(cntl->_backup_request_ms), remote.c_str());
    } else if (!error_text.empty()) {
        cntl->SetFailed(error_code, "%s", error_text.c_str());
    } else {
        cntl->SetFailed(error_code, "%s @%s", berror(error_code), remote.c_str());
    }
    if (cntl->_pchan_sub_count > 0 && cntl->_done != nullptr) {
        // A parallel call: its record ends the call once every sub-call has returned.
        cntl->_done->Run();
        return 0;
    }
    cntl->OnVersionedRPCReturned(CompletionInfo{id, false}, true, saved_error, true);
    return 0;
}

// -------------------------------------------------------------------------------- cancellation

void Controller::StartCancel() {
    LOG(ERROR) << "You must call zelno::rpc::StartCancel(id) instead! because this function is "
                  "racing with ~Controller() in  asynchronous calls.";
}

bool Controller::IsCanceled() const { return !PeerSocketExists(_current_call.peer_id); }

void Controller::NotifyOnCancel(google::protobuf::Closure* callback) {
    if (callback == nullptr) {
        LOG(WARNING) << "Parameter `callback' is NLLL";
        return;
    }
    if (_oncancel_id != INVALID_ZTHREAD_ID) {
        LOG(ERROR) << "NotifyCancel a single call more than once!";
        callback->Run();
        return;
    }
    zthread_id_t id;
    if (zthread_id_create(&id, callback, RunOnCancel) != 0) {
        PLOG(ERROR) << "Fail to create zthread_id";
        callback->Run();
        return;
    }
    if (!PeerSocketExists(_current_call.peer_id)) {
        // The client is gone already: the callback runs now, and the clean-up must not run it
        // again.
        CHECK_EQ(0, zthread_id_cancel(id));
        callback->Run();
        return;
    }
    _oncancel_id = id;
}

// ------------------------------------------------------------------------ progressive bodies

namespace {

// Reads and drops the rest of a progressive body nobody asked to read.
class IgnoreAllReadImpl : public ProgressiveReader {
public:
    base::Status OnReadOnePart(const void*, size_t) override { return base::Status::OK(); }
    void OnEndOfMessage(const base::Status&) override {}
};

ProgressiveReader* IgnoreAllRead() {
    static IgnoreAllReadImpl* const reader = new IgnoreAllReadImpl;
    return reader;
}

}  // namespace

void Controller::ReleaseProgressiveBodies() {
    if (_wpa != nullptr) {
        _wpa->MarkRPCAsDone(Failed());
        _wpa.reset();
    }
    if (_rpa != nullptr) {
        if (!has_progressive_reader()) {
            _rpa->ReadProgressiveAttachmentBy(IgnoreAllRead());
        }
        _rpa.reset();
    }
}

boost::intrusive_ptr<ProgressiveAttachment> Controller::CreateProgressiveAttachment(
    StopStyle stop_style) {
    if (_wpa != nullptr) {
        LOG(ERROR) << "One controller can only have one ProgressiveAttachment";
        return nullptr;
    }
    if (_request_protocol != PROTOCOL_HTTP) {
        LOG(ERROR) << "Only http supports ProgressiveAttachment now";
        return nullptr;
    }
    if (_current_call.sending_sock == nullptr) {
        LOG(ERROR) << "sending_sock is NULL";
        return nullptr;
    }
    SocketUniquePtr httpsock;
    _current_call.sending_sock->ReAddress(&httpsock);
    if (stop_style == FORCE_STOP) {
        httpsock->fail_me_at_server_stop();
    }
    const HttpHeader& req = http_request();
    const bool before_http_1_1 =
        req.major_version() * 10000 + req.minor_version() < 10001 ||
        is_disable_progressive_writer_chunked_after_http_1_1();
    _wpa.reset(new ProgressiveAttachment(httpsock, before_http_1_1));
    return _wpa;
}

void Controller::ReadProgressiveAttachmentBy(ProgressiveReader* r) {
    if (r == nullptr) {
        LOG(FATAL) << "Param[r] is NULL";
        return;
    }
    if (!is_read_progressively()) {
        return r->OnEndOfMessage(base::Status(
            EINVAL,
            "Can't read progressive attachment from a controller without calling "
            "response_will_be_read_progressively() before"));
    }
    if (_rpa == nullptr) {
        return r->OnEndOfMessage(base::Status(EINVAL, "ReadableProgressiveAttachment is NULL"));
    }
    if (has_progressive_reader()) {
        return r->OnEndOfMessage(
            base::Status(EPERM, "%s can't be called more than once", "ReadProgressiveAttachmentBy"));
    }
    set_progressive_reader(true);
    _rpa->ReadProgressiveAttachmentBy(r);
}

// ------------------------------------------------------------------------------------ settings

void Controller::set_timeout_ms(int64_t timeout_ms) {
    if (!FitsInMs(timeout_ms, "timeout_ms")) {
        _timeout_ms = static_cast<int32_t>(kMaxTimeoutMs);
        return;
    }
    _timeout_ms = static_cast<int32_t>(timeout_ms);
    _real_timeout_ms = timeout_ms;
}

void Controller::set_backup_request_ms(int64_t timeout_ms) {
    _backup_request_ms = static_cast<int32_t>(
        FitsInMs(timeout_ms, "backup_request_ms") ? timeout_ms : kMaxTimeoutMs);
}

void Controller::set_connect_timeout_ms(int64_t timeout_ms) {
    _connect_timeout_ms =
        static_cast<int32_t>(timeout_ms > kMaxTimeoutMs ? kMaxTimeoutMs : timeout_ms);
}

void Controller::set_max_retry(int max_retry) {
    if (max_retry > kMaxRetry) {
        LOG(WARNING) << "Retry count can't be larger than " << kMaxRetry << ", round it to "
                     << kMaxRetry;
        _max_retry = kMaxRetry;
        return;
    }
    _max_retry = max_retry;
}

void Controller::set_log_id(uint64_t log_id) {
    _log_id = log_id;
    add_flag(FLAGS_LOG_ID);
}

void Controller::set_request_code(uint64_t request_code) {
    _request_code = request_code;
    add_flag(FLAGS_REQUEST_CODE);
}

void Controller::set_dynamic_channel_callback(google::protobuf::Closure* callback) {
    if (_dynamic_channel_callback != callback) {
        delete _dynamic_channel_callback;
    }
    _dynamic_channel_callback = callback;
}

void Controller::set_span_id(uint64_t span_id) {
    if (_span != nullptr) {
        _span->set_span_id(span_id);
        return;
    }
    _span_id = span_id;
    add_flag(FLAGS_SPAN_ID);
}

void Controller::set_parent_span_id(uint64_t parent_span_id) {
    if (_span != nullptr) {
        _span->set_parent_span_id(parent_span_id);
        return;
    }
    _parent_span_id = parent_span_id;
    add_flag(FLAGS_PARENT_SPAN_ID);
}

void Controller::set_span_tag(const std::string& key, const std::string& value) {
    if (_span != nullptr) {
        _span->set_user_tag(key, value);
        return;
    }
    _client_user_tags[key] = value;
}

const std::string* Controller::span_tag(const std::string& key) const {
    const std::map<std::string, std::string>& tags =
        _span != nullptr ? _span->user_tags() : _client_user_tags;
    auto it = tags.find(key);
    return it != tags.end() ? &it->second : nullptr;
}

uint64_t Controller::trace_id() const { return _span != nullptr ? _span->trace_id() : 0; }

uint64_t Controller::span_id() const { return _span != nullptr ? _span->span_id() : 0; }

uint64_t Controller::parent_span_id() const {
    return _span != nullptr ? _span->parent_span_id() : 0;
}

void Controller::set_context(const Context* context) { _context = context; }

void Controller::set_mongo_session_data(MongoContext* data) { _mongo_session_data = data; }

boost::intrusive_ptr<const Context> Controller::context() const {
    if (_context != nullptr) {
        return _context;
    }
    return boost::intrusive_ptr<const Context>(Context::CurrentParent());
}

void Controller::set_auth_context(const AuthContext* auth_context) {
    if (_auth_context != nullptr) {
        LOG(FATAL) << "Impossible! This function is supposed to be called only once when "
                      "verification succeeds in server side";
        return;
    }
    _auth_context = auth_context;
}

std::map<std::string, std::string>* Controller::request_ext_fields() {
    if (_request_ext_fields == nullptr) {
        _request_ext_fields.reset(new std::map<std::string, std::string>);
    }
    return _request_ext_fields.get();
}

std::map<std::string, std::string>* Controller::response_ext_fields() {
    if (_response_ext_fields == nullptr) {
        _response_ext_fields.reset(new std::map<std::string, std::string>);
    }
    return _response_ext_fields.get();
}

base::IOBuf* Controller::serialized_response() {
    if (_serialized_response == nullptr) {
        _serialized_response.reset(new base::IOBuf);
    }
    return _serialized_response.get();
}

// ----------------------------------------------------------------------------------------- ids

zthread_id_t Controller::call_id() {
    uint64_t existing = __atomic_load_n(&_correlation_id.value, __ATOMIC_ACQUIRE);
    if (existing != 0) {
        return zthread_id_t{existing};
    }
    zthread_id_t created = INVALID_ZTHREAD_ID;
    CHECK_EQ(0, zthread_id_create2(&created, this, HandleSocketFailed));
    uint64_t expected = 0;
    if (__atomic_compare_exchange_n(&_correlation_id.value, &expected, created.value, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return created;
    }
    zthread_id_cancel(created);
    return zthread_id_t{expected};
}

const Controller* Controller::sub(int index) const {
    if (_sender != nullptr) {
        return GetSubControllerOfSelectiveChannel(_sender, index);
    }
    return _pchan_sub_count > 0 ? GetSubControllerOfParallelChannel(_done, index) : nullptr;
}

zthread_id_t Controller::current_id() const {
    return zthread_id_t{_correlation_id.value + static_cast<uint64_t>(_current_call.nretry) + 1};
}

// ---------------------------------------------------------------- copies between controllers

void Controller::SaveClientSettings(ClientSettings* settings) const {
    settings->timeout_ms = _timeout_ms;
    settings->backup_request_ms = _backup_request_ms;
    settings->max_retry = _max_retry;
    settings->tos = _tos;
    settings->connection_type = _connection_type;
    settings->request_compress_type = _request_compress_type;
    settings->log_id = _log_id;
    settings->has_request_code = has_flag(FLAGS_REQUEST_CODE);
    settings->request_code = static_cast<int64_t>(_request_code);
    settings->connect_timeout_ms = _connect_timeout_ms;
    settings->request_protocol = _request_protocol;
    settings->retry_policy = _retry_policy;
    settings->disable_default_circuit_breaker = has_flag(FLAGS_DISABLE_DEFAULT_CIRCUIT_BREAKER);
    settings->simple_options_applied = has_flag(FLAGS_SIMPLE_OPTIONS_APPLIED);
    settings->mesh_lifecycle_options = _mesh_life_cycle_options;
}

void Controller::ApplyClientSettings(const ClientSettings& settings) {
    set_timeout_ms(settings.timeout_ms);
    set_backup_request_ms(settings.backup_request_ms);
    set_max_retry(settings.max_retry);
    _tos = static_cast<int16_t>(settings.tos);
    _connection_type = settings.connection_type;
    _request_compress_type = settings.request_compress_type;
    set_log_id(settings.log_id);
    _request_code = static_cast<uint64_t>(settings.request_code);
    _connect_timeout_ms = settings.connect_timeout_ms;
    _request_protocol = settings.request_protocol;
    _retry_policy = settings.retry_policy;
    set_flag(FLAGS_REQUEST_CODE, settings.has_request_code);
    set_flag(FLAGS_DISABLE_DEFAULT_CIRCUIT_BREAKER, settings.disable_default_circuit_breaker);
    set_flag(FLAGS_SIMPLE_OPTIONS_APPLIED, settings.simple_options_applied);
    _mesh_life_cycle_options = settings.mesh_lifecycle_options;
}

void Controller::CopyRequestFrom(const Controller& controller, bool serialized) {
    _request_attachment = controller._request_attachment;
    _context = controller.context();
    if (serialized) {
        _request_buf = controller._request_buf;
    }
}

}  // namespace rpc
}  // namespace zelno
