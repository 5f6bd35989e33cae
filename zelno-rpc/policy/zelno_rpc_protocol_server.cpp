// The server side of zelno_std: verification of a connection's first request, processing of every
// request and the response frame written by the method's completion.

#include <errno.h>

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include "base/endpoint.h"
#include "base/errno.h"
#include "base/logging.h"
#include "base/clock.h"
#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/context.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/details/usercode_backup_pool.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/details/stream_impl.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/served_pb_call.h"
#include "zelno-rpc/policy/streaming_rpc_protocol.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/rpc_dump.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/server_span.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/tracer.h"
#include "zelno-rpc/stream.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

DECLARE_bool(usercode_in_pthread);

namespace policy {

namespace {

struct MessageDestroyer {
    void operator()(MostCommonMessage* message) const { message->Destroy(); }
};
typedef std::unique_ptr<MostCommonMessage, MessageDestroyer> MessageGuard;

// Everything the completion of one served call needs; deletes what it owns when it ends.
struct ResponseSender : public google::protobuf::Closure {
    int64_t correlation_id = 0;
    std::unique_ptr<Controller> cntl;
    std::unique_ptr<google::protobuf::Message> request;
    std::unique_ptr<google::protobuf::Message> response;
    // Raw path: the metas take the place of request and response.
    std::unique_ptr<RpcMeta> raw_request_meta;
    std::unique_ptr<RpcMeta> raw_response_meta;
    const Server* server = nullptr;
    MethodStatus* method_status = nullptr;
    int64_t received_us = 0;
    SocketUniquePtr socket;
    // The server span of a traced call, submitted when the answer is out; may be null.
    Span* span = nullptr;

