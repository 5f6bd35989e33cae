// The client half of protocol "http": a call through a Channel becomes an HTTP/1.x request, and
// the response cut by ParseHttpMessage completes the call.

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <gflags/gflags.h>
#include <google/protobuf/descriptor.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/endpoint.h"
#include "base/errno.h"
#include "base/iobuf.h"
#include "base/logging.h"
#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/src/pb_to_json.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/grpc.h"
#include "zelno-rpc/policy/gzip_compress.h"
#include "zelno-rpc/policy/http_common_strings.h"
#include "zelno-rpc/policy/http_content_type.h"
#include "zelno-rpc/policy/http_message_printer.h"
#include "zelno-rpc/policy/http_rpc_protocol.h"
#include "zelno-rpc/policy/snappy_compress.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/tracer.h"
#include "zelno-rpc/uri.h"
#include "zthread/id.h"

namespace zelno {
namespace rpc {
namespace policy {

DEFINE_bool(http_allow_user_info_over_plain_http, false,
            "Send the user information of a request URI (user:password@host) as Basic "
            "credentials also over plain http, where anyone on the path can read them");

DEFINE_bool(http_regenerate_trace_header_on_retry, false, "Enable or disable callgraph mode.");

namespace {

HttpH2Hooks g_h2_hooks = {};

bool HasFields(const google::protobuf::Message* m) {
    return m != nullptr && m->GetDescriptor()->field_count() > 0;
}

// Writes the request message into the attachment as `content_type` asks; false (call failed).
bool SerializeRequestMessage(Controller* cntl, const google::protobuf::Message* request,
                             bool is_http2) {
    if (!request->IsInitialized()) {
        cntl->SetFailed(EREQUEST, "Missing required fields in request: %s",
                        request->InitializationErrorString().c_str());
        return false;
    }
    if (!cntl->request_attachment().empty()) {
        cntl->SetFailed(EREQUEST, "request_attachment must be empty when request is not NULL");
        return false;
    }
    HttpHeader& h = cntl->http_request();
    HttpContentType content_type = HTTP_CONTENT_OTHERS;
    if (h.content_type().empty()) {
        if (is_http2) {
            h.set_content_type("application/proto");
            content_type = HTTP_CONTENT_PROTO;
        } else {
            h.set_content_type("application/json");
            content_type = HTTP_CONTENT_JSON;
        }
    } else {
        bool is_grpc = false;
        content_type = ParseContentType(h.content_type(), &is_grpc);
        if (content_type != HTTP_CONTENT_PROTO && content_type != HTTP_CONTENT_JSON) {
            cntl->SetFailed(EREQUEST, "Cannot serialize pb request according to content_type=%s",
                            h.content_type().c_str());
            return false;
        }
    }
    base::IOBuf& body = cntl->request_attachment();
    if (content_type == HTTP_CONTENT_JSON) {
        Pb2JsonOptions options;
        options.bytes_to_base64 = cntl->is_pb_bytes_to_base64();
        options.jsonify_empty_array = cntl->is_pb_jsonify_empty_array();
        options.single_repeated_to_array = cntl->is_pb_single_repeated_to_array();
        options.enum_option = FLAGS_pb_enum_as_number ? OUTPUT_ENUM_BY_NUMBER : OUTPUT_ENUM_BY_NAME;
        std::string error;
        base::IOBufAsZeroCopyOutputStream stream(&body);
        if (!ProtoMessageToJson(*request, &stream, options, &error)) {
            body.clear();
            cntl->SetFailed(EREQUEST, "Fail to convert request to json, %s", error.c_str());
            return false;
        }
        return true;
    }
    base::IOBufAsZeroCopyOutputStream stream(&body);
    if (!request->SerializeToZeroCopyStream(&stream)) {
        body.clear();
        cntl->SetFailed(EREQUEST, "Fail to serialize %s", request->GetTypeName().c_str());
        return false;
    }
    return true;
}

// Compresses the attachment from the threshold on; true when it did. False without failing the
// call unless the type is not one http carries.
bool CompressRequestBody(Controller* cntl, bool is_grpc) {
    const CompressType type = cntl->request_compress_type();
    if (type == COMPRESS_TYPE_NONE) {
        return false;
    }
    if (type != COMPRESS_TYPE_SNAPPY && type != COMPRESS_TYPE_GZIP) {
        cntl->SetFailed(EREQUEST, "http does not support %s", CompressTypeToCStr(type));
        return false;
    }
    base::IOBuf& body = cntl->request_attachment();
    if (body.size() < static_cast<size_t>(FLAGS_http_body_compress_threshold)) {
        return false;
    }
    base::IOBuf compressed;
    const bool ok = type == COMPRESS_TYPE_GZIP ? GzipCompress(body, &compressed, nullptr)
                                               : SnappyCompress(body, &compressed);
    if (!ok) {
        cntl->SetFailed("Fail to compress the request body, skip compressing");
        return false;
    }
    body.swap(compressed);
    cntl->http_request().SetHeader(is_grpc ? "grpc-encoding" : "content-encoding",
                                   type == COMPRESS_TYPE_GZIP ? "gzip" : "snappy");
    return true;
}

void SetLogIdHeader(Controller* cntl) {
    char value[32];
    snprintf(value, sizeof(value), get_http_common_strings_log_id_format_string().c_str(),
             static_cast<unsigned long long>(cntl->log_id()));
    cntl->http_request().SetHeader(get_common_strings()->get_log_id(), value);
}

void SetTraceHeaderField(void* arg, const std::string& key, const std::string& value) {
    static_cast<HttpHeader*>(arg)->SetHeader(key, value);
}

// The tracer's own fields of a traced call, when a tracer is active.
void GenerateTracerHeaders(Controller* cntl, Span* span) {
    Tracer* tracer = GetTracer();
    if (tracer != nullptr && tracer->generate_request_meta_ext_field != nullptr) {
        tracer->generate_request_meta_ext_field(SetTraceHeaderField, &cntl->http_request(), span);
    }
}

void SetTraceHeaders(Controller* cntl, const Span& span) {
    HttpHeader& h = cntl->http_request();
    char value[32];
    snprintf(value, sizeof(value), "%llu", static_cast<unsigned long long>(span.trace_id()));
    h.SetHeader("x-zl-trace-id", value);
    snprintf(value, sizeof(value), "%llu", static_cast<unsigned long long>(span.span_id()));
    h.SetHeader("x-zl-span-id", value);
    snprintf(value, sizeof(value), "%llu",
             static_cast<unsigned long long>(span.parent_span_id()));
    h.SetHeader("x-zl-parent-span-id", value);
}

void SetPropagatedTagsHeader(Controller* cntl) {
    const boost::intrusive_ptr<const Context> context = cntl->context();
    if (context == nullptr || context->propagated_tags().tags_size() == 0) {
        return;
    }
    std::string bytes;
    if (!context->propagated_tags().SerializeToString(&bytes)) {
        return;
    }
    std::string encoded;
    base::Base64Encode(bytes, &encoded);
    cntl->http_request().SetHeader("x-zl-propagated-tags", encoded);
}

// Undoes the content encoding of a response body; false (call failed) on error.
bool DecodeResponseBody(Controller* cntl, const HttpHeader& h, bool is_grpc, bool grpc_compressed,
                        base::IOBuf* body) {
    const std::string* encoding = nullptr;
    if (is_grpc) {
        if (!grpc_compressed) {
            return true;
        }
        encoding = h.GetHeader("grpc-encoding");
        if (encoding == nullptr) {
            cntl->SetFailed(ERESPONSE,
                            "Fail to find header `grpc-encoding' in compressed gRPC response");
            return false;
        }
    } else {
        encoding = h.GetHeader("content-encoding");
        if (encoding == nullptr) {
            return true;
        }
    }
    switch (DecompressHttpBody(*encoding, body)) {
    case BODY_DECOMPRESSED:
        return true;
    case BODY_ENCODING_UNSUPPORTED:
        cntl->SetFailed(ERESPONSE, "Unsupported encoding: %s", encoding->c_str());
        return false;
    default:
        cntl->SetFailed(ERESPONSE, "Fail to decompress response body");
        return false;
    }
}

void ParseResponseBody(Controller* cntl, HttpContentType content_type, const base::IOBuf& body) {
    google::protobuf::Message* res = cntl->response();
    if (content_type == HTTP_CONTENT_PROTO) {
        if (!ParsePbFromIOBuf(res, body)) {
            cntl->SetFailed(ERESPONSE, "Fail to parse content");
        }
        return;
    }
    if (content_type == HTTP_CONTENT_JSON) {
        Json2PbOptions options;
        options.base64_to_bytes = cntl->is_pb_bytes_to_base64();
        options.array_to_single_repeated = cntl->is_pb_single_repeated_to_array();
        base::IOBufAsZeroCopyInputStream stream(body);
        std::string error;
        if (!JsonToProtoMessage(&stream, res, options, &error)) {
            cntl->SetFailed(ERESPONSE, "Fail to parse content, %s", error.c_str());
        }
        return;
    }
    cntl->SetFailed(ERESPONSE, "Unknown content-type=%s when response is not NULL",
                    cntl->http_response().content_type().c_str());
}

// "HTTP/1.1 404 Not Found" and, with a body, ": " and its first http_max_error_length bytes.
void FailWithHttpStatus(Controller* cntl, const HttpHeader& h, const base::IOBuf& body) {
    if (body.empty()) {
        cntl->SetFailed(EHTTP, "HTTP/%d.%d %d %s", h.major_version(), h.minor_version(),
                        h.status_code(), h.reason_phrase());
        return;
    }
    const size_t limit = FLAGS_http_max_error_length > 0
                             ? static_cast<size_t>(FLAGS_http_max_error_length)
                             : 0;
    const std::string shown = body.to_string().substr(0, limit);
    cntl->SetFailed(EHTTP, "HTTP/%d.%d %d %s: %.*s", h.major_version(), h.minor_version(),
                    h.status_code(), h.reason_phrase(), static_cast<int>(shown.size()),
                    shown.data());
}

bool IsSuccessStatus(int status) { return status >= 200 && status <= 299; }

// The header-filling step of the response: what the call reads of the answer.
void HandleResponse(Controller* cntl, HttpContext* ctx, Socket* socket) {
    HttpHeader& h = cntl->http_response();
    h.Swap(ctx->header());
    if (cntl->is_use_mesh()) {
        const std::string* upstream = h.GetHeader("real-upstream-host-address");
        base::EndPoint point;
        if (upstream != nullptr && base::str2endpoint(upstream->c_str(), &point) == 0) {
            ControllerPrivateAccessor(cntl).set_remote_side(point);
        }
    }
    LOG_IF(FATAL, !cntl->response_attachment().empty())
        << "Check failed: cntl->response_attachment().empty(). ";
    const bool is_http2 = h.major_version() == 2;
    bool is_grpc = false;
    const HttpContentType content_type = ParseContentType(h.content_type(), &is_grpc);
    is_grpc = is_grpc && is_http2;
    base::IOBuf& body = ctx->body();
    bool grpc_compressed = false;
    if (is_grpc) {
        if (!RemoveGrpcPrefix(&body, &grpc_compressed)) {
            cntl->SetFailed(ERESPONSE, "Invalid gRPC response");
            return;
        }
        const std::string* status = h.GetHeader("grpc-status");
        if (status != nullptr) {
            const int code = atoi(status->c_str());
            if (code != 0) {
                const GrpcStatus grpc_status = static_cast<GrpcStatus>(code);
                const std::string* message = h.GetHeader("grpc-message");
                std::string text;
                if (message != nullptr) {
                    PercentDecode(*message, &text);
                } else {
                    text = GrpcStatusToString(grpc_status);
                }
                cntl->SetFailed(GrpcStatusToErrorCode(grpc_status), "%s", text.c_str());
                return;
            }
        }
    } else if (!is_http2) {
        const std::string* connection = h.GetHeader("connection");
        if (connection != nullptr && strcasecmp(connection->c_str(), "close") == 0) {
            if (ctx->read_body_progressively()) {
                socket->read_will_be_progressive(CONNECTION_TYPE_SHORT);
            } else {
                socket->SetFailed();
            }
        }
    }
    google::protobuf::Message* res = cntl->response();
    if (ctx->read_body_progressively()) {
        ControllerPrivateAccessor(cntl).set_readable_progressive_attachment(ctx);
        if (!IsSuccessStatus(h.status_code())) {
            // The body is still being filled by the connection's reading thread: the error
            // text leaves it out rather than read it unlocked.
            FailWithHttpStatus(cntl, h, base::IOBuf());
        } else if (HasFields(res)) {
            cntl->SetFailed(ERESPONSE,
                            "A protobuf response can't be parsed from progressively-read HTTP body");
        }
        return;
    }
    if (!IsSuccessStatus(h.status_code())) {
        FailWithHttpStatus(cntl, h, body);
        if (HasFields(res)) {
            return;
        }
    } else if (HasFields(res)) {
        if (DecodeResponseBody(cntl, h, is_grpc, grpc_compressed, &body)) {
            ParseResponseBody(cntl, content_type, body);
        }
        return;
    }
    cntl->response_attachment().swap(body);
}

}  // namespace

void RegisterHttpH2Hooks(const HttpH2Hooks& hooks) { g_h2_hooks = hooks; }
const HttpH2Hooks& GetHttpH2Hooks() { return g_h2_hooks; }

void SerializeHttpRequest(base::IOBuf* /*buf*/, Controller* cntl,
                          const google::protobuf::Message* request) {
    HttpHeader& h = cntl->http_request();
    const bool is_http2 = cntl->request_protocol() == PROTOCOL_H2;
    const std::string& param = cntl->protocol_param();
    if (!param.empty() && h.content_type().empty()) {
        h.set_content_type(param.find('/') != std::string::npos ? param
                                                                : "application/" + param);
    }
    if (request != nullptr && !SerializeRequestMessage(cntl, request, is_http2)) {
        return;
    }
    if (!h.uri().status().ok()) {
        cntl->SetFailed(EREQUEST, "%s", h.uri().status().error_cstr());
        return;
    }
    bool is_grpc = false;
    ParseContentType(h.content_type(), &is_grpc);
    is_grpc = is_grpc && is_http2;
    const bool compressed = CompressRequestBody(cntl, is_grpc);
    if (cntl->ErrorCode() == EREQUEST) {
        return;
    }
    if (cntl->has_log_id()) {
        SetLogIdHeader(cntl);
    }
    if (is_http2) {
        if (g_h2_hooks.use_global_stream_creator != nullptr) {
            g_h2_hooks.use_global_stream_creator(cntl);
        }
        if (is_grpc) {
            h.SetHeader("te", "trailers");
            if (cntl->timeout_ms() >= 0) {
                char timeout[32];
                snprintf(timeout, sizeof(timeout), "%ldm", static_cast<long>(cntl->timeout_ms()));
                h.SetHeader("grpc-timeout", timeout);
            }
            AddGrpcPrefix(&cntl->request_attachment(), compressed);
        }
    } else if (h.before_http_1_1() && cntl->connection_type() != CONNECTION_TYPE_SHORT &&
               h.GetHeader("connection") == nullptr) {
        h.SetHeader("connection", "keep-alive");
    }
    if (cntl->method() != nullptr) {
        h.set_method(HTTP_METHOD_POST);
        std::string path = "/";
        path.append(cntl->method()->service()->full_name());
        path.push_back('/');
        path.append(cntl->method()->name());
        h.uri().set_path(path);
    }
    Span* span = ControllerPrivateAccessor(cntl).span();
    if (span != nullptr) {
        SetTraceHeaders(cntl, *span);
    }
    SetPropagatedTagsHeader(cntl);
    if (span != nullptr && !FLAGS_http_regenerate_trace_header_on_retry) {
        GenerateTracerHeaders(cntl, span);
    }
}

bool PrepareRequestCredentials(Controller* cntl, const Authenticator* auth,
                               const Socket* socket) {
    HttpHeader& h = cntl->http_request();
    if (auth != nullptr && h.GetHeader("authorization") == nullptr) {
        std::string credential;
        if (auth->GenerateCredential(&credential) != 0) {
            cntl->SetFailed(EREQUEST, "Fail to GenerateCredential");
            return false;
        }
        h.SetHeader("authorization", credential);
    }
    // A client socket with a TLS context starts as SSL_UNKNOWN and stays off SSL_OFF.
    const bool over_tls = socket != nullptr && socket->ssl_state() != SSL_OFF;
    if (!h.uri().user_info().empty() && !over_tls &&
        !FLAGS_http_allow_user_info_over_plain_http) {
        cntl->SetFailed(EREQUEST,
                        "Refuse to send the user information of the URI as credentials over "
                        "plain http; use TLS or -http_allow_user_info_over_plain_http");
        return false;
    }
    return true;
}

void PackHttpRequest(base::IOBuf* buf, SocketMessage** /*user_message*/, uint64_t correlation_id,
                     const google::protobuf::MethodDescriptor* /*method*/, Controller* cntl,
                     const base::IOBuf& /*request*/, const Authenticator* auth) {
    if (cntl->connection_type() == CONNECTION_TYPE_SINGLE) {
        cntl->SetFailed(EREQUEST, "http can't work with CONNECTION_TYPE_SINGLE");
        return;
    }
    ControllerPrivateAccessor accessor(cntl);
    HttpHeader& h = cntl->http_request();
    Socket* socket = accessor.sending_socket();
    if (!PrepareRequestCredentials(cntl, auth, socket)) {
        return;
    }
    if (socket != nullptr) {
        socket->set_correlation_id(correlation_id);
    }
    if (accessor.span() != nullptr && FLAGS_http_regenerate_trace_header_on_retry) {
        GenerateTracerHeaders(cntl, accessor.span());
    }
    ::zelno::rpc::SerializeHttpRequest(buf, &h, cntl->remote_side(), &cntl->request_attachment(),
                                       true);
    if (FLAGS_http_verbose) {
        PrintMessage(*buf, true, true);
    }
}

void ProcessHttpResponse(InputMessageBase* msg) {
    const int64_t start_parse_us = base::cpuwide_time_us();
    HttpContext* ctx = static_cast<HttpContext*>(msg);
    std::unique_ptr<InputMessageBase, void (*)(InputMessageBase*)> msg_guard(
        msg, [](InputMessageBase* m) { m->Destroy(); });
    Socket* socket = msg->socket();
    uint64_t cid_value = 0;
    if (ctx->header().major_version() == 2) {
        if (g_h2_hooks.response_correlation_id != nullptr) {
            cid_value = g_h2_hooks.response_correlation_id(msg);
        }
    } else {
        cid_value = socket->correlation_id();
    }
    if (cid_value == 0) {
        LOG(WARNING) << "Fail to find correlation_id from " << *socket;
        return;
    }
    const zthread_id_t cid = {cid_value};
    Controller* cntl = LockCallOfResponse(cid);
    if (cntl == nullptr) {
        return;
    }
    const int saved_error = cntl->ErrorCode();
    Span* span = ControllerPrivateAccessor(cntl).span();
    if (span != nullptr) {
        const int response_size = static_cast<int>(ctx->parsed_length());
        span->set_base_real_us(msg->base_real_us());
        span->set_received_us(msg->received_us());
        span->set_response_size(response_size);
        span->set_start_parse_us(start_parse_us);
        span->set_http_status_code(ctx->header().status_code());
        const uint64_t nretry =
            cid_value - ControllerPrivateAccessor(cntl).base_correlation_id().value - 1;
        span->set_call_response_info(static_cast<uint32_t>(nretry), response_size, *msg);
    }
    HandleResponse(cntl, ctx, socket);
    msg_guard.reset();
    const Controller::CompletionInfo info = {cid, true};
    ControllerPrivateAccessor(cntl).OnVersionedRPCReturned(info, false, saved_error, true);
}

bool ParseHttpServerAddress(base::EndPoint* point, const char* server_addr_and_port) {
    std::string scheme;
    std::string host;
    int port = -1;
    if (ParseURL(server_addr_and_port, &scheme, &host, &port) != 0) {
        LOG(ERROR) << "Invalid address=`" << server_addr_and_port << "'";
        return false;
    }
    if (scheme.empty() || scheme == "http") {
        if (port < 0) {
            port = 80;
        }
    } else if (scheme == "https") {
        if (port < 0) {
            port = 443;
        }
    } else {
        LOG(ERROR) << "Invalid scheme=`" << scheme << "'";
        return false;
    }
    if (base::str2endpoint(host.c_str(), port, point) != 0 &&
        base::hostname2endpoint(host.c_str(), port, point) != 0) {
        LOG(ERROR) << "Invalid host=" << host << " port=" << port;
        return false;
    }
    return true;
}

const std::string& GetHttpMethodName(const google::protobuf::MethodDescriptor* /*method*/,
                                     const Controller* cntl) {
    static const std::string* const empty = new std::string;
    Controller* mutable_cntl = const_cast<Controller*>(cntl);
    return cntl->has_http_request() ? mutable_cntl->http_request().uri().path() : *empty;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
