#include "zelno-rpc/policy/zelno_rpc_protocol.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <string.h>

#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "base/endpoint.h"
#include "base/errno.h"
#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/details/stream_impl.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/streaming_rpc_protocol.h"
#include "zelno-rpc/serialized_response.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/tracer.h"

namespace zelno {
namespace rpc {
namespace policy {

DEFINE_bool(zelno_protocol_use_fullname, true,
            "If this flag is true, zelno_std puts service.full_name in requests, otherwise puts "
            "service.name (required by some servers).");
DEFINE_bool(zelno_std_protocol_deliver_timeout_ms, false,
            "If this flag is true, zelno_std puts timeout_ms in requests.");
DEFINE_bool(add_concurrency_after_set_method, false,
            "If this flag is true, zelno_std will check concurrency limit after set_method to "
            "controller.");

namespace {

const char RPC_MAGIC[4] = {'R', 'E', 'R', 'O'};
// Header and meta up to this size are built on the stack and appended at once.
const size_t MAX_STACK_FRAME_HEAD = 256;

void WriteBigEndian32(char* out, uint32_t value) {
    const uint32_t big_endian = htonl(value);
    memcpy(out, &big_endian, sizeof(big_endian));
}

uint32_t ReadBigEndian32(const char* in) {
    uint32_t big_endian;
    memcpy(&big_endian, in, sizeof(big_endian));
    return ntohl(big_endian);
}

// Owns a cut message until the end of the scope.
struct MessageDestroyer {
    void operator()(MostCommonMessage* message) const { message->Destroy(); }
};
typedef std::unique_ptr<MostCommonMessage, MessageDestroyer> MessageGuard;

}  // namespace

ParseError PeekFrameHeader(const base::IOBuf& source, const char* magic, uint32_t* body_size,
                           uint32_t* meta_size) {
    char header[RPC_HEADER_SIZE];
    const size_t n = source.copy_to(header, sizeof(header));
    if (n < FRAME_MAGIC_SIZE) {
        return memcmp(header, magic, n) == 0 ? PARSE_ERROR_NOT_ENOUGH_DATA : PARSE_ERROR_TRY_OTHERS;
    }
    if (memcmp(header, magic, FRAME_MAGIC_SIZE) != 0) {
        return PARSE_ERROR_TRY_OTHERS;
    }
    if (n < RPC_HEADER_SIZE) {
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    *body_size = ReadBigEndian32(header + 4);
    *meta_size = ReadBigEndian32(header + 8);
    if (*body_size > FLAGS_max_body_size) {
        // Refused before the body arrives, so an oversized frame costs no memory.
        return PARSE_ERROR_TOO_BIG_DATA;
    }
    if (source.size() < RPC_HEADER_SIZE + static_cast<uint64_t>(*body_size)) {
        return PARSE_ERROR_NOT_ENOUGH_DATA;
    }
    return PARSE_OK;
}

void WriteFrameHeader(char* header, const char* magic, uint32_t body_size, uint32_t meta_size) {
    memcpy(header, magic, FRAME_MAGIC_SIZE);
    WriteBigEndian32(header + 4, body_size);
    WriteBigEndian32(header + 8, meta_size);
}

ParseResult ParseRpcMessage(base::IOBuf* source, Socket* socket, bool /*read_eof*/,
                            const void* /*arg*/) {
    uint32_t body_size = 0;
    uint32_t meta_size = 0;
    const ParseError error = PeekFrameHeader(*source, RPC_MAGIC, &body_size, &meta_size);
    if (error == PARSE_ERROR_TOO_BIG_DATA) {
        LOG(ERROR) << "body_size=" << body_size << " from "
                   << (socket != nullptr ? base::endpoint2str(socket->remote_side()).c_str()
                                         : "unknown")
                   << " is too large";
    }
    if (error != PARSE_OK) {
        return MakeParseError(error);
    }
    if (meta_size > body_size) {
        LOG(ERROR) << "meta_size=" << meta_size << " is bigger than body_size=" << body_size;
        // Dropping the frame keeps the connection's later frames readable.
        source->pop_front(RPC_HEADER_SIZE + body_size);
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    MostCommonMessage* message = MostCommonMessage::Get();
    if (message == nullptr) {
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    source->pop_front(RPC_HEADER_SIZE);
    source->cutn(&message->meta, meta_size);
    source->cutn(&message->payload, body_size - meta_size);
    return ParseResult(message);
}

void AppendHeaderAndMeta(base::IOBuf* out, const char* header, size_t header_size,
                         const google::protobuf::Message& meta) {
    const size_t meta_size = meta.GetCachedSize();
    if (header_size + meta_size <= MAX_STACK_FRAME_HEAD) {
        char frame_head[MAX_STACK_FRAME_HEAD];
        memcpy(frame_head, header, header_size);
        google::protobuf::io::ArrayOutputStream array_out(frame_head + header_size,
                                                          static_cast<int>(meta_size));
        google::protobuf::io::CodedOutputStream coded_out(&array_out);
        meta.SerializeWithCachedSizes(&coded_out);
        if (coded_out.HadError()) {
            LOG(FATAL) << "Check failed: !coded_out.HadError(). ";
        }
        out->append(frame_head, header_size + meta_size);
        return;
    }
    out->append(header, header_size);
    base::IOBufAsZeroCopyOutputStream buf_stream(out);
    google::protobuf::io::CodedOutputStream coded_out(&buf_stream);
    meta.SerializeWithCachedSizes(&coded_out);
    if (coded_out.HadError()) {
        LOG(FATAL) << "Check failed: !coded_out.HadError(). ";
    }
}

void SerializeRpcHeaderAndMeta(base::IOBuf* out, const RpcMeta& meta, int payload_size) {
    const uint32_t meta_size = static_cast<uint32_t>(meta.ByteSizeLong());
    char header[RPC_HEADER_SIZE];
    WriteFrameHeader(header, RPC_MAGIC, meta_size + static_cast<uint32_t>(payload_size), meta_size);
    AppendHeaderAndMeta(out, header, sizeof(header), meta);
}

bool IsRpcRawMethod(const google::protobuf::MethodDescriptor* method) {
    return method != nullptr &&
           method == RawRpcService::descriptor()->method(0);
}

namespace {

// Puts the call's stream into the request and binds it to the try's connection. False (the call
// failed) when the stream is gone.
bool OfferRequestStream(Controller* cntl, StreamSettings* settings) {
    const StreamId stream_id = cntl->request_stream();
    SocketUniquePtr stream_socket;
    Stream* stream = Stream::Address(stream_id, &stream_socket);
    if (stream == nullptr) {
        cntl->SetFailed(EREQUEST, "Stream=%" PRIu64 " was closed", stream_id);
        return false;
    }
    stream->FillSettings(settings);
    Socket* host = ControllerPrivateAccessor(cntl).sending_socket();
    if (host == nullptr || stream->SetHostSocket(host) != 0) {
        cntl->SetFailed(EREQUEST, "Fail to bind stream=%" PRIu64 " to its connection", stream_id);
        return false;
    }
    return true;
}

// The tracer's header fields of a traced call, as ext fields of the request meta `arg`.
void FillTracerCallback(void* arg, const std::string& key, const std::string& value) {
    RpcRequestMetaExtField* field = static_cast<RpcRequestMeta*>(arg)->add_ext_fields();
    field->set_key(key);
    field->set_value(value);
}

}  // namespace

void PackRpcRequest(base::IOBuf* buf, SocketMessage** /*user_message*/, uint64_t correlation_id,
                    const google::protobuf::MethodDescriptor* method, Controller* cntl,
                    const base::IOBuf& request_body, const Authenticator* auth) {
    ControllerPrivateAccessor accessor(cntl);
    RpcMeta meta;
    if (auth != nullptr && auth->GenerateCredential(meta.mutable_authentication_data()) != 0) {
        cntl->SetFailed(EREQUEST, "Fail to generate credential");
        return;
    }
    const bool is_raw = cntl->is_raw_method_mode();
    if (is_raw && accessor.raw_method_request() != nullptr) {
        meta.MergeFrom(*static_cast<const RpcMeta*>(accessor.raw_method_request()));
    }
    RpcRequestMeta* request_meta = meta.mutable_request();
    if (method == nullptr) {
        // Replaying a dumped request would name the method here; nothing in this process dumps.
        cntl->SetFailed(ENOMETHOD, "%s.method is NULL", "PackRpcRequest");
        return;
    }
    if (!is_raw) {
        request_meta->set_service_name(FLAGS_zelno_protocol_use_fullname
                                           ? method->service()->full_name()
                                           : method->service()->name());
        request_meta->set_method_name(method->name());
        meta.set_compress_type(cntl->request_compress_type());
    }
    if (cntl->has_log_id()) {
        request_meta->set_log_id(cntl->log_id());
    }
    meta.set_correlation_id(correlation_id);
    const int64_t real_timeout_ms = accessor.real_timeout_ms();
    const boost::intrusive_ptr<const Context> context = cntl->context();
    if (cntl->is_use_mesh() || FLAGS_zelno_std_protocol_deliver_timeout_ms) {
        if (real_timeout_ms > 0) {
            request_meta->set_timeout_ms(static_cast<int32_t>(real_timeout_ms));
        }
        if (cntl->has_request_code() && cntl->is_use_mesh()) {
            request_meta->set_request_code(cntl->request_code());
        }
    } else if (context != nullptr && context->req_deadline_ms() > 0 && real_timeout_ms > 0) {
        request_meta->set_timeout_ms(static_cast<int32_t>(real_timeout_ms));
    }
    if (context != nullptr && context->propagated_tags().tags_size() > 0 &&
        !request_meta->has_propagated_tags()) {
        *request_meta->mutable_propagated_tags() = context->propagated_tags();
    }
    const int nretry = accessor.current_nretry();
    if (nretry > 0) {
        request_meta->set_retried_count(nretry);
    }
    Span* span = accessor.span();
    if (span != nullptr && !is_raw) {
        request_meta->set_trace_id(span->trace_id());
        request_meta->set_span_id(span->span_id());
        request_meta->set_parent_span_id(span->parent_span_id());
        Tracer* tracer = GetTracer();
        if (tracer != nullptr && tracer->generate_request_meta_ext_field != nullptr) {
            tracer->generate_request_meta_ext_field(FillTracerCallback, request_meta, span);
        }
    }
    const std::map<std::string, std::string>* ext_fields =
        static_cast<const Controller*>(cntl)->request_ext_fields();
    if (ext_fields != nullptr) {
        for (const auto& field : *ext_fields) {
            RpcRequestMetaExtField* added = request_meta->add_ext_fields();
            added->set_key(field.first);
            added->set_value(field.second);
        }
    }
    if (cntl->request_stream() != INVALID_STREAM_ID &&
        !OfferRequestStream(cntl, meta.mutable_stream_settings())) {
        return;
    }
    const base::IOBuf& attachment = cntl->request_attachment();
    if (is_raw) {
        SerializeRpcHeaderAndMeta(buf, meta, static_cast<int>(attachment.size()));
        buf->append(attachment);
        return;
    }
    if (!attachment.empty()) {
        meta.set_attachment_size(static_cast<int32_t>(attachment.size()));
    }
    SerializeRpcHeaderAndMeta(buf, meta, static_cast<int>(request_body.size() + attachment.size()));
    buf->append(request_body);
    buf->append(attachment);
}

void ProcessRpcResponse(InputMessageBase* message_base) {
    const int64_t start_parse_us = base::cpuwide_time_us();
    MessageGuard message(static_cast<MostCommonMessage*>(message_base));
    RpcMeta meta;
    if (!ParsePbFromIOBuf(&meta, message->meta)) {
        LOG(WARNING) << "Fail to parse from response meta";
        return;
    }
    const zthread_id_t cid = {static_cast<uint64_t>(meta.correlation_id())};
    Controller* cntl = LockCallOfResponse(cid);
    if (cntl == nullptr) {
        if (meta.has_stream_settings() && message->socket() != nullptr) {
            // Nobody waits for the stream the server opened for this answer.
            SendStreamRst(message->socket(), meta.stream_settings().stream_id());
        }
        return;
    }
    ControllerPrivateAccessor accessor(cntl);
    Span* span = accessor.span();
    if (span != nullptr) {
        const int response_size = static_cast<int>(message->meta.size() +
                                                   message->payload.size() + 12);
        span->set_base_real_us(message->base_real_us());
        span->set_received_us(message->received_us());
        span->set_response_size(response_size);
        span->set_start_parse_us(start_parse_us);
        const uint64_t nretry = cid.value - accessor.base_correlation_id().value - 1;
        span->set_call_response_info(static_cast<uint32_t>(nretry), response_size, *message);
    }
    if (meta.has_stream_settings()) {
        accessor.set_remote_stream_settings(new StreamSettings(meta.stream_settings()));
    }
    const int saved_error = cntl->ErrorCode();
    const RpcResponseMeta& response_meta = meta.response();
    if (response_meta.has_real_remote_ip() && response_meta.has_real_remote_port()) {
        const int port = static_cast<int>(response_meta.real_remote_port());
        accessor.set_remote_side(
            base::EndPoint(base::int2ip(response_meta.real_remote_ip()), port));
    }
    if (response_meta.error_code() == 0 && cntl->is_use_rero()) {
        // The call's own protocol ends the try.
        ProcessOtherProtocolResponse(message.release(), cntl, cid.value);
        return;
    }
    do {
        if (response_meta.error_code() != 0 && !cntl->is_raw_method_mode()) {
            cntl->SetFailed(response_meta.error_code(), "%s", response_meta.error_text().c_str());
            break;
        }
        if (response_meta.has_load_balancer_code()) {
            accessor.set_load_balancer_code(response_meta.load_balancer_code());
        }
        if (response_meta.has_process_time_us()) {
            accessor.set_server_process_time_us(response_meta.process_time_us());
        }
        const CompressType compress_type = static_cast<CompressType>(meta.compress_type());
        if (cntl->is_raw_method_mode()) {
            if (response_meta.error_code() != 0) {
                cntl->SetFailed(response_meta.error_code(), "%s",
                                response_meta.error_text().c_str());
            }
            cntl->set_response_compress_type(compress_type);
            if (cntl->response() != nullptr &&
                cntl->response()->GetDescriptor() == RpcMeta::descriptor()) {
                static_cast<RpcMeta*>(cntl->response())->Swap(&meta);
            }
            cntl->response_attachment().swap(message->payload);
            break;
        }
        for (const RpcResponseMetaExtField& field : response_meta.ext_fields()) {
            // The first value of a repeated key stays.
            cntl->response_ext_fields()->insert(std::make_pair(field.key(), field.value()));
        }
        base::IOBuf& payload = message->payload;
        const int payload_size = static_cast<int>(payload.size());
        base::IOBuf message_part;
        if (meta.has_attachment_size()) {
            if (meta.attachment_size() > payload_size || meta.attachment_size() < 0) {
                cntl->SetFailed(ERESPONSE, "attachment_size=%d is larger than response_size=%d",
                                meta.attachment_size(), payload_size);
                break;
            }
            payload.cutn(&message_part, payload_size - meta.attachment_size());
            cntl->response_attachment().swap(payload);
        } else {
            message_part.swap(payload);
        }
        cntl->set_response_compress_type(compress_type);
        google::protobuf::Message* response = cntl->response();
        if (response == nullptr) {
            break;
        }
        if (SerializedResponse::IsInstance(*response)) {
            static_cast<SerializedResponse*>(response)->serialized_data().swap(message_part);
        } else if (!ParseFromCompressedData(message_part, response, compress_type)) {
            cntl->SetFailed(ERESPONSE,
                            "Fail to parse response message, CompressType=%s, response_size=%d",
                            CompressTypeToCStr(compress_type), payload_size);
        }
    } while (false);
    message.reset();
    accessor.OnVersionedRPCReturned({cid, true}, false, saved_error, true);
}

Protocol ZelnoStdProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseRpcMessage;
    protocol.serialize_request = SerializeRequestDefaultButSkipRawMethod;
    protocol.pack_request = PackRpcRequest;
    protocol.process_request = ProcessRpcRequest;
    protocol.process_response = ProcessRpcResponse;
    protocol.verify = VerifyRpcRequest;
    protocol.parse_server_address = nullptr;
    protocol.get_method_name = nullptr;
    protocol.supported_connection_type = CONNECTION_TYPE_ALL;
    protocol.name = "zelno_std";
    return protocol;
}

const ProtocolProperty* ZelnoStdProtocolProperty() {
    static const ProtocolProperty* const property = [] {
        ProtocolProperty* created = new ProtocolProperty;
        created->is_raw_method = IsRpcRawMethod;
        created->get_route_context_factory = GetRpcRouteContextFactory;
        return created;
    }();
    return property;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
