#include "zelno-rpc/policy/kolu_pbrpc_protocol.h"

#include <endian.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/logging.h"
#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/kolu_pbrpc_controller.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/served_pb_call.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/rpc_dump.h"
#include "zelno-rpc/serialized_response.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/server_span.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/tracer.h"

namespace zelno {
namespace rpc {
namespace policy {

DEFINE_bool(kolu_pbrpc_ignore_correlation_id_if_possible, false,
            "Save correlation_id in socket for kolu_pbrpc protocol if connection type is pooled or "
            "short. In this way, the correlation_id in response is ignored. Take effect in "
            "non-rero client side.");

namespace {

const char KOLU_MAGIC[4] = {'K', 'O', 'L', 'U'};

struct MessageDestroyer {
    void operator()(MostCommonMessage* message) const { message->Destroy(); }
};
typedef std::unique_ptr<MostCommonMessage, MessageDestroyer> MessageGuard;

uint32_t ReadLittleEndian32(const char* in) {
    uint32_t value;
    memcpy(&value, in, sizeof(value));
    return le32toh(value);
}

void WriteLittleEndian32(char* out, uint32_t value) {
    const uint32_t little_endian = htole32(value);
    memcpy(out, &little_endian, sizeof(little_endian));
}

// The answer of one served kolu request.
class KoluServedCall : public ServedPbCall {
public:
    // Null for a tunnelled call, whose controller the native layer made.
    KoluController* kolu_cntl() { return dynamic_cast<KoluController*>(cntl.get()); }

protected:
    void PackResponse(base::IOBuf* frame) override;
};

void KoluServedCall::PackResponse(base::IOBuf* frame) {
    base::IOBuf body;
    bool with_body = false;
    if (response != nullptr && !cntl->Failed()) {
        base::IOBuf* held = ControllerPrivateAccessor(cntl.get()).held_serialized_response();
        if (held != nullptr) {
            body.swap(*held);
            with_body = true;
        } else {
            with_body = SerializeResponseBody(&body);
        }
    }
    KoluRpcResponseMeta meta;
    meta.set_error_code(cntl->ErrorCode());
    if (!cntl->ErrorText().empty()) {
        meta.set_error_text(cntl->ErrorText());
    }
    meta.set_correlation_id(correlation_id);
    meta.set_compress_type(CompressType2Kolu(cntl->response_compress_type()));
    base::IOBuf& attachment = cntl->response_attachment();
    if (!with_body) {
        // A failed call carries neither body nor attachment.
        attachment.clear();
    } else if (!attachment.empty()) {
        meta.set_user_message_size(static_cast<int32_t>(body.size()));
    }
    const KoluController* kc = kolu_cntl();
    if (kc != nullptr && kc->response_source_addr() != 0) {
        meta.set_user_defined_source_addr(kc->response_source_addr());
    }
    if (kc != nullptr && !kc->response_user_data().empty()) {
        meta.set_user_data(kc->response_user_data());
    }
    base::IOBuf kolu_frame;
    base::IOBuf* out = cntl->is_use_rero() ? &kolu_frame : frame;
    SerializeKoluHeaderAndMeta(out, meta, static_cast<int>(body.size() + attachment.size()));
    out->append(body);
    out->append(attachment);
    attachment.clear();
    if (cntl->is_use_rero()) {
        PackOtherProtocolToReroResponse(frame, cntl.get(), kolu_frame,
                                        static_cast<uint64_t>(correlation_id), received_us);
        if (frame->empty()) {
            frame->swap(kolu_frame);
        }
    }
}

Span* CreateKoluServerSpan(const KoluRpcRequestMeta& meta, const MostCommonMessage& message,
                           const Controller& cntl, int64_t start_parse_us) {
    Tracer* tracer = GetTracer();
    if (!KoluCanUseTracer(tracer, meta) && !meta.has_trace_id() && !IsSpanSampled()) {
        return nullptr;
    }
    ServerSpanFields fields;
    fields.trace_id = meta.trace_id();
    fields.span_id = meta.span_id();
    fields.parent_span_id = meta.parent_span_id();
    fields.has_log_id = meta.has_log_id();
    fields.log_id = meta.log_id();
    fields.protocol = PROTOCOL_KOLU_PBRPC;
    fields.request_size =
        static_cast<int>(message.meta.size() + message.payload.size() + KOLU_HEADER_SIZE);
    fields.start_parse_us = start_parse_us;
    Span* span = CreateServerSpanOfRequest(fields, message, cntl);
    if (span != nullptr) {
        ProcessRequestMetaExtFields(tracer, meta.ext_fields(), span);
    }
    return span;
}

bool IsBadMethodService(const Server::MethodProperty* mp) {
    return mp->service != nullptr && mp->service->GetDescriptor() == badmethod::descriptor();
}

// Serves a request whose controller is set up; `call` holds the controller (and the span).
// Answers every refusal itself.
void ServeKoluRequest(MessageGuard message, const KoluRpcRequestMeta& meta,
                      std::unique_ptr<KoluServedCall> call, ScopedNonServiceError* non_service_error,
                      bool is_tunnelled) {
    const Server* server = call->server;
    Controller* cntl = call->cntl.get();
    call->correlation_id = meta.correlation_id();
    const CompressType compress_type = Kolu2CompressType(meta.compress_type());
    cntl->set_request_compress_type(compress_type);
    KoluController* kolu = call->kolu_cntl();
    if (kolu != nullptr && meta.has_user_data()) {
        kolu->set_request_user_data(meta.user_data());
    }
    if (kolu != nullptr && meta.has_user_defined_source_addr()) {
        kolu->set_request_source_addr(meta.user_defined_source_addr());
    }
    Socket* socket = ControllerPrivateAccessor(cntl).sending_socket();
    const Server::MethodProperty* mp = nullptr;
    do {
        if (!AdmitServedRequest(server, socket, cntl, !is_tunnelled)) {
            break;
        }
        mp = server->FindMethodPropertyByNameAndIndex(meta.service_name(), meta.method_index());
        if (mp == nullptr) {
            cntl->SetFailed(ENOMETHOD, "Fail to find method=%d of service=%s",
                            meta.method_index(), meta.service_name().c_str());
            break;
        }
        if (IsBadMethodService(mp)) {
            BadMethodRequest bad_request;
            BadMethodResponse bad_response;
            bad_request.set_service_name(meta.service_name());
            mp->service->CallMethod(mp->method, cntl, &bad_request, &bad_response, nullptr);
            break;
        }
        if (!EnterServedMethod(mp, call.get(), non_service_error)) {
            break;
        }
        base::IOBuf& payload = message->payload;
        const size_t payload_size = payload.size();
        base::IOBuf message_part;
        if (meta.has_user_message_size() && meta.user_message_size() >= 0 &&
            static_cast<size_t>(meta.user_message_size()) <= payload_size) {
            payload.cutn(&message_part, meta.user_message_size());
            cntl->request_attachment().swap(payload);
        } else {
            message_part.swap(payload);
        }
        call->request.reset(mp->service->GetRequestPrototype(mp->method).New());
        if (!ParseFromCompressedData(message_part, call->request.get(), compress_type)) {
            cntl->SetFailed(EREQUEST,
                            "Fail to parse request message, CompressType=%s, request_size=%d",
                            CompressTypeToCStr(compress_type), static_cast<int>(payload_size));
            break;
        }
        call->response.reset(mp->service->GetResponsePrototype(mp->method).New());
    } while (false);
    const int64_t received_us = message->received_us();
    message.reset();
    DispatchServedCall(mp, call.release(), received_us);
}

// Ends a locked call with the response in `message` and `meta`.
void FinishKoluResponse(MessageGuard message, const KoluRpcResponseMeta& meta, Controller* cntl,
                        zthread_id_t cid) {
    ControllerPrivateAccessor accessor(cntl);
    const int saved_error = cntl->ErrorCode();
    if (meta.error_code() != 0) {
        cntl->SetFailed(meta.error_code(), "%s", meta.error_text().c_str());
    } else {
        base::IOBuf& payload = message->payload;
        base::IOBuf message_part;
        if (meta.has_user_message_size() && meta.user_message_size() >= 0 &&
            static_cast<size_t>(meta.user_message_size()) <= payload.size()) {
            payload.cutn(&message_part, meta.user_message_size());
            cntl->response_attachment().swap(payload);
        } else {
            message_part.swap(payload);
        }
        const CompressType compress_type = Kolu2CompressType(meta.compress_type());
        cntl->set_response_compress_type(compress_type);
        google::protobuf::Message* response = cntl->response();
        if (response != nullptr) {
            if (SerializedResponse::IsInstance(*response)) {
                static_cast<SerializedResponse*>(response)->serialized_data().swap(message_part);
            } else if (!ParseFromCompressedData(message_part, response, compress_type)) {
                cntl->SetFailed(
                    ERESPONSE, "Fail to parse response message, CompressType=%s, response_size=%lu",
                    CompressTypeToCStr(compress_type),
                    static_cast<unsigned long>(message->payload.size() + message_part.size()));
            }
        }
        KoluController* kolu = dynamic_cast<KoluController*>(cntl);
        if (kolu != nullptr) {
            if (meta.has_user_defined_source_addr()) {
                kolu->set_response_source_addr(meta.user_defined_source_addr());
            }
            if (meta.has_user_data()) {
                kolu->set_response_user_data(meta.user_data());
            }
        }
    }
    message.reset();
    accessor.OnVersionedRPCReturned({cid, true}, false, saved_error, true);
}

void ProcessKoluReroResponse(MessageGuard message) {
    // The native layer locked the call; its controller belongs to the caller.
    Controller* cntl = message->_controller.release();
    const zthread_id_t cid = {message->_correlation_id};
    KoluRpcResponseMeta meta;
    if (!ParsePbFromIOBuf(&meta, message->meta)) {
        LOG(WARNING) << "Fail to parse from response meta";
        message.reset();
        const int saved_error = cntl->ErrorCode();
        cntl->SetFailed(ERESPONSE, "Fail to parse kolu response meta of a tunnelled call");
        ControllerPrivateAccessor(cntl).OnVersionedRPCReturned({cid, true}, false, saved_error,
                                                               true);
        return;
    }
    FinishKoluResponse(std::move(message), meta, cntl, cid);
}

void ProcessKoluReroRequest(MessageGuard message) {
    const Server* server = static_cast<const Server*>(message->arg());
    std::unique_ptr<KoluServedCall> call(new KoluServedCall);
    call->server = server;
    call->cntl.reset(message->_controller.release());
    ScopedNonServiceError non_service_error(server);
    KoluRpcRequestMeta meta;
    if (!ParsePbFromIOBuf(&meta, message->meta)) {
        LOG(WARNING) << "Fail to parse KoluRpcRequestMeta, close the connection";
        Socket* socket = ControllerPrivateAccessor(call->cntl.get()).sending_socket();
        if (socket != nullptr) {
            socket->SetFailed();
        }
        // Admitted by the native layer, never answered: the server-wide unit goes back here.
        ServerPrivateAccessor(server).RemoveConcurrency(call->cntl.get());
        return;
    }
    ServeKoluRequest(std::move(message), meta, std::move(call), &non_service_error, true);
}

}  // namespace

ParseResult ParseKoluMessage(base::IOBuf* source, Socket* socket, bool /*read_eof*/,
                             const void* /*arg*/) {
    char header[KOLU_HEADER_SIZE];
    const size_t n = source->copy_to(header, sizeof(header));
    if (n < sizeof(KOLU_MAGIC)) {
        return MakeParseError(memcmp(header, KOLU_MAGIC, n) == 0 ? PARSE_ERROR_NOT_ENOUGH_DATA
                                                                 : PARSE_ERROR_TRY_OTHERS);
    }
    if (memcmp(header, KOLU_MAGIC, sizeof(KOLU_MAGIC)) != 0) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    if (n < KOLU_HEADER_SIZE) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    const uint32_t body_size = ReadLittleEndian32(header + 4);
    const uint32_t meta_size = ReadLittleEndian32(header + 8);
    if (body_size > FLAGS_max_body_size) {
        LOG(ERROR) << "body_size=" << body_size << " from "
                   << (socket != nullptr ? base::endpoint2str(socket->remote_side()).c_str()
                                         : "unknown")
                   << " is too large";
        return MakeParseError(PARSE_ERROR_TOO_BIG_DATA);
    }
    if (source->size() < KOLU_HEADER_SIZE + static_cast<uint64_t>(body_size)) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    if (meta_size > body_size) {
        LOG(ERROR) << "meta_size=" << meta_size << " is bigger than body_size=" << body_size;
        // Dropping the frame keeps the connection's later frames readable.
        source->pop_front(KOLU_HEADER_SIZE + body_size);
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    MostCommonMessage* message = MostCommonMessage::Get();
    if (message == nullptr) {
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    source->pop_front(KOLU_HEADER_SIZE);
    source->cutn(&message->meta, meta_size);
    source->cutn(&message->payload, body_size - meta_size);
    return ParseResult(message);
}

void SerializeKoluHeaderAndMeta(base::IOBuf* out, const google::protobuf::Message& meta,
                                int payload_size) {
    const uint32_t meta_size = static_cast<uint32_t>(meta.ByteSizeLong());
    char header[KOLU_HEADER_SIZE];
    memcpy(header, KOLU_MAGIC, sizeof(KOLU_MAGIC));
    WriteLittleEndian32(header + 4, meta_size + static_cast<uint32_t>(payload_size));
    WriteLittleEndian32(header + 8, meta_size);
    AppendHeaderAndMeta(out, header, sizeof(header), meta);
}

CompressType Kolu2CompressType(int type) {
    switch (type) {
    case KOLU_COMPRESS_TYPE_NONE:
        return COMPRESS_TYPE_NONE;
    case KOLU_COMPRESS_TYPE_SNAPPY:
        return COMPRESS_TYPE_SNAPPY;
    case KOLU_COMPRESS_TYPE_GZIP:
        return COMPRESS_TYPE_GZIP;
    case KOLU_COMPRESS_TYPE_ZLIB:
        return COMPRESS_TYPE_ZLIB;
    default:
        LOG(ERROR) << "Unknown KoluCompressType=" << type;
        return COMPRESS_TYPE_NONE;
    }
}

int CompressType2Kolu(CompressType type) {
    switch (type) {
    case COMPRESS_TYPE_NONE:
        return KOLU_COMPRESS_TYPE_NONE;
    case COMPRESS_TYPE_SNAPPY:
        return KOLU_COMPRESS_TYPE_SNAPPY;
    case COMPRESS_TYPE_GZIP:
        return KOLU_COMPRESS_TYPE_GZIP;
    case COMPRESS_TYPE_ZLIB:
        return KOLU_COMPRESS_TYPE_ZLIB;
    case COMPRESS_TYPE_LZ4:
        LOG(ERROR) << "Kolu doesn't support LZ4";
        return KOLU_COMPRESS_TYPE_NONE;
    default:
        LOG(ERROR) << "Unknown CompressType=" << static_cast<int>(type);
        return KOLU_COMPRESS_TYPE_NONE;
    }
}

bool KoluCanUseTracer(const Tracer* tracer, const KoluRpcRequestMeta& request_meta) {
    return AnyRequestMetaExtFieldTraceable(tracer, request_meta.ext_fields());
}

void PackKoluRequest(base::IOBuf* req_buf, SocketMessage** /*user_message*/,
                     uint64_t correlation_id, const google::protobuf::MethodDescriptor* method,
                     Controller* cntl, const base::IOBuf& req_body, const Authenticator* auth) {
    KoluRpcRequestMeta meta;
    if (auth != nullptr && auth->GenerateCredential(meta.mutable_credential_data()) != 0) {
        cntl->SetFailed(EREQUEST, "Fail to generate credential");
        return;
    }
    if (method == nullptr) {
        cntl->SetFailed(ENOMETHOD, "method is NULL");
        return;
    }
    meta.set_service_name(method->service()->name());
    meta.set_method_index(method->index());
    meta.set_compress_type(CompressType2Kolu(cntl->request_compress_type()));
    const KoluController* kolu = dynamic_cast<const KoluController*>(cntl);
    if (kolu != nullptr) {
        if (kolu->request_source_addr() != 0) {
            meta.set_user_defined_source_addr(kolu->request_source_addr());
        }
        if (!kolu->request_user_data().empty()) {
            meta.set_user_data(kolu->request_user_data());
        }
    }
    meta.set_correlation_id(static_cast<int64_t>(correlation_id));
    if (FLAGS_kolu_pbrpc_ignore_correlation_id_if_possible && !cntl->is_use_rero() &&
        (cntl->connection_type() == CONNECTION_TYPE_POOLED ||
         cntl->connection_type() == CONNECTION_TYPE_SHORT)) {
        Socket* socket = ControllerPrivateAccessor(cntl).sending_socket();
        if (socket != nullptr) {
            socket->set_correlation_id(correlation_id);
        }
    }
    if (cntl->has_log_id()) {
        meta.set_log_id(static_cast<int64_t>(cntl->log_id()));
    }
    const base::IOBuf& attachment = cntl->request_attachment();
    if (!attachment.empty()) {
        meta.set_user_message_size(static_cast<int32_t>(req_body.size()));
    }
    SerializeKoluHeaderAndMeta(req_buf, meta,
                               static_cast<int>(req_body.size() + attachment.size()));
    req_buf->append(req_body);
    if (!attachment.empty()) {
        req_buf->append(attachment);
    }
}

void ProcessKoluResponse(InputMessageBase* message_base) {
    MessageGuard message(static_cast<MostCommonMessage*>(message_base));
    if (message->_controller != nullptr && message->_controller->is_use_rero()) {
        ProcessKoluReroResponse(std::move(message));
        return;
    }
    KoluRpcResponseMeta meta;
    if (!ParsePbFromIOBuf(&meta, message->meta)) {
        LOG(WARNING) << "Fail to parse from response meta";
        return;
    }
    uint64_t id = static_cast<uint64_t>(meta.correlation_id());
    Socket* socket = message->socket();
    if (FLAGS_kolu_pbrpc_ignore_correlation_id_if_possible && socket != nullptr &&
        !socket->is_main_socket()) {
        id = socket->correlation_id();
    }
    const zthread_id_t cid = {id};
    Controller* cntl = LockCallOfResponse(cid);
    if (cntl == nullptr) {
        return;
    }
    FinishKoluResponse(std::move(message), meta, cntl, cid);
}

void ProcessKoluRequest(InputMessageBase* message_base) {
    const int64_t start_parse_us = base::cpuwide_time_us();
    MessageGuard message(static_cast<MostCommonMessage*>(message_base));
    if (message->_controller != nullptr && message->_controller->is_use_rero()) {
        ProcessKoluReroRequest(std::move(message));
        return;
    }
    SocketUniquePtr socket(message->ReleaseSocket());
    const Server* server = static_cast<const Server*>(message->arg());
    ScopedNonServiceError non_service_error(server);
    KoluRpcRequestMeta meta;
    if (!ParsePbFromIOBuf(&meta, message->meta)) {
        LOG(WARNING) << "Fail to parse KoluRpcRequestMeta, close the connection";
        socket->SetFailed();
        return;
    }
    const CompressType compress_type = Kolu2CompressType(meta.compress_type());
    if (IsRpcDumpSampled()) {
        SampledRequest* sample = new SampledRequest;
        sample->set_service_name(meta.service_name());
        sample->set_method_index(meta.method_index());
        sample->set_compress_type(compress_type);
        sample->set_protocol_type(PROTOCOL_KOLU_PBRPC);
        sample->set_user_data(meta.user_data());
        if (meta.has_user_message_size() && meta.user_message_size() >= 0 &&
            static_cast<size_t>(meta.user_message_size()) < message->payload.size()) {
            sample->set_attachment_size(
                static_cast<int>(message->payload.size() - meta.user_message_size()));
        }
        sample->request = message->payload;
        sample->submit(start_parse_us);
    }
    std::unique_ptr<KoluServedCall> call(new (std::nothrow) KoluServedCall);
    KoluController* cntl = new (std::nothrow) KoluController;
    if (call == nullptr || cntl == nullptr) {
        delete cntl;
        LOG(WARNING) << "Fail to new Controller";
        return;
    }
    call->server = server;
    call->cntl.reset(cntl);
    if (meta.has_log_id()) {
        cntl->set_log_id(meta.log_id());
    }
    FillServedController(cntl, server, socket.get(), PROTOCOL_KOLU_PBRPC);
    call->span = CreateKoluServerSpan(meta, *message, *cntl, start_parse_us);
    ControllerPrivateAccessor(cntl).set_sending_socket(socket.release());
    ServeKoluRequest(std::move(message), meta, std::move(call), &non_service_error, false);
}

bool VerifyKoluRequest(const InputMessageBase* message_base) {
    const MostCommonMessage* message = static_cast<const MostCommonMessage*>(message_base);
    KoluRpcRequestMeta meta;
    if (!ParsePbFromIOBuf(&meta, message->meta)) {
        LOG(WARNING) << "Fail to parse KoluRpcRequestMeta";
        return false;
    }
    const Server* server = static_cast<const Server*>(message->arg());
    const Authenticator* auth = server->options().auth;
    if (auth == nullptr) {
        return true;
    }
    Socket* socket = message->socket();
    return auth->VerifyCredential(meta.credential_data(), socket->remote_side(),
                                  socket->mutable_auth_context()) == 0;
}

Protocol KoluPbrpcProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseKoluMessage;
    protocol.serialize_request = SerializeRequestDefault;
    protocol.pack_request = PackKoluRequest;
    protocol.process_request = ProcessKoluRequest;
    protocol.process_response = ProcessKoluResponse;
    protocol.verify = VerifyKoluRequest;
    protocol.supported_connection_type = CONNECTION_TYPE_ALL;
    protocol.name = "kolu_pbrpc";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
