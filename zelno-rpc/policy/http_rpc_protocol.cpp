#include "zelno-rpc/policy/http_rpc_protocol.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <gflags/gflags.h>
#include <google/protobuf/descriptor.h>

#include "base/base64.h"
#include "base/iobuf.h"
#include "base/logging.h"
#include "base/strings/string_splitter.h"
#include "base/clock.h"
#include "protobuf-json/src/json_to_pb.h"
#include "protobuf-json/src/pb_to_json.h"
#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/acceptor.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/context.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/http_parser_names.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/details/usercode_backup_pool.h"
#include "zelno-rpc/event_dispatcher.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/gzip_compress.h"
#include "zelno-rpc/policy/http2_rpc_protocol.h"
#include "zelno-rpc/policy/http_access.h"
#include "zelno-rpc/policy/http_common_strings.h"
#include "zelno-rpc/policy/http_content_type.h"
#include "zelno-rpc/policy/http_message_printer.h"
#include "zelno-rpc/policy/snappy_compress.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/restful.h"
#include "zelno-rpc/rpc_dump.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/tracer.h"
#include "zelno-rpc/web_escape.h"

namespace zelno {
namespace rpc {
namespace policy {

DEFINE_bool(http_master_service_enable_concurrency_limiter, false,
            "http_server open concurrency limiter or false");
DEFINE_bool(http_respond_100_continue, false,
            "Whether respond the 'Expect: 100-continue' header from request");
DEFINE_bool(http_server_auto_close_connection, false,
            "Http server auto close connection following the http standard. This may affect "
            "performance.");
DEFINE_int32(http_max_error_length, 2048, "Max printed length of a http error");
DEFINE_int32(http_body_compress_threshold, 512,
             "Not compress http body when it's less than so many bytes.");
DEFINE_bool(pb_enum_as_number, false,
            "[Not recommended] Convert enums in protobuf to json as numbers, affecting both "
            "client-side and server-side");

namespace {

const char kContinueResponse[] = "HTTP/1.1 100 Continue\r\n\r\n";

bool EqualsIgnoreCase(const std::string* value, const char* expected) {
    return value != nullptr && strcasecmp(value->c_str(), expected) == 0;
}

bool HasFields(const google::protobuf::Message* m) {
    return m != nullptr && m->GetDescriptor()->field_count() > 0;
}

const Server::MethodProperty* IndexDefaultMethod(const Server* server) {
    return server->FindMethodPropertyByFullName(index::descriptor()->full_name(),
                                                "default_method");
}

bool IsBadMethodService(const Server::MethodProperty* mp) {
    return mp->service != nullptr &&
           mp->service->GetDescriptor() == badmethod::descriptor();
}

// The components the splitter has not passed yet, joined by single slashes.
void FillUnresolvedPath(std::string* unresolved_path, base::StringSplitter& sp) {
    if (unresolved_path == nullptr) {
        return;
    }
    unresolved_path->clear();
    for (; sp; ++sp) {
        if (!unresolved_path->empty()) {
            unresolved_path->push_back('/');
        }
        unresolved_path->append(sp.field(), sp.length());
    }
}

const Server::MethodProperty* FindMethodPropertyByURIImpl(const std::string& uri_path,
                                                          const Server* server,
                                                          std::string* unresolved_path) {
    base::StringSplitter sp(uri_path.c_str(), '/');
    if (!sp) {
        return IndexDefaultMethod(server);
    }
    const base::StringPiece service_name(sp.field(), sp.length());
    const bool full_name = service_name.find('.') != base::StringPiece::npos;
    const Server::ServiceProperty* sprop = full_name
                                               ? server->FindServicePropertyByFullName(service_name)
                                               : server->FindServicePropertyByName(service_name);
    if (sprop == nullptr) {
        return nullptr;
    }
    const char* service_end = sp.field() + sp.length();
    ++sp;
    if (sprop->restful_map != nullptr) {
        const size_t offset = service_end - uri_path.c_str();
        return sprop->restful_map->FindMethodProperty(
            base::StringPiece(uri_path.data() + offset, uri_path.size() - offset), unresolved_path);
    }
    const std::string& service_full_name = sprop->service_name();
    const bool has_second = static_cast<bool>(sp);
    if (has_second) {
        const base::StringPiece method_name(sp.field(), sp.length());
        const Server::MethodProperty* mp =
            server->FindMethodPropertyByFullName(service_full_name, method_name);
        if (mp != nullptr) {
            ++sp;
            FillUnresolvedPath(unresolved_path, sp);
            return mp;
        }
    }
    const Server::MethodProperty* mp =
        server->FindMethodPropertyByFullName(service_full_name, "default_method");
    if (mp != nullptr) {
        FillUnresolvedPath(unresolved_path, sp);
        return mp;
    }
    if (!has_second) {
        return server->FindMethodPropertyByFullName(badmethod::descriptor()->full_name(),
                                                    "no_method");
    }
    return nullptr;
}

// Gives the server's concurrency back when the answer has gone (or could not go).
void RemoveServerConcurrency(Controller* cntl) {
    const Server* svr = cntl->server();
    if (svr == nullptr) {
        LOG(FATAL) << "Check failed: svr. ";
        return;
    }
    ServerPrivateAccessor(svr).RemoveConcurrency(cntl);
}

void RecordMethodFailure(MethodStatus* status, int64_t received_us) {
    if (status != nullptr) {
        status->OnResponded(false, base::cpuwide_time_us() - received_us);
    }
}

// Serialises the response message into the attachment; false (controller failed) on error.
void SerializeResponseMessage(Controller* cntl, const google::protobuf::Message* res,
                              HttpContentType content_type, bool is_http2) {
    HttpHeader& h = cntl->http_response();
    if (content_type == HTTP_CONTENT_PROTO) {
        base::IOBufAsZeroCopyOutputStream stream(&cntl->response_attachment());
        if (!res->SerializeToZeroCopyStream(&stream)) {
            cntl->response_attachment().clear();
            cntl->SetFailed(ERESPONSE, "Fail to serialize %s", res->GetTypeName().c_str());
            return;
        }
        if (!is_http2 && h.content_type().empty()) {
            h.set_content_type("application/proto");
        }
        return;
    }
    Pb2JsonOptions options;
    options.bytes_to_base64 = cntl->is_pb_bytes_to_base64();
    options.jsonify_empty_array = cntl->is_pb_jsonify_empty_array();
    options.single_repeated_to_array =
        cntl->has_flag(Controller::FLAGS_PB_SINGLE_REPEATED_TO_ARRAY);
    options.enum_option = FLAGS_pb_enum_as_number ? OUTPUT_ENUM_BY_NUMBER : OUTPUT_ENUM_BY_NAME;
    std::string error;
    base::IOBufAsZeroCopyOutputStream stream(&cntl->response_attachment());
    if (!ProtoMessageToJson(*res, &stream, options, &error)) {
        cntl->response_attachment().clear();
        cntl->SetFailed(ERESPONSE, "Fail to convert response to json, %s", error.c_str());
        return;
    }
    if (!is_http2 && h.content_type().empty()) {
        h.set_content_type("application/json");
    }
}

// Decides keep-alive for an HTTP/1.x answer; true when the connection closes after it.
bool DecideClose(const HttpHeader& req, HttpHeader* res) {
    if (EqualsIgnoreCase(res->GetHeader("connection"), "close")) {
        return true;
    }
    const std::string* req_conn = req.GetHeader("connection");
    if (!req.before_http_1_1()) {
        if (EqualsIgnoreCase(req_conn, "close")) {
            res->SetHeader("connection", "close");
            return true;
        }
        return false;
    }
    if (EqualsIgnoreCase(req_conn, "keep-alive")) {
        res->SetHeader("connection", "keep-alive");
        return false;
    }
    return true;
}

// True when the body was compressed.
bool CompressResponseBody(Controller* cntl, const HttpHeader& req, bool is_http2, bool is_grpc) {
    base::IOBuf& body = cntl->response_attachment();
    const CompressType type = cntl->response_compress_type();
    if (type == COMPRESS_TYPE_NONE ||
        body.size() < static_cast<size_t>(FLAGS_http_body_compress_threshold)) {
        return false;
    }
    const char* name = nullptr;
    if (type == COMPRESS_TYPE_GZIP) {
        name = "gzip";
    } else if (type == COMPRESS_TYPE_SNAPPY) {
        name = "snappy";
    } else {
        LOG(ERROR) << "Unknown compress_type=" << static_cast<int>(type) << ", skip compression.";
        return false;
    }
    if (!is_http2) {
        const std::string* accept = req.GetHeader("accept-encoding");
        if (accept == nullptr || accept->find(name) == std::string::npos) {
            return false;
        }
    }
    base::IOBuf compressed;
    const bool ok = type == COMPRESS_TYPE_GZIP ? GzipCompress(body, &compressed, nullptr)
                                               : SnappyCompress(body, &compressed);
    if (!ok) {
        LOG(ERROR) << (type == COMPRESS_TYPE_GZIP
                           ? "Fail to gzip the http response, skip compression."
                           : "Fail to Snappy compress the http response, skip compression.");
        return false;
    }
    body.swap(compressed);
    cntl->http_response().SetHeader(is_grpc ? "grpc-encoding" : "content-encoding", name);
    return true;
}

}  // namespace

int ErrorCode2StatusCode(int error_code) {
    switch (error_code) {
    case ENOSERVICE:
    case ENOMETHOD:
        return HTTP_STATUS_NOT_FOUND;
    case EAUTH:
        return HTTP_STATUS_UNAUTHORIZED;
    case EREQUEST:
    case EINVAL:
        return HTTP_STATUS_BAD_REQUEST;
    case ELIMIT:
    case ELOGOFF:
        return HTTP_STATUS_SERVICE_UNAVAILABLE;
    case EPERM:
        return HTTP_STATUS_FORBIDDEN;
    case ERPCTIMEDOUT:
    case ETIMEDOUT:
        return HTTP_STATUS_GATEWAY_TIMEOUT;
    default:
        return HTTP_STATUS_INTERNAL_SERVER_ERROR;
    }
}

HttpResponseSender::HttpResponseSender(Controller* cntl)
    : _cntl(cntl),
      _method_status(nullptr),
      _received_us(0),
      _h2_stream_id(-1),
      _count_failure_as_nonservice(false) {}

HttpResponseSender::HttpResponseSender(HttpResponseSender&& other) noexcept
    : _cntl(other._cntl),
      _req(std::move(other._req)),
      _res(std::move(other._res)),
      _method_status(other._method_status),
      _received_us(other._received_us),
      _h2_stream_id(other._h2_stream_id),
      _count_failure_as_nonservice(other._count_failure_as_nonservice) {
    other._cntl = nullptr;
    other._method_status = nullptr;
}

void HttpResponseSender::CountNonServiceFailure(Controller* cntl) {
    if (_count_failure_as_nonservice && cntl->Failed() && cntl->server() != nullptr) {
        ServerPrivateAccessor(cntl->server()).nerror() << 1;
        _count_failure_as_nonservice = false;
    }
}

HttpResponseSender::~HttpResponseSender() {
    if (_cntl == nullptr) {
        return;
    }
    Controller* cntl = _cntl;
    ControllerPrivateAccessor accessor(cntl);
    Socket* socket = accessor.sending_socket();
    Span* span = accessor.span();
    if (span != nullptr) {
        span->set_start_send_us(base::cpuwide_time_us());
    }
    bool written = false;
    if (cntl->IsCloseConnection()) {
        if (socket != nullptr) {
            socket->SetFailed();
        }
    } else {
        HttpHeader& req = cntl->http_request();
        HttpHeader& res = cntl->http_response();
        res.set_version(req.major_version(), req.minor_version());
        if (res.content_type().empty()) {
            res.set_content_type(req.content_type());
        }
        bool is_grpc = false;
        const HttpContentType content_type = ParseContentType(res.content_type(), &is_grpc);
        const bool is_http2 = req.major_version() == 2;
        is_grpc = is_grpc && is_http2;
        // A progressive body replaces the response message, which is never sent: it is not
        // serialised either (a required field left unset must not fail the call).
        if (_res != nullptr && cntl->response_attachment().empty() && HasFields(_res.get()) &&
            !cntl->Failed() && !cntl->has_progressive_writer()) {
            SerializeResponseMessage(cntl, _res.get(), content_type, is_http2);
        }
        const bool close_after = !is_http2 && DecideClose(req, &res);
        if (is_grpc) {
            // gRPC errors travel in the trailers.
            res.set_status_code(HTTP_STATUS_OK);
        }
        bool grpc_compressed = false;
        const bool is_progressive = !cntl->Failed() && cntl->has_progressive_writer();
        if (cntl->Failed()) {
            cntl->response_attachment().clear();
            if (is_grpc) {
                AddGrpcPrefix(&cntl->response_attachment(), false);
            } else {
                if (res.status_code() == HTTP_STATUS_OK) {
                    res.set_status_code(ErrorCode2StatusCode(cntl->ErrorCode()));
                }
                res.SetHeader("x-zl-error-code", std::to_string(cntl->ErrorCode()));
                res.RemoveHeader("content-encoding");
                res.set_content_type("text/plain");
                cntl->response_attachment().append(cntl->ErrorText());
            }
        } else if (is_progressive) {
            if (!is_http2 && !req.before_http_1_1() &&
                !cntl->is_disable_progressive_writer_chunked_after_http_1_1()) {
                res.SetHeader("Transfer-Encoding", "chunked");
            }
            if (!cntl->response_attachment().empty()) {
                LOG(ERROR) << "response_attachment(size=" << cntl->response_attachment().size()
                           << ") will be ignored when CreateProgressiveAttachment() was called";
            }
        } else {
            grpc_compressed = CompressResponseBody(cntl, req, is_http2, is_grpc);
        }
        if (span != nullptr) {
            span->set_http_status_code(res.status_code());
        }
        // Counted before the write, so whoever reads the answer sees the count.
        CountNonServiceFailure(cntl);
        int rc = -1;
        int error = EINVAL;
        if (socket != nullptr && !is_http2) {
            base::IOBuf out;
            SerializeHttpResponse(&out, &res,
                                  is_progressive ? nullptr : &cntl->response_attachment());
            if (FLAGS_http_verbose) {
                PrintMessage(out, false, !is_progressive && !cntl->response_attachment().empty());
            }
            if (span != nullptr) {
                span->set_response_size(static_cast<int>(out.size()));
            }
            Socket::WriteOptions wopt;
            wopt.ignore_eovercrowded = true;
            rc = socket->Write(&out, &wopt);
            error = errno;
        } else if (socket != nullptr) {
            if (is_grpc && !cntl->Failed()) {
                AddGrpcPrefix(&cntl->response_attachment(), grpc_compressed);
            }
            rc = WriteH2Response(cntl, socket, _h2_stream_id, is_grpc);
            error = errno;
        }
        if (span != nullptr) {
            span->set_sent_us(base::cpuwide_time_us());
        }
        if (rc == 0) {
            written = true;
            if (_method_status != nullptr) {
                _method_status->OnResponded(!cntl->Failed(),
                                            base::cpuwide_time_us() - _received_us);
            }
            if (close_after && FLAGS_http_server_auto_close_connection) {
                socket->SetFailed(EEOF, "http connection close");
            }
            RemoveServerConcurrency(cntl);
        } else {
            if (error != EPIPE && socket != nullptr) {
                LOG(WARNING) << "Fail to write into " << *socket << ": " << berror(error);
            }
            cntl->SetFailed(error, "Fail to write into %s",
                            socket != nullptr ? socket->description().c_str() : "no socket");
        }
    }
    if (!written) {
        CountNonServiceFailure(cntl);
        RemoveServerConcurrency(cntl);
        RecordMethodFailure(_method_status, _received_us);
    }
    _res.reset();
    _req.reset();
    LogErrorTextAndDelete()(cntl);
}

const Server::MethodProperty* FindMethodPropertyByURI(const std::string& uri_path,
                                                      const Server* server,
                                                      std::string* unresolved_path) {
    const Server::MethodProperty* mp =
        FindMethodPropertyByURIImpl(uri_path, server, unresolved_path);
    if (mp != nullptr) {
        return mp->http_url != nullptr ? nullptr : mp;
    }
    const RestfulMap* global_map = server->global_restful_map();
    if (global_map != nullptr) {
        return global_map->FindMethodProperty(uri_path, unresolved_path);
    }
    return nullptr;
}

bool VerifyHttpRequest(const InputMessageBase* msg) {
    const HttpContext* ctx = static_cast<const HttpContext*>(msg);
    Socket* socket = ctx->socket();
    const Server* server = static_cast<const Server*>(msg->arg());
    const Server::MethodProperty* mp =
        FindMethodPropertyByURI(ctx->header().uri().path(), server, nullptr);
    if (mp != nullptr && mp->is_builtin_service && !IsBadMethodService(mp)) {
        return VerifyBuiltInServiceAccess(ctx->header(), socket);
    }
    return VerifyHttpCredential(ctx->header(), socket->remote_side(), server->options().auth,
                                socket->mutable_auth_context());
}

namespace {

// Takes a complete (or stage-2) context out of the socket's slot.
void ReleaseFromSlot(HttpContext* ctx, Socket* socket) {
    Destroyable* released = socket->release_parsing_context();
    LOG_IF(FATAL, released != static_cast<Destroyable*>(static_cast<InputMessageBase*>(ctx)))
        << "Check failed: http_imsg == socket->release_parsing_context()";
}

}  // namespace

ParseResult ParseHttpMessage(base::IOBuf* source, Socket* socket, bool read_eof,
                             const void* /*arg*/) {
    HttpContext* ctx = static_cast<HttpContext*>(
        static_cast<InputMessageBase*>(socket->parsing_context()));
    ssize_t rc = 0;
    if (ctx == nullptr) {
        if (read_eof || source->empty()) {
            return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
        }
        ctx = new (std::nothrow) HttpContext(socket->is_read_progressive());
        if (ctx == nullptr) {
            LOG(FATAL) << "Fail to new HttpContext";
            return MakeParseError(PARSE_ERROR_NO_RESOURCE);
        }
        socket->reset_parsing_context(static_cast<InputMessageBase*>(ctx));
    }
    rc = read_eof ? ctx->ParseFromArray(nullptr, 0) : ctx->ParseFromIOBuf(*source);
    if (ctx->is_stage2()) {
        if (rc < 0) {
            return MakeParseError(PARSE_ERROR_ABSOLUTELY_WRONG,
                                  http_errno_description(HTTP_PARSER_ERRNO(&ctx->parser())));
        }
        source->pop_front(rc);
        if (ctx->Completed()) {
            ReleaseFromSlot(ctx, socket);
            ctx->RemoveOneRefForStage2();
            socket->OnProgressiveReadCompleted();
            return ParseResult(static_cast<InputMessageBase*>(nullptr));
        }
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    if (rc < 0) {
        const http_parser& p = ctx->parser();
        if (socket->CreatedByConnect()) {
            return is_failed_after_http_version(&p)
                       ? MakeParseError(PARSE_ERROR_ABSOLUTELY_WRONG, "invalid http response")
                       : MakeParseError(PARSE_ERROR_TRY_OTHERS);
        }
        if (!is_failed_after_queries(&p)) {
            return MakeParseError(PARSE_ERROR_TRY_OTHERS);
        }
        const int released = socket->ReleaseAdditionalReference();
        if (released == 0) {
            HttpHeader h;
            h.set_status_code(HTTP_STATUS_BAD_REQUEST);
            base::IOBuf out;
            SerializeHttpResponse(&out, &h, nullptr);
            Socket::WriteOptions wopt;
            wopt.ignore_eovercrowded = true;
            socket->Write(&out, &wopt);
        } else if (released > 0) {
            LOG(ERROR) << "Impossible: Recycled!";
        }
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    source->pop_front(rc);
    if (ctx->Completed()) {
        ReleaseFromSlot(ctx, socket);
        if (socket->is_read_progressive()) {
            socket->OnProgressiveReadCompleted();
        }
        return ParseResult(static_cast<InputMessageBase*>(ctx));
    }
    if (socket->is_read_progressive() && ctx->stage() > HTTP_ON_HEADER_VALUE) {
        ctx->AddOneRefForStage2();
        return ParseResult(static_cast<InputMessageBase*>(ctx));
    }
    if (rc > 0 && FLAGS_http_respond_100_continue && ctx->stage() == HTTP_ON_HEADERS_COMPLETE) {
        const std::string* expect = ctx->header().GetHeader("expect");
        if (expect != nullptr && *expect == "100-continue") {
            base::IOBuf out;
            out.append(kContinueResponse, sizeof(kContinueResponse) - 1);
            socket->Write(&out);
        }
    }
    return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
}

namespace {

void ReadLogId(Controller* cntl, const HttpHeader& h) {
    const std::string& name = get_common_strings()->get_log_id();
    const std::string* value = h.GetHeader(name);
    if (value == nullptr) {
        return;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long log_id =
        strtoull(value->c_str(), &end, get_http_common_strings_log_id_scale());
    if (*end != '\0' || errno == ERANGE) {
        LOG(ERROR) << "Invalid " << name << "=" << *value << " in http request";
        return;
    }
    cntl->set_log_id(log_id);
}

// The caller's propagated tags, base64 protobuf in x-zl-propagated-tags; a value that is not
// base64 is ignored.
void ReadPropagatedTags(Controller* cntl, const HttpHeader& h) {
    const std::string* value = h.GetHeader("x-zl-propagated-tags");
    std::string bytes;
    if (value == nullptr || !base::Base64Decode(*value, &bytes)) {
        return;
    }
    boost::intrusive_ptr<Context> context = Context::CreateContext();
    if (context == nullptr) {
        return;
    }
    if (!context->mutable_propagated_tags()->ParseFromString(bytes)) {
        LOG(WARNING) << "context ParseFromString fail for str=" << bytes;
        return;
    }
    cntl->set_context(context.get());
}

// Makes the call's propagated context the parent of the calls the method makes.
void UseContextAsParent(Controller* cntl) {
    const boost::intrusive_ptr<const Context> context = cntl->context();
    if (context != nullptr) {
        context->AsParent();
    }
}

// Undoes the content encoding of an HTTP/1.x body; false (controller failed) on error.
bool DecodeBodyEncoding(Controller* cntl, const std::string* encoding, base::IOBuf* body) {
    if (encoding == nullptr) {
        return true;
    }
    switch (DecompressHttpBody(*encoding, body)) {
    case BODY_DECOMPRESSED:
        return true;
    case BODY_ENCODING_UNSUPPORTED:
        cntl->SetFailed(EREQUEST, "Unsupported encoding: %s", encoding->c_str());
        return false;
    default:
        cntl->SetFailed(EREQUEST, "Fail to uncompress request body");
        return false;
    }
}

void DecodeRequestBody(Controller* cntl, const Server::MethodProperty* mp, const HttpHeader& h,
                       base::IOBuf* body, google::protobuf::Message* req) {
    if (body->empty()) {
        if (!req->IsInitialized()) {
            cntl->SetFailed(EREQUEST,
                            "%s needs to be created from a non-empty json, it has required fields.",
                            req->GetDescriptor()->full_name().c_str());
        }
        return;
    }
    bool is_grpc = false;
    const HttpContentType content_type = ParseContentType(h.content_type(), &is_grpc);
    if (h.major_version() < 2 && !DecodeBodyEncoding(cntl, h.GetHeader("content-encoding"), body)) {
        return;
    }
    if (h.major_version() == 2 && is_grpc) {
        std::string grpc_encoding;
        if (!ReadGrpcRequestBody(cntl, h, body, &grpc_encoding) ||
            (!grpc_encoding.empty() && !DecodeBodyEncoding(cntl, &grpc_encoding, body))) {
            return;
        }
    }
    if (content_type == HTTP_CONTENT_PROTO) {
        base::IOBufAsZeroCopyInputStream stream(*body);
        if (!req->ParseFromZeroCopyStream(&stream)) {
            cntl->SetFailed(EREQUEST, "Fail to parse http body as %s",
                            req->GetDescriptor()->full_name().c_str());
        }
        return;
    }
    Json2PbOptions options;
    options.base64_to_bytes = mp->params.pb_bytes_to_base64;
    options.array_to_single_repeated = mp->params.pb_single_repeated_to_array;
    cntl->set_pb_bytes_to_base64(mp->params.pb_bytes_to_base64);
    cntl->set_flag(Controller::FLAGS_PB_SINGLE_REPEATED_TO_ARRAY,
                   mp->params.pb_single_repeated_to_array);
    base::IOBufAsZeroCopyInputStream stream(*body);
    std::string error;
    if (!JsonToProtoMessage(&stream, req, options, &error)) {
        cntl->SetFailed(EREQUEST, "Fail to parse http body as %s, %s",
                        req->GetDescriptor()->full_name().c_str(), error.c_str());
    }
}

// The first path component, after any leading slashes.
std::string FirstPathComponent(const std::string& path) {
    const size_t begin = path.find_first_not_of('/');
    if (begin == std::string::npos) {
        return std::string();
    }
    const size_t end = path.find('/', begin);
    return path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// A sample of the request for the dump files; credentials are replaced by a marker, because
// dumps are files that people copy around.
void SubmitRequestDump(const HttpHeader& h, const base::IOBuf& body, int64_t start_parse_us) {
    SampledRequest* sample = new SampledRequest;
    sample->set_protocol_type(h.major_version() == 2 ? PROTOCOL_H2 : PROTOCOL_HTTP);
    sample->set_timestamp_us(start_parse_us);
    const HttpHeader::HeaderMap flat = h.SerializeHeader();
    for (HttpHeader::HeaderIterator it = flat.begin(); it != flat.end(); ++it) {
        HttpHeaderMap* entry = sample->add_http_header();
        entry->set_key(it->first);
        entry->set_value(IsCredentialHttpHeader(it->first) ? RedactedHttpHeaderValue()
                                                           : it->second);
    }
    sample->request = body;
    sample->submit(start_parse_us);
}

struct CallMethodArgs {
    google::protobuf::Service* service;
    const google::protobuf::MethodDescriptor* method;
    Controller* cntl;
    const google::protobuf::Message* req;
    google::protobuf::Message* res;
    google::protobuf::Closure* done;
};

void CallMethodInPool(void* void_args) {
    std::unique_ptr<CallMethodArgs> args(static_cast<CallMethodArgs*>(void_args));
    args->service->CallMethod(args->method, args->cntl, args->req, args->res, args->done);
}

}  // namespace

// A server span when the request carries a trace id or a traceable field, or the sampling picks
// it; null otherwise.
Span* CreateServerSpanIfTraced(const HttpContext& ctx, Controller* cntl,
                               int64_t start_parse_us) {
    const HttpHeader& h = cntl->http_request();
    Tracer* tracer = GetTracer();
    const std::string* trace_id_text = h.GetHeader("x-zl-trace-id");
    bool traced = trace_id_text != nullptr;
    if (!traced && tracer != nullptr && tracer->is_request_meta_ext_field_traceable != nullptr) {
        for (auto it = h.HeaderBegin(); it != h.HeaderEnd(); ++it) {
            if (tracer->is_request_meta_ext_field_traceable(it->first, it->second)) {
                traced = true;
                break;
            }
        }
    }
    if (!traced && !IsSpanSampled()) {
        return nullptr;
    }
    auto id_of = [&h](const char* name) -> uint64_t {
        const std::string* text = h.GetHeader(name);
        return text != nullptr ? strtoull(text->c_str(), nullptr, 10) : 0;
    };
    Span* span = Span::CreateServerSpan(h.uri().path(), id_of("x-zl-trace-id"),
                                        id_of("x-zl-span-id"), id_of("x-zl-parent-span-id"),
                                        ctx.base_real_us());
    if (span == nullptr) {
        return nullptr;
    }
    if (cntl->has_log_id()) {
        span->set_log_id(cntl->log_id());
    }
    span->set_remote_side(cntl->remote_side());
    span->set_received_us(ctx.received_us());
    span->set_start_parse_us(start_parse_us);
    span->set_protocol(h.major_version() == 2 ? PROTOCOL_H2 : PROTOCOL_HTTP);
    span->set_request_size(static_cast<int>(ctx.parsed_length()));
    if (tracer != nullptr) {
        if (tracer->on_server_span_created != nullptr) {
            tracer->on_server_span_created(nullptr, span);
        }
        if (tracer->process_request_meta_ext_field != nullptr) {
            for (auto it = h.HeaderBegin(); it != h.HeaderEnd(); ++it) {
                tracer->process_request_meta_ext_field(it->first, it->second, span);
            }
        }
    }
    return span;
}

// The user's method begins: the span, if any, is timed and, while the method runs in this
// zthread, is its current span, so that calls the method makes hang from it. The span may be gone
// once the method returns (its answer sent), so the guard only compares the pointer.
class ServerSpanCallback {
public:
    explicit ServerSpanCallback(Controller* cntl) : _span(ControllerPrivateAccessor(cntl).span()) {
        if (_span != nullptr) {
            _span->set_start_callback_us(base::cpuwide_time_us());
            _span->AsParent();
        }
    }
    ~ServerSpanCallback() {
        if (_span != nullptr) {
            Span::ClearParent(_span);
        }
    }

private:
    Span* const _span;
};

void ProcessHttpRequest(InputMessageBase* msg) {
    const int64_t start_parse_us = base::cpuwide_time_us();
    HttpContext* ctx = static_cast<HttpContext*>(msg);
    // The message is destroyed on every exit unless handed on below.
    std::unique_ptr<InputMessageBase, void (*)(InputMessageBase*)> msg_guard(
        msg, [](InputMessageBase* m) { m->Destroy(); });
    SocketUniquePtr socket(msg->ReleaseSocket());
    const Server* server = static_cast<const Server*>(msg->arg());

    Controller* cntl = new (std::nothrow) Controller;
    if (cntl == nullptr) {
        LOG(FATAL) << "Fail to new Controller";
        ServerPrivateAccessor(server).nerror() << 1;
        return;
    }
    // Members are destroyed in reverse order: the sender writes after the counter has counted
    // and after the message is gone, which matches the order the answer needs.
    HttpResponseSender sender(cntl);
    sender.set_received_us(msg->received_us());
    if (ctx->header().major_version() == 2) {
        sender.set_h2_stream_id(static_cast<H2StreamContext*>(ctx)->stream_id());
    }
    ScopedNonServiceError non_service_error(server);

    HttpHeader& req_header = cntl->http_request();
    req_header.Swap(ctx->header());
    const base::EndPoint client_address = GetClientAddress(req_header, socket->remote_side());
    const ServerOptions& options = server->options();
    const bool security_mode =
        (options.internal_port >= 0 || !options.has_builtin_services) &&
        socket->user() == static_cast<SocketUser*>(server->acceptor());
    cntl->set_security_mode(security_mode);

    ControllerPrivateAccessor accessor(cntl);
    accessor.set_server(server);
    accessor.set_peer_id(socket->id());
    accessor.set_remote_side(client_address);
    accessor.set_local_side(socket->local_side());
    cntl->set_auth_context(socket->auth_context());
    accessor.set_request_protocol(PROTOCOL_HTTP);
    accessor.set_begin_time_us(msg->received_us());
    accessor.set_sending_socket(socket.release());
    Socket* sock = accessor.sending_socket();

    ReadLogId(cntl, req_header);
    ReadPropagatedTags(cntl, req_header);
    accessor.set_span(CreateServerSpanIfTraced(*ctx, cntl, start_parse_us));
    ServerPrivateAccessor server_accessor(server);
    if (server->thread_local_options().thread_local_data_factory != nullptr) {
        zthread_assign_data(const_cast<Server::ThreadLocalOptions*>(
            server_accessor.thread_local_options()));
    }
    if (!server->IsRunning()) {
        cntl->SetFailed(ELOGOFF, "Server is stopping");
        return;
    }

    if (options.http_master_service != nullptr) {
        google::protobuf::Service* svc = options.http_master_service;
        const google::protobuf::MethodDescriptor* md =
            svc->GetDescriptor()->FindMethodByName("default_method");
        if (md == nullptr) {
            cntl->SetFailed(ENOMETHOD, "No default_method in http_master_service");
            return;
        }
        if (FLAGS_http_master_service_enable_concurrency_limiter &&
            !server_accessor.AddConcurrency(cntl)) {
            cntl->SetFailed(ELIMIT, "Reached server's max_concurrency=%d",
                            static_cast<int>(server_accessor.MaxConcurrency()));
            return;
        }
        accessor.set_method(md);
        cntl->request_attachment().swap(ctx->body());
        // Only the master service's failed requests count as errors of the server: a request
        // it answers well is not one that reached nothing.
        non_service_error.release();
        sender.set_count_failure_as_nonservice(true);
        google::protobuf::Closure* done = new HttpResponseSenderAsDone(&sender);
        msg_guard.reset();
        ServerSpanCallback span_callback(cntl);
        UseContextAsParent(cntl);
        svc->CallMethod(md, cntl, nullptr, nullptr, done);
        return;
    }

    const Server::MethodProperty* mp = FindMethodPropertyByURI(
        req_header.uri().path(), server, &req_header.mutable_unresolved_path());
    if (mp == nullptr) {
        const std::string& path = req_header.uri().path();
        cntl->SetFailed(ENOMETHOD, "Fail to find method on `%s'",
                        (security_mode ? WebEscape(path) : path).c_str());
        return;
    }
    if (IsBadMethodService(mp)) {
        BadMethodRequest breq;
        BadMethodResponse bres;
        breq.set_service_name(FirstPathComponent(req_header.uri().path()));
        mp->service->CallMethod(mp->method, cntl, &breq, &bres, nullptr);
        return;
    }

    if (IsRpcDumpSampled()) {
        SubmitRequestDump(req_header, ctx->body(), start_parse_us);
    }
    non_service_error.release();
    if (mp->status != nullptr) {
        sender.set_method_status(mp->status);
        if (!mp->status->OnRequested()) {
            cntl->SetFailed(ELIMIT, "Reached %s's max_concurrency=%d",
                            mp->method->full_name().c_str(), mp->status->max_concurrency());
            return;
        }
    }
    if (!mp->is_builtin_service && !mp->params.is_tabbed) {
        if (sock->is_overcrowded()) {
            cntl->SetFailed(EOVERCROWDED, "Connection to %s is overcrowded",
                            base::endpoint2str(sock->remote_side()).c_str());
            return;
        }
        if (!server_accessor.AddConcurrency(cntl)) {
            cntl->SetFailed(ELIMIT, "Reached server's max_concurrency=%d",
                            static_cast<int>(server_accessor.MaxConcurrency()));
            return;
        }
        if (FLAGS_usercode_in_pthread && TooManyUserCode()) {
            cntl->SetFailed(ELIMIT, "Too many user code to run when -usercode_in_pthread is on");
            return;
        }
    } else if (security_mode) {
        cntl->SetFailed(EPERM,
                        "Not allowed to access builtin services, try "
                        "ServerOptions.internal_port=%d instead if you're inside Zelno's network",
                        options.internal_port);
        return;
    }

    accessor.set_method(mp->method);
    if (accessor.span() != nullptr) {
        accessor.span()->ResetServerSpanName(mp->method->full_name());
    }
    google::protobuf::Service* svc = mp->service;
    google::protobuf::Message* req = svc->GetRequestPrototype(mp->method).New();
    google::protobuf::Message* res = svc->GetResponsePrototype(mp->method).New();
    sender.own_request(req);
    sender.own_response(res);
    if (mp->params.allow_http_body_to_pb && HasFields(req)) {
        DecodeRequestBody(cntl, mp, cntl->http_request(), &ctx->body(), req);
        if (cntl->Failed()) {
            return;
        }
    } else {
        cntl->request_attachment().swap(ctx->body());
    }

    google::protobuf::Closure* done = new HttpResponseSenderAsDone(&sender);
    msg_guard.reset();
    ServerSpanCallback span_callback(cntl);
    UseContextAsParent(cntl);
    if (!FLAGS_usercode_in_pthread) {
        svc->CallMethod(mp->method, cntl, req, res, done);
        return;
    }
    CallMethodArgs* args = new CallMethodArgs{svc, mp->method, cntl, req, res, done};
    if (BeginRunningUserCode()) {
        CallMethodInPool(args);
        EndRunningUserCodeInPlace();
    } else {
        EndRunningUserCodeInPool(CallMethodInPool, args);
    }
}

BodyDecompressResult DecompressHttpBody(const std::string& encoding, base::IOBuf* body) {
    base::IOBuf plain;
    bool ok = false;
    if (encoding == "gzip") {
        ok = GzipDecompress(*body, &plain);
    } else if (encoding == "snappy") {
        ok = SnappyDecompress(*body, &plain);
    } else {
        return BODY_ENCODING_UNSUPPORTED;
    }
    if (!ok) {
        return BODY_DECOMPRESS_FAILED;
    }
    body->swap(plain);
    return BODY_DECOMPRESSED;
}

const ProtocolProperty* HttpProtocolProperty() {
    static const ProtocolProperty property = [] {
        ProtocolProperty created;
        created.get_route_context_factory = GetHttpRouteContextFactory;
        return created;
    }();
    return &property;
}

Protocol HttpProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseHttpMessage;
    protocol.serialize_request = SerializeHttpRequest;
    protocol.pack_request = PackHttpRequest;
    protocol.process_request = ProcessHttpRequest;
    protocol.process_response = ProcessHttpResponse;
    protocol.verify = VerifyHttpRequest;
    protocol.parse_server_address = ParseHttpServerAddress;
    protocol.get_method_name = GetHttpMethodName;
    protocol.supported_connection_type = CONNECTION_TYPE_POOLED_AND_SHORT;
    protocol.name = "http";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