    void Run() override;
    void SendNormal();
    void SendRaw();
    // Writes the frame, as a DATA frame of `stream` when there is one; on failure records it on
    // the controller and closes the stream. True when written.
    bool Write(base::IOBuf* frame, Stream* stream = nullptr);
    void AccountOutcome(bool with_tags);
};

void ResponseSender::Run() {
    std::unique_ptr<ResponseSender> self(this);
    ScopedRemoveConcurrency remove_concurrency(server, cntl.get());
    if (span != nullptr) {
        span->set_start_send_us(base::cpuwide_time_us());
    }
    struct SpanSubmitter {
        ResponseSender* sender;
        ~SpanSubmitter() {
            if (sender->span != nullptr) {
                sender->span->set_error_code(sender->cntl->ErrorCode());
                Span::Submit(sender->span, base::cpuwide_time_us());
                sender->span = nullptr;
            }
        }
    } submit_span{this};
    if (cntl->IsCloseConnection()) {
        StreamClose(cntl->response_stream());
        socket->SetFailed();
        if (method_status != nullptr) {
            method_status->OnError();
        }
        return;
    }
    if (raw_request_meta != nullptr) {
        SendRaw();
    } else {
        SendNormal();
    }
}

bool ResponseSender::Write(base::IOBuf* frame, Stream* stream) {
    int rc = 0;
    if (stream != nullptr) {
        const StreamSettings* remote_settings = cntl->remote_stream_settings();
        if (remote_settings == nullptr) {
            LOG(FATAL) << "Check failed: cntl->remote_stream_settings() != NULL. ";
            errno = EINVAL;
            rc = -1;
        } else {
            rc = SendStreamData(socket.get(), frame, remote_settings->stream_id(),
                                static_cast<int64_t>(stream->id()));
        }
        if (rc == 0) {
            stream->SetConnected();
            return true;
        }
    } else {
        Socket::WriteOptions options;
        options.ignore_eovercrowded = true;
        rc = socket->Write(frame, &options);
        if (rc == 0) {
            return true;
        }
    }
    const int error = errno;
    StreamClose(cntl->response_stream());
    LOG_IF(WARNING, error != EPIPE) << "Fail to write into " << socket->description() << ": "
                                    << berror(error);
    cntl->SetFailed(error, "Fail to write into %s", socket->description().c_str());
    if (method_status != nullptr) {
        method_status->OnError();
        method_status = nullptr;
    }
    return false;
}

void ResponseSender::AccountOutcome(bool with_tags) {
    if (method_status == nullptr) {
        return;
    }
    const int64_t latency_us = received_us > 0 ? base::cpuwide_time_us() - received_us : 0;
    if (with_tags) {
        method_status->OnResponded(!cntl->Failed(), latency_us, cntl->context().get());
    } else {
        method_status->OnResponded(!cntl->Failed(), latency_us);
    }
}

void ResponseSender::SendNormal() {
    ControllerPrivateAccessor accessor(cntl.get());
    base::IOBuf body;
    bool with_body = false;
    if (response != nullptr && !cntl->Failed()) {
        base::IOBuf* held = accessor.held_serialized_response();
        if (held != nullptr) {
            body.swap(*held);
            with_body = true;
        } else if (!response->IsInitialized()) {
            cntl->SetFailed(ERESPONSE, "Missing required fields in response: %s",
                            response->InitializationErrorString().c_str());
        } else if (!SerializeAsCompressedData(*response, &body, cntl->response_compress_type())) {
            cntl->SetFailed(ERESPONSE, "Fail to serialize response, CompressType=%s",
                            CompressTypeToCStr(cntl->response_compress_type()));
        } else {
            with_body = true;
        }
    }
    if (!with_body) {
        body.clear();
    }
    RpcMeta meta;
    RpcResponseMeta* response_meta = meta.mutable_response();
    const int error_code = cntl->ErrorCode();
    response_meta->set_error_code(error_code == -1 ? EINTERNAL : error_code);
    if (!cntl->ErrorText().empty()) {
        response_meta->set_error_text(cntl->ErrorText());
    }
    if (cntl->load_balancer_code() != 0) {
        response_meta->set_load_balancer_code(cntl->load_balancer_code());
    }
    meta.set_correlation_id(correlation_id);
    meta.set_compress_type(cntl->response_compress_type());
    if (span != nullptr && received_us > 0) {
        response_meta->set_process_time_us(
            static_cast<int32_t>(base::cpuwide_time_us() - received_us));
    }
    base::IOBuf& attachment = cntl->response_attachment();
    if (!with_body) {
        // A failed call carries neither body nor attachment.
        attachment.clear();
    } else if (!attachment.empty()) {
        meta.set_attachment_size(static_cast<int32_t>(attachment.size()));
    }
    const std::map<std::string, std::string>* ext_fields =
        static_cast<const Controller*>(cntl.get())->response_ext_fields();
    if (ext_fields != nullptr) {
        for (const auto& field : *ext_fields) {
            RpcResponseMetaExtField* added = response_meta->add_ext_fields();
            added->set_key(field.first);
            added->set_value(field.second);
        }
    }
    SocketUniquePtr stream_socket;
    Stream* stream = nullptr;
    const StreamId stream_id = cntl->response_stream();
    if (stream_id != INVALID_STREAM_ID) {
        stream = Stream::Address(stream_id, &stream_socket);
        if (stream == nullptr) {
            LOG(WARNING) << "Stream=" << stream_id << " was closed before sending response";
        } else {
            stream->FillSettings(meta.mutable_stream_settings());
            if (stream->SetHostSocket(socket.get()) != 0) {
                // The connection failed: the write below fails and closes the stream.
                LOG(WARNING) << "Fail to bind stream=" << stream_id << " to "
                             << socket->description();
            }
        }
    }
    base::IOBuf frame;
    SerializeRpcHeaderAndMeta(&frame, meta, static_cast<int>(body.size() + attachment.size()));
    frame.append(body);
    frame.append(attachment);
    attachment.clear();
    if (span != nullptr) {
        span->set_response_size(static_cast<int>(frame.size()));
    }
    if (Write(&frame, stream)) {
        if (span != nullptr) {
            span->set_sent_us(base::cpuwide_time_us());
        }
        AccountOutcome(true);
    }
}

void ResponseSender::SendRaw() {
    if (cntl->Failed()) {
        if (!raw_response_meta->has_correlation_id()) {
            raw_response_meta->set_correlation_id(correlation_id);
        }
        const int error_code = cntl->ErrorCode();
        RpcResponseMeta* response_meta = raw_response_meta->mutable_response();
        response_meta->set_error_code(error_code == -1 ? EINTERNAL : error_code);
        if (!cntl->ErrorText().empty()) {
            response_meta->set_error_text(cntl->ErrorText());
        }
    }
    base::IOBuf& attachment = cntl->response_attachment();
    base::IOBuf frame;
    SerializeRpcHeaderAndMeta(&frame, *raw_response_meta, static_cast<int>(attachment.size()));
    frame.append(attachment);
    attachment.clear();
    if (Write(&frame)) {
        AccountOutcome(false);
    }
}

void ProcessRawRequest(MessageGuard message, const Server* server,
                       const Server::MethodProperty* mp) {
    const int64_t received_us = message->received_us();
    SocketUniquePtr socket(message->ReleaseSocket());
    std::unique_ptr<ResponseSender> sender(new ResponseSender);
    sender->raw_request_meta.reset(new RpcMeta);
    sender->raw_response_meta.reset(new RpcMeta);
    if (!ParsePbFromIOBuf(sender->raw_request_meta.get(), message->meta)) {
        LOG(WARNING) << "Fail to parse RpcMeta from " << socket->description();
        socket->SetFailed(EREQUEST, "Fail to parse RpcMeta from %s",
                          socket->description().c_str());
        return;
    }
    const RpcMeta& meta = *sender->raw_request_meta;
    sender->correlation_id = meta.correlation_id();
    sender->server = server;
    sender->cntl.reset(new Controller);
    Controller* cntl = sender->cntl.get();
    cntl->set_raw_method_mode(true);
    if (meta.request().has_log_id()) {
        cntl->set_log_id(meta.request().log_id());
    }
    FillServedController(cntl, server, socket.get(), PROTOCOL_ZELNO_STD);
    if (meta.request().has_propagated_tags() && meta.request().propagated_tags().tags_size() > 0) {
        boost::intrusive_ptr<Context> context = Context::CreateContext();
        if (context != nullptr) {
            *context->mutable_propagated_tags() = meta.request().propagated_tags();
            cntl->set_context(context.get());
        }
    }
    sender->socket = std::move(socket);
    ServerPrivateAccessor server_accessor(server);
    if (!server->IsRunning()) {
        cntl->SetFailed(ELOGOFF, "Server is stopping");
    } else if (sender->socket->is_overcrowded()) {
        cntl->SetFailed(EOVERCROWDED, "Connection to %s is overcrowded",
                        base::endpoint2str(sender->socket->remote_side()).c_str());
    } else if (!server_accessor.AddConcurrency(cntl)) {
        cntl->SetFailed(ELIMIT, "Reached server's max_concurrency=%d",
                        server_accessor.MaxConcurrency());
    } else {
        sender->method_status = mp->status;
        if (!mp->status->OnRequested()) {
            cntl->SetFailed(ELIMIT, "Reached %s's max_concurrency=%d",
                            mp->method->full_name().c_str(), mp->status->max_concurrency());
        }
    }
    if (cntl->Failed()) {
        sender.release()->Run();
        return;
    }
    if (FLAGS_usercode_in_pthread) {
        LOG(FATAL) << "RawMethod not support usercode_in_pthread";
    }
    sender->received_us = received_us;
    cntl->request_attachment().swap(message->payload);
    message.reset();
    ResponseSender* done = sender.release();
    mp->service->CallMethod(mp->method, cntl, done->raw_request_meta.get(),
                            done->raw_response_meta.get(), done);
}

// A server span when the request asks for tracing (a traceable ext field, a trace id) or the
// sampling picks it; null otherwise.
Span* CreateServerSpanIfTraced(const RpcMeta& meta, const MostCommonMessage& message,
                               const Controller& cntl, int64_t start_parse_us) {
    const RpcRequestMeta& request_meta = meta.request();
    Tracer* tracer = GetTracer();
    if (!request_meta.has_trace_id() &&
        !AnyRequestMetaExtFieldTraceable(tracer, request_meta.ext_fields()) && !IsSpanSampled()) {
        return nullptr;
    }
    ServerSpanFields fields;
    fields.trace_id = request_meta.trace_id();
    fields.span_id = request_meta.span_id();
    fields.parent_span_id = request_meta.parent_span_id();
    fields.has_log_id = request_meta.has_log_id();
    fields.log_id = request_meta.log_id();
    fields.protocol = PROTOCOL_ZELNO_STD;
    fields.request_size =
        static_cast<int>(message.meta.size() + message.payload.size() + RPC_HEADER_SIZE);
    fields.start_parse_us = start_parse_us;
    Span* span = CreateServerSpanOfRequest(fields, message, cntl);
    if (span != nullptr) {
        ProcessRequestMetaExtFields(tracer, request_meta.ext_fields(), span);
    }
    return span;
}

bool IsBadMethodService(const Server::MethodProperty* mp) {
    return mp->service != nullptr && mp->service->GetDescriptor() == badmethod::descriptor();
}

}  // namespace

bool VerifyRpcRequest(const InputMessageBase* message_base) {
    const MostCommonMessage* message = static_cast<const MostCommonMessage*>(message_base);
    RpcMeta meta;
    if (!ParsePbFromIOBuf(&meta, message->meta)) {
        LOG(WARNING) << "Fail to parse RpcRequestMeta";
        return false;
    }
    const Server* server = static_cast<const Server*>(message->arg());
    const Authenticator* auth = server->options().auth;
    if (auth == nullptr) {
        return true;
    }
    Socket* socket = message->socket();
    return auth->VerifyCredential(meta.authentication_data(), socket->remote_side(),
                                  socket->mutable_auth_context()) == 0;
}

void ProcessRpcRequest(InputMessageBase* message_base) {
    const int64_t start_parse_us = base::cpuwide_time_us();
    MessageGuard message(static_cast<MostCommonMessage*>(message_base));
    const Server* server = static_cast<const Server*>(message->arg());
    const Server::MethodProperty* raw_mp =
        server->FindRawMethodPropertyByProtocol(PROTOCOL_ZELNO_STD);
    if (raw_mp != nullptr) {
        ProcessRawRequest(std::move(message), server, raw_mp);
        return;
    }
    SocketUniquePtr socket(message->ReleaseSocket());
    ScopedNonServiceError non_service_error(server);
    RpcMeta meta;
    if (!ParsePbFromIOBuf(&meta, message->meta)) {
        LOG(WARNING) << "Fail to parse RpcMeta from " << socket->description();
        socket->SetFailed(EREQUEST, "Fail to parse RpcMeta from %s",
                          socket->description().c_str());
        return;
    }
    const RpcRequestMeta& request_meta = meta.request();
    const Protocol* tunnelled = nullptr;
    if (request_meta.has_protocol_type()) {
        const ProtocolType type = static_cast<ProtocolType>(request_meta.protocol_type());
        tunnelled = support_pack_to_rero(type) ? FindProtocol(type) : nullptr;
        if (tunnelled == nullptr || tunnelled->process_request == nullptr) {
            LOG(WARNING) << "Unknown protocol=" << request_meta.protocol_type() << " from "
                         << socket->description();
            socket->SetFailed(EREQUEST, "Unknown protocol type %d found from RpcRequestMeta",
                              request_meta.protocol_type());
            return;
        }
    }
    std::unique_ptr<ResponseSender> sender(new ResponseSender);
    sender->correlation_id = meta.correlation_id();
    sender->server = server;
    sender->cntl.reset(new (std::nothrow) Controller);
    if (sender->cntl == nullptr) {
        LOG(WARNING) << "Fail to new Controller";
        return;
    }
    Controller* cntl = sender->cntl.get();
    ControllerPrivateAccessor accessor(cntl);
    if (IsRpcDumpSampled()) {
        SampledRequest* sample = new SampledRequest;
        sample->set_service_name(request_meta.service_name());
        sample->set_method_name(request_meta.method_name());
        sample->set_compress_type(static_cast<CompressType>(meta.compress_type()));
        sample->set_protocol_type(PROTOCOL_ZELNO_STD);
        sample->set_attachment_size(meta.attachment_size());
        sample->set_authentication_data(meta.authentication_data());
        if (request_meta.has_log_id()) {
            sample->set_log_id(request_meta.log_id());
        }
        sample->request = message->payload;
        sample->submit(start_parse_us);
        if (FLAGS_rpc_dump_manual) {
            cntl->set_rpc_dumped(true);
        }
    }
    if (request_meta.has_log_id()) {
        cntl->set_log_id(request_meta.log_id());
    }
    cntl->set_request_compress_type(static_cast<CompressType>(meta.compress_type()));
    FillServedController(cntl, server, socket.get(), PROTOCOL_ZELNO_STD);
    if (meta.has_stream_settings()) {
        accessor.set_remote_stream_settings(new StreamSettings(meta.stream_settings()));
    }
    const bool has_tags =
        request_meta.has_propagated_tags() && request_meta.propagated_tags().tags_size() > 0;
    if (has_tags || request_meta.has_timeout_ms()) {
        boost::intrusive_ptr<Context> context = Context::CreateContext();
        if (context != nullptr) {
            if (has_tags) {
                *context->mutable_propagated_tags() = request_meta.propagated_tags();
            }
            if (request_meta.has_timeout_ms()) {
                context->set_req_deadline_ms(start_parse_us / 1000 + request_meta.timeout_ms());
            }
            cntl->set_context(context.get());
        }
    }
    for (const RpcRequestMetaExtField& field : request_meta.ext_fields()) {
        // The first value of a repeated key stays.
        cntl->request_ext_fields()->insert(std::make_pair(field.key(), field.value()));
    }
    accessor.set_current_nretry(request_meta.retried_count());
    sender->span = CreateServerSpanIfTraced(meta, *message, *cntl, start_parse_us);
    sender->socket = std::move(socket);
    Socket* sock = sender->socket.get();

    const Server::MethodProperty* mp = nullptr;
    ServerPrivateAccessor server_accessor(server);
    do {
        if (!server->IsRunning()) {
            cntl->SetFailed(ELOGOFF, "Server is stopping");
            break;
        }
        if (sock->is_overcrowded()) {
            cntl->SetFailed(EOVERCROWDED, "Connection to %s is overcrowded",
                            base::endpoint2str(sock->remote_side()).c_str());
            break;
        }
        if (!FLAGS_add_concurrency_after_set_method && !server_accessor.AddConcurrency(cntl)) {
            cntl->SetFailed(ELIMIT, "Reached server's max_concurrency=%d",
                            server_accessor.MaxConcurrency());
            break;
        }
        if (FLAGS_usercode_in_pthread && TooManyUserCode()) {
            cntl->SetFailed(ELIMIT, "Too many user code to run when -usercode_in_pthread is on");
            break;
        }
        if (tunnelled != nullptr) {
            // The inner protocol answers, wrapped by PackOtherProtocolToReroResponse; it gives
            // the server-wide unit back through the controller's flag.
            non_service_error.release();
            if (sender->span != nullptr) {
                Span::Submit(sender->span, base::cpuwide_time_us());
                sender->span = nullptr;
            }
            accessor.set_sending_socket(sender->socket.release());
            ProcessOtherProtocolRequest(message.release(), tunnelled, sender->cntl,
                                        static_cast<uint64_t>(meta.correlation_id()));
            return;
        }
        std::string service_name = request_meta.service_name();
        if (service_name.find('.') == std::string::npos) {
            const Server::ServiceProperty* sp = server->FindServicePropertyByName(service_name);
            if (sp == nullptr || sp->service == nullptr) {
                cntl->SetFailed(ENOSERVICE, "Fail to find service=%s", service_name.c_str());
                break;
            }
            service_name = sp->service->GetDescriptor()->full_name();
        }
        mp = server->FindMethodPropertyByFullName(service_name, request_meta.method_name());
        if (mp == nullptr) {
            cntl->SetFailed(ENOMETHOD, "Fail to find method=%s/%s",
                            request_meta.service_name().c_str(),
                            request_meta.method_name().c_str());
            break;
        }
        if (IsBadMethodService(mp)) {
            // The built-in answer lists the service's methods in the failure.
            BadMethodRequest bad_request;
            BadMethodResponse bad_response;
            bad_request.set_service_name(request_meta.service_name());
            mp->service->CallMethod(mp->method, cntl, &bad_request, &bad_response, nullptr);
            if (!cntl->Failed()) {
                cntl->SetFailed(ENOMETHOD, "Fail to find method=%s/%s",
                                request_meta.service_name().c_str(),
                                request_meta.method_name().c_str());
            }
            break;
        }
        non_service_error.release();
        sender->method_status = mp->status;
        if (!mp->status->OnRequested()) {
            cntl->SetFailed(ELIMIT, "Reached %s's max_concurrency=%d",
                            mp->method->full_name().c_str(), mp->status->max_concurrency());
            break;
        }
        accessor.set_method(mp->method);
        if (sender->span != nullptr) {
            sender->span->ResetServerSpanName(mp->method->full_name());
        }
        if (FLAGS_add_concurrency_after_set_method && !server_accessor.AddConcurrency(cntl)) {
            cntl->SetFailed(ELIMIT, "Reached server's max_concurrency=%d",
                            server_accessor.MaxConcurrency());
            break;
        }
        base::IOBuf& payload = message->payload;
        const int payload_size = static_cast<int>(payload.size());
        base::IOBuf message_part;
        if (meta.has_attachment_size()) {
            if (meta.attachment_size() > payload_size || meta.attachment_size() < 0) {
                cntl->SetFailed(EREQUEST, "attachment_size=%d is larger than request_size=%d",
                                meta.attachment_size(), payload_size);
                break;
            }
            payload.cutn(&message_part, payload_size - meta.attachment_size());
            cntl->request_attachment().swap(payload);
        } else {
            message_part.swap(payload);
        }
        if (FLAGS_rpc_dump && FLAGS_rpc_dump_manual && !cntl->is_rpc_dumped()) {
            // Kept for a manual dump the method may ask for.
            accessor.set_authentication_data(meta.authentication_data());
            *accessor.mutable_request_buf() = message_part;
        }
        sender->request.reset(mp->service->GetRequestPrototype(mp->method).New());
        const CompressType compress_type = static_cast<CompressType>(meta.compress_type());
        if (!ParseFromCompressedData(message_part, sender->request.get(), compress_type)) {
            cntl->SetFailed(EREQUEST,
                            "Fail to parse request message, CompressType=%s, request_size=%d",
                            CompressTypeToCStr(compress_type), payload_size);
            break;
        }
        sender->response.reset(mp->service->GetResponsePrototype(mp->method).New());
    } while (false);

    if (cntl->Failed()) {
        sender.release()->Run();
        return;
    }
    sender->received_us = message->received_us();
    message.reset();
    Span* const span = sender->span;
    if (span != nullptr) {
        span->set_start_callback_us(base::cpuwide_time_us());
        // Calls the method makes hang from this request's span.
        span->AsParent();
    }
    const boost::intrusive_ptr<const Context> context = cntl->context();
    if (context != nullptr) {
        context->AsParent();
    }
    google::protobuf::Message* request = sender->request.get();
    google::protobuf::Message* response = sender->response.get();
    ResponseSender* done = sender.release();
    RunServedMethod(mp, cntl, request, response, done);
    if (context != nullptr) {
        context->EndAsParent();
    }
    if (span != nullptr) {
        Span::ClearParent(span);
    }
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
