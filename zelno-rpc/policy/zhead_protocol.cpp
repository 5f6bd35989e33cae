#include "zelno-rpc/policy/zhead_protocol.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/logging.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/details/usercode_backup_pool.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/rpc_dump.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/server_span.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/tracer.h"
#include "zelno-rpc/zhead_service.h"
#include "zthread/log_every_second.h"
#include "zthread/key.h"
#include "zthread/zthread.h"

// The head is sent and read exactly as it lies in memory; its integers are little-endian on the
// wire.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "zhead heads are little-endian");

namespace zelno {
namespace rpc {

DECLARE_bool(usercode_in_pthread);

namespace {

struct MessageDestroyer {
    void operator()(policy::MostCommonMessage* message) const { message->Destroy(); }
};
typedef std::unique_ptr<policy::MostCommonMessage, MessageDestroyer> MessageGuard;

// Checks the mark in `reserved` for one of the two forms.
bool HasExpectedMark(const zhead_t& head, bool is_zhead_ext) {
    const uint32_t mark = head.reserved & 0xFFFF0000u;
    const bool is_marked = mark == policy::ZHEAD_EXT_MAGICNUM;
    if (is_marked == is_zhead_ext) {
        return true;
    }
    VLOG(99) << "reserved magic_num=" << mark
             << (is_zhead_ext ? " doesn't match" : " match")
             << " ZHEAD_EXT_MAGICNUM=" << policy::ZHEAD_EXT_MAGICNUM;
    return false;
}

ParseResult ParseZheadFrame(base::IOBuf* source, bool is_zhead_ext) {
    zhead_t head;
    const size_t copied = source->copy_to(&head, sizeof(head));
    if (copied >= offsetof(zhead_t, reserved) && head.magic_num != policy::ZHEAD_MAGICNUM) {
        VLOG(99) << "magic_num=" << head.magic_num
                 << " doesn't match ZHEAD_MAGICNUM=" << policy::ZHEAD_MAGICNUM;
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    if (copied < sizeof(head)) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    if (!HasExpectedMark(head, is_zhead_ext)) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    if (head.body_len > FLAGS_max_body_size) {
        return MakeParseError(PARSE_ERROR_TOO_BIG_DATA);
    }
    if (source->size() < sizeof(head) + head.body_len) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    policy::MostCommonMessage* message = policy::MostCommonMessage::Get();
    if (message == nullptr) {
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    source->cutn(&message->meta, sizeof(head));
    source->cutn(&message->payload, head.body_len);
    return ParseResult(message);
}

bool SerializeZheadHead(Controller* cntl, const google::protobuf::Message* request,
                        zhead_t* head, const base::IOBuf** body) {
    if (request == nullptr) {
        cntl->SetFailed(EREQUEST, "request is NULL");
        return false;
    }
    if (!ZheadMessage::IsInstance(*request)) {
        cntl->SetFailed(EINVAL, "Type of request must be ZheadMessage");
        return false;
    }
    if (cntl->response() != nullptr && !ZheadMessage::IsInstance(*cntl->response())) {
        cntl->SetFailed(EINVAL, "Type of response must be ZheadMessage");
        return false;
    }
    const ZheadMessage* zhead_request = static_cast<const ZheadMessage*>(request);
    *head = zhead_request->head;
    if (cntl->has_log_id()) {
        head->log_id = static_cast<uint32_t>(cntl->log_id());
    }
    head->magic_num = policy::ZHEAD_MAGICNUM;
    head->body_len = static_cast<uint32_t>(zhead_request->body.size());
    *body = &zhead_request->body;
    return true;
}

void FillZheadResponse(Controller* cntl, policy::MostCommonMessage* message) {
    google::protobuf::Message* response = cntl->response();
    if (response == nullptr) {
        return;
    }
    // The serializer refused any other type before the call went out.
    ZheadMessage* zhead_response = static_cast<ZheadMessage*>(response);
    zhead_response->head = policy::ZheadHeadOf(*message);
    zhead_response->body.swap(message->payload);
}

}  // namespace

// The server side of zhead and zhead_ext: builds each request's ZheadClosure and controller,
// admits the request and hands it to the server's zhead service.
class ZheadRequestProcessor {
public:
    static void Process(InputMessageBase* msg_base, bool is_zhead_ext);

private:
    struct PooledCall {
        ZheadService* service;
        const Server* server;
        ZheadClosure* done;
    };
    static void CallService(ZheadService* service, const Server* server, ZheadClosure* done) {
        service->ProcessZheadRequest(*server, done->_controller, done->_request, &done->_response,
                                     done);
    }
    static void CallMethodInBackupThread(void* arg) {
        std::unique_ptr<PooledCall> call(static_cast<PooledCall*>(arg));
        CallService(call->service, call->server, call->done);
    }
    // A request carried in a native frame: the native layer made the controller and admitted
    // the call.
    static void ProcessTunnelled(MessageGuard message);
    // The server's zhead service; null after failing the connection when it has none.
    static ZheadService* ServiceOrFail(const Server* server, Socket* socket);
    // The closure, in a block with the service's additional space, taking cntl and the request
    // out of message; null after a FATAL log when memory runs out (cntl is left as it was).
    static ZheadClosure* NewClosure(ZheadService* service, const Server* server,
                                    policy::MostCommonMessage* message, const zhead_t& head,
                                    std::unique_ptr<Controller>& cntl);
    // Runs the service where user code runs; the closure answers.
    static void RunService(ZheadService* service, const Server* server, ZheadClosure* done);
    static Span* CreateSpanIfTraced(const policy::MostCommonMessage& message,
                                    const base::IOBuf& body, const zhead_t& head,
                                    const Controller& cntl, int64_t start_parse_us,
                                    bool is_zhead_ext);
};

using policy::MostCommonMessage;

Span* ZheadRequestProcessor::CreateSpanIfTraced(const MostCommonMessage& message,
                                                const base::IOBuf& body, const zhead_t& head,
                                                const Controller& cntl, int64_t start_parse_us,
                                                bool is_zhead_ext) {
    Tracer* tracer = GetTracer();
    std::string trace;
    bool is_traced = false;
    if (is_zhead_ext) {
        const size_t trace_length = head.reserved & 0xFFFFu;
        if (trace_length <= body.size()) {
            body.copy_to(&trace, trace_length, body.size() - trace_length);
        }
        is_traced = tracer != nullptr && tracer->is_string_traceable != nullptr &&
                    tracer->is_string_traceable(trace.c_str());
    }
    if (!is_traced && !IsSpanSampled()) {
        return nullptr;
    }
    ServerSpanFields fields;
    fields.has_log_id = true;
    fields.log_id = head.log_id;
    fields.protocol = is_zhead_ext ? PROTOCOL_ZHEAD_EXT : PROTOCOL_ZHEAD;
    fields.request_size = static_cast<int>(head.body_len + sizeof(head));
    fields.start_parse_us = start_parse_us;
    fields.announce = is_zhead_ext;
    fields.trace_text = trace.c_str();
    return CreateServerSpanOfRequest(fields, message, cntl);
}

ZheadService* ZheadRequestProcessor::ServiceOrFail(const Server* server, Socket* socket) {
    ZheadService* service = server->options().zhead_service;
    if (service == nullptr) {
        ZTHREAD_LOG_EVERY_SECOND(WARNING)
            << "Received zhead request however the server does not set "
               "ServerOptions.zhead_service, close the connection.";
        socket->SetFailed();
    }
    return service;
}

ZheadClosure* ZheadRequestProcessor::NewClosure(ZheadService* service, const Server* server,
                                                MostCommonMessage* message, const zhead_t& head,
                                                std::unique_ptr<Controller>& cntl) {
    void* block = malloc(sizeof(ZheadClosure) + service->additional_space());
    if (block == nullptr) {
        LOG(FATAL) << "Fail to new ZheadClosure";
        return nullptr;
    }
    MethodStatus* status = service->status();
    if (status != nullptr) {
        status->OnRequested();
    }
    ZheadClosure* done = new (block) ZheadClosure(
        service->additional_space() > 0 ? static_cast<char*>(block) + sizeof(ZheadClosure)
                                        : nullptr);
    done->_controller = cntl.release();
    done->_status = status;
    done->_server = server;
    done->_received_us = message->received_us();
    done->_request.head = head;
    done->_request.body.swap(message->payload);
    return done;
}

void ZheadRequestProcessor::RunService(ZheadService* service, const Server* server,
                                       ZheadClosure* done) {
    if (done->_span != nullptr) {
        done->_span->ResetServerSpanName(service->cached_name());
        done->_span->set_start_callback_us(base::cpuwide_time_us());
        done->_span->AsParent();
    }
    if (!FLAGS_usercode_in_pthread) {
        CallService(service, server, done);
    } else if (BeginRunningUserCode()) {
        CallService(service, server, done);
        EndRunningUserCodeInPlace();
    } else {
        EndRunningUserCodeInPool(CallMethodInBackupThread,
                                 new PooledCall{service, server, done});
    }
}

void ZheadRequestProcessor::ProcessTunnelled(MessageGuard message) {
    const Server* server = static_cast<const Server*>(message->arg());
    std::unique_ptr<Controller> cntl(std::move(message->_controller));
    Socket* socket = ControllerPrivateAccessor(cntl.get()).sending_socket();
    ScopedNonServiceError non_service_error(server);
    const zhead_t head = policy::ZheadHeadOf(*message);
    ZheadService* service = ServiceOrFail(server, socket);
    if (service == nullptr) {
        // Admitted by the native layer, never answered: the server-wide unit goes back here.
        ServerPrivateAccessor(server).RemoveConcurrency(cntl.get());
        return;
    }
    ZheadClosure* done = NewClosure(service, server, message.get(), head, cntl);
    if (done == nullptr) {
        socket->SetFailed();
        ServerPrivateAccessor(server).RemoveConcurrency(cntl.get());
        return;
    }
    non_service_error.release();
    done->_correlation_id = message->_correlation_id;
    message.reset();
    RunService(service, server, done);
}

void ZheadRequestProcessor::Process(InputMessageBase* msg_base, bool is_zhead_ext) {
    const int64_t start_parse_us = base::cpuwide_time_us();
    MessageGuard message(static_cast<MostCommonMessage*>(msg_base));
    if (message->_controller != nullptr && message->_controller->is_use_rero()) {
        ProcessTunnelled(std::move(message));
        return;
    }
    SocketUniquePtr socket(message->ReleaseSocket());
    const Server* server = static_cast<const Server*>(message->arg());
    ScopedNonServiceError non_service_error(server);

    const zhead_t head = policy::ZheadHeadOf(*message);
    ZheadService* service = ServiceOrFail(server, socket.get());
    if (service == nullptr) {
        return;
    }
    std::unique_ptr<Controller> owned_cntl(new (std::nothrow) Controller);
    if (owned_cntl == nullptr) {
        LOG(FATAL) << "Fail to new ZheadClosure";
        socket->SetFailed();
        return;
    }
    Controller* cntl = owned_cntl.get();
    if (!is_zhead_ext && IsRpcDumpSampled()) {
        SampledRequest* sample = new SampledRequest;
        sample->set_protocol_type(PROTOCOL_ZHEAD);
        sample->set_zhead(std::string(reinterpret_cast<const char*>(&head), sizeof(head)));
        sample->request = message->payload;
        sample->submit(start_parse_us);
    }
    ZheadClosure* done = NewClosure(service, server, message.get(), head, owned_cntl);
    if (done == nullptr) {
        socket->SetFailed();
        return;
    }
    non_service_error.release();

    ControllerPrivateAccessor accessor(cntl);
    cntl->set_log_id(head.log_id);
    accessor.set_server(server);
    const ServerOptions& options = server->options();
    cntl->set_security_mode(options.internal_port >= 0 || !options.has_builtin_services);
    accessor.set_peer_id(socket->id());
    accessor.set_remote_side(socket->remote_side());
    accessor.set_local_side(socket->local_side());
    accessor.set_request_protocol(is_zhead_ext ? PROTOCOL_ZHEAD_EXT : PROTOCOL_ZHEAD);
    Socket* sock = socket.get();
    accessor.set_sending_socket(socket.release());
    if (server->thread_local_options().thread_local_data_factory != nullptr) {
        zthread_assign_data(const_cast<void*>(
            static_cast<const void*>(ServerPrivateAccessor(server).thread_local_options())));
    }
    // The service's body keeps the trace string at its end.
    done->_span = CreateSpanIfTraced(*message, done->_request.body, head, *cntl, start_parse_us,
                                     is_zhead_ext);

    ServerPrivateAccessor server_accessor(server);
    if (!server->IsRunning()) {
        cntl->SetFailed(ELOGOFF, "Server is stopping");
    } else if (sock->is_overcrowded()) {
        cntl->SetFailed(EOVERCROWDED, "Connection to %s is overcrowded",
                        base::endpoint2str(sock->remote_side()).c_str());
    } else if (!server_accessor.AddConcurrency(cntl)) {
        cntl->SetFailed(ELIMIT, "Reached server's max_concurrency=%d",
                        server_accessor.MaxConcurrency());
    } else if (FLAGS_usercode_in_pthread && TooManyUserCode()) {
        cntl->SetFailed(ELIMIT, "Too many user code to run when -usercode_in_pthread is on");
    }
    message.reset();
    RunService(service, server, done);
}


namespace policy {

ParseResult ParseZheadMessage(base::IOBuf* source, Socket*, bool, const void*) {
    return ParseZheadFrame(source, false);
}

ParseResult ParseZheadExtMessage(base::IOBuf* source, Socket*, bool, const void*) {
    return ParseZheadFrame(source, true);
}

void SerializeZheadRequest(base::IOBuf* buf, Controller* cntl,
                           const google::protobuf::Message* request) {
    zhead_t head;
    const base::IOBuf* body = nullptr;
    if (!SerializeZheadHead(cntl, request, &head, &body)) {
        return;
    }
    buf->append(&head, sizeof(head));
    buf->append(*body);
}

void SerializeZheadExtRequest(base::IOBuf* buf, Controller* cntl,
                              const google::protobuf::Message* request) {
    zhead_t head;
    const base::IOBuf* body = nullptr;
    if (!SerializeZheadHead(cntl, request, &head, &body)) {
        return;
    }
    std::string trace;
    int trace_length = 0;
    Tracer* tracer = GetTracer();
    if (tracer != nullptr && tracer->generate_trace_string != nullptr) {
        tracer->generate_trace_string(trace, trace_length, nullptr);
    }
    // The length shares its word with the mark: a longer string cannot be announced.
    if (trace_length < 0 || trace_length > 0xFFFF ||
        static_cast<size_t>(trace_length) > trace.size()) {
        LOG(WARNING) << "Drop a trace string of " << trace_length
                     << " bytes that a zhead_ext head cannot announce";
        trace_length = 0;
    }
    head.reserved = ZHEAD_EXT_MAGICNUM | static_cast<uint32_t>(trace_length);
    head.body_len += static_cast<uint32_t>(trace_length);
    buf->append(&head, sizeof(head));
    buf->append(*body);
    if (trace_length > 0) {
        buf->append(trace.data(), static_cast<size_t>(trace_length));
    }
}

void SaveZheadCorrelationId(Controller* cntl, uint64_t correlation_id) {
    Socket* socket = ControllerPrivateAccessor(cntl).sending_socket();
    if (socket != nullptr) {
        socket->set_correlation_id(correlation_id);
    }
}

void PackZheadRequest(base::IOBuf* packet, SocketMessage**, uint64_t correlation_id,
                      const google::protobuf::MethodDescriptor*, Controller* cntl,
                      const base::IOBuf& request, const Authenticator*) {
    if (!cntl->has_flag(Controller::FLAGS_USE_RERO) &&
        cntl->connection_type() == CONNECTION_TYPE_SINGLE) {
        cntl->SetFailed(EINVAL, "zhead protocol can't work with CONNECTION_TYPE_SINGLE");
        return;
    }
    SaveZheadCorrelationId(cntl, correlation_id);
    packet->append(request);
}

void PackZheadExtRequest(base::IOBuf* packet, SocketMessage** user_message,
                         uint64_t correlation_id, const google::protobuf::MethodDescriptor* method,
                         Controller* cntl, const base::IOBuf& request, const Authenticator* auth) {
    PackZheadRequest(packet, user_message, correlation_id, method, cntl, request, auth);
}

void AppendZheadFrame(base::IOBuf* packet, uint16_t version, uint32_t log_id, uint32_t reserved,
                      const base::IOBuf& body) {
    zhead_t head;
    memset(&head, 0, sizeof(head));
    head.version = version;
    head.log_id = log_id;
    head.magic_num = ZHEAD_MAGICNUM;
    head.reserved = reserved;
    head.body_len = static_cast<uint32_t>(body.size());
    packet->append(&head, sizeof(head));
    packet->append(body);
}

uint32_t ZheadLogId(const Controller* cntl) {
    return cntl->has_log_id() ? static_cast<uint32_t>(cntl->log_id()) : 0;
}

zhead_t ZheadHeadOf(const MostCommonMessage& message) {
    zhead_t head;
    message.meta.copy_to(&head, sizeof(head));
    return head;
}

void ProcessZheadResponse(InputMessageBase* msg) { EndCallOfConnection(msg, FillZheadResponse); }

void ProcessZheadExtResponse(InputMessageBase* msg) {
    EndCallOfConnection(msg, FillZheadResponse);
}

void ProcessZheadRequest(InputMessageBase* msg) { ZheadRequestProcessor::Process(msg, false); }

void ProcessZheadExtRequest(InputMessageBase* msg) { ZheadRequestProcessor::Process(msg, true); }

bool VerifyZheadRequest(const InputMessageBase* msg) {
    const Server* server = static_cast<const Server*>(msg->arg());
    if (server->options().auth != nullptr) {
        LOG(WARNING) << "zhead does not support authentication";
        return false;
    }
    return true;
}

bool VerifyZheadExtRequest(const InputMessageBase* msg) { return VerifyZheadRequest(msg); }

namespace {

Protocol MakeZheadProtocol(bool is_zhead_ext) {
    Protocol protocol = {};
    protocol.parse = is_zhead_ext ? ParseZheadExtMessage : ParseZheadMessage;
    protocol.serialize_request = is_zhead_ext ? SerializeZheadExtRequest : SerializeZheadRequest;
    protocol.pack_request = is_zhead_ext ? PackZheadExtRequest : PackZheadRequest;
    protocol.process_request = is_zhead_ext ? ProcessZheadExtRequest : ProcessZheadRequest;
    protocol.process_response = is_zhead_ext ? ProcessZheadExtResponse : ProcessZheadResponse;
    protocol.verify = is_zhead_ext ? VerifyZheadExtRequest : VerifyZheadRequest;
    protocol.parse_server_address = nullptr;
    protocol.get_method_name = nullptr;
    protocol.supported_connection_type = CONNECTION_TYPE_POOLED_AND_SHORT;
    protocol.name = is_zhead_ext ? "zhead_ext" : "zhead";
    return protocol;
}

}  // namespace

Protocol ZheadFramedClientProtocol(Protocol::SerializeRequest serialize_request,
                                   Protocol::PackRequest pack_request,
                                   Protocol::ProcessResponse process_response, const char* name) {
    Protocol protocol = {};
    protocol.parse = ParseZheadMessage;
    protocol.serialize_request = serialize_request;
    protocol.pack_request = pack_request;
    protocol.process_response = process_response;
    protocol.supported_connection_type = CONNECTION_TYPE_POOLED_AND_SHORT;
    protocol.name = name;
    return protocol;
}

Protocol ZheadProtocol() { return MakeZheadProtocol(false); }

Protocol ZheadExtProtocol() { return MakeZheadProtocol(true); }

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
