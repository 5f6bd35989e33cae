#include "zelno-rpc/policy/jtp_protocol.h"

#include <memory>

#include <google/protobuf/io/gzip_stream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/endpoint.h"
#include "base/logging.h"
#include "proto/zelno/rpc/jtp_header.pb.h"
#include "velpack2pb/velpack/reflection_handler.h"
#include "velpack2pb/velpack/velpack2pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/gzip_compress.h"
#include "zelno-rpc/policy/snappy_compress.h"
#include "zelno-rpc/policy/zhead_protocol.h"
#include "zelno-rpc/server.h"
#include "zthread/log_every_second.h"
#include "zvar/variable.h"

namespace zelno {
namespace rpc {
namespace policy {

const char* const JTP_REQ_FIELD = "jtp_request_header";
const char* const JTP_RES_FIELD = "jtp_response_header";

namespace {

// The velpack converters of the headers (and of every message of their schema file).
const velpack::FileHandlersRegisterer s_jtp_header_converters(
    JtpRequestHeader::descriptor()->file());

const uint32_t kJtpCompressNone = 0;
const uint32_t kJtpCompressZlib = 1;
const uint32_t kJtpCompressSnappy = 2;

// The header field `field_name` of `type`, or null with *error set.
const google::protobuf::FieldDescriptor* FindHeaderField(
    const google::protobuf::Descriptor* type, const char* field_name,
    const google::protobuf::Descriptor* header_type, std::string* error) {
    const google::protobuf::FieldDescriptor* field = type->FindFieldByName(field_name);
    char text[512];
    if (field == nullptr) {
        snprintf(text, sizeof(text), "No field `%s' in %s", field_name,
                 type->full_name().c_str());
    } else if (field->message_type() != header_type) {
        snprintf(text, sizeof(text), "type of %s.%s is not %s", type->full_name().c_str(),
                 field_name, header_type->name().c_str());
    } else if (!field->is_optional()) {
        snprintf(text, sizeof(text), "%s.%s is not optional", type->full_name().c_str(),
                 field_name);
    } else {
        return field;
    }
    error->assign(text);
    return nullptr;
}

// The header field of a message that must carry one, checked against the field first seen for
// this role: an adaptor is tied to the types it served first.
const google::protobuf::FieldDescriptor* CachedHeaderField(
    std::atomic<const google::protobuf::FieldDescriptor*>* cache,
    const google::protobuf::Descriptor* type, const char* field_name,
    const google::protobuf::Descriptor* header_type, std::string* error) {
    const google::protobuf::FieldDescriptor* cached = cache->load(std::memory_order_acquire);
    if (cached == nullptr) {
        const google::protobuf::FieldDescriptor* field =
            FindHeaderField(type, field_name, header_type, error);
        if (field == nullptr) {
            return nullptr;
        }
        if (cache->compare_exchange_strong(cached, field, std::memory_order_acq_rel)) {
            return field;
        }
    }
    if (cached->containing_type() != type) {
        static std::atomic<bool> logged(false);
        if (!logged.exchange(true)) {
            LOG(ERROR) << "JtpAdaptor is not allowed to be shared by different servers: "
                       << cached->containing_type()->full_name() << " vs " << type->full_name();
        }
        error->assign("JtpAdaptor is not allowed to be shared by different servers");
        return nullptr;
    }
    return cached;
}

// The header taken out of message (left without one); owned by the caller.
std::unique_ptr<google::protobuf::Message> TakeHeader(google::protobuf::Message* message,
                                                      const google::protobuf::FieldDescriptor* f,
                                                      const google::protobuf::Message& prototype) {
    const google::protobuf::Reflection* reflection = message->GetReflection();
    std::unique_ptr<google::protobuf::Message> header;
    if (reflection->HasField(*message, f)) {
        header.reset(reflection->ReleaseMessage(message, f));
    } else {
        header.reset(prototype.New());
    }
    return header;
}

bool ZlibCompressBuffer(const base::IOBuf& in, base::IOBuf* out) {
    google::protobuf::io::GzipOutputStream::Options options;
    options.format = google::protobuf::io::GzipOutputStream::ZLIB;
    return GzipCompress(in, out, &options);
}

// Appends body compressed by the jtp number (0, 1 or 2) to out.
bool AppendCompressed(uint32_t jtp_compress, const base::IOBuf& body, base::IOBuf* out) {
    switch (jtp_compress) {
    case kJtpCompressZlib:
        return ZlibCompressBuffer(body, out);
    case kJtpCompressSnappy:
        return SnappyCompress(body, out);
    default:
        out->append(body);
        return true;
    }
}

// Replaces *body by its decompressed bytes per the jtp number and records the compress type the
// peer used; false with *error set for a number that is not known or bytes that do not inflate.
bool Decompress(uint32_t jtp_compress, const std::string& type_name, Controller* cntl,
                bool is_response, base::IOBuf* body, std::string* error) {
    if (jtp_compress == kJtpCompressNone) {
        return true;
    }
    base::IOBuf plain;
    const char* name = nullptr;
    CompressType type = COMPRESS_TYPE_NONE;
    bool ok = false;
    if (jtp_compress == kJtpCompressZlib) {
        name = "ZLIB";
        type = COMPRESS_TYPE_ZLIB;
        ok = ZlibDecompress(*body, &plain);
    } else if (jtp_compress == kJtpCompressSnappy) {
        name = "SNAPPY";
        type = COMPRESS_TYPE_SNAPPY;
        ok = SnappyDecompress(*body, &plain);
    } else {
        *error = "Unknown JtpCompressType=" + std::to_string(jtp_compress);
        return false;
    }
    if (is_response) {
        cntl->set_response_compress_type(type);
    } else {
        cntl->set_request_compress_type(type);
    }
    if (!ok) {
        *error = "Fail to decompress " + type_name + " with " + name;
        return false;
    }
    body->swap(plain);
    return true;
}

const velpack::MessageHandler& RequestHeaderConverter() {
    static const velpack::MessageHandler handler =
        velpack::find_message_handler(JtpRequestHeader::descriptor()->full_name());
    return handler;
}

const velpack::MessageHandler& ResponseHeaderConverter() {
    static const velpack::MessageHandler handler =
        velpack::find_message_handler(JtpResponseHeader::descriptor()->full_name());
    return handler;
}

void FillJtpResponse(Controller* cntl, MostCommonMessage* message) {
    base::IOBuf* body = &message->payload;
    google::protobuf::Message* response = cntl->response();
    if (response == nullptr) {
        return;
    }
    const std::string& type_name = response->GetDescriptor()->full_name();
    std::string error;
    const google::protobuf::FieldDescriptor* field = FindHeaderField(
        response->GetDescriptor(), JTP_RES_FIELD, JtpResponseHeader::descriptor(), &error);
    if (field == nullptr) {
        cntl->SetFailed(ERESPONSE, "%s", error.c_str());
        return;
    }
    JtpResponseHeader* header = static_cast<JtpResponseHeader*>(
        response->GetReflection()->MutableMessage(response, field));
    const size_t header_size = ResponseHeaderConverter().parse_from_iobuf_prefix(header, *body);
    if (header_size == 0) {
        cntl->SetFailed(ERESPONSE, "Fail to parse %s", field->full_name().c_str());
        return;
    }
    if (header->status() != 0) {
        cntl->SetFailed(EJTP, "%s.status=%u (%s)", type_name.c_str(), header->status(),
                        JtpStatusStr(header->status()));
    }
    body->pop_front(header_size);
    if (body->empty()) {
        return;
    }
    if (!Decompress(header->compress_type(), type_name, cntl, true, body, &error)) {
        cntl->SetFailed(ERESPONSE, "%s", error.c_str());
        return;
    }
    const velpack::MessageHandler handler = velpack::find_message_handler(type_name);
    if (handler.parse == nullptr) {
        LOG(ERROR) << "The velpack parse function of " << type_name << " is NULL";
    }
    if (!handler.parse_from_iobuf(response, *body)) {
        cntl->SetFailed(ERESPONSE, "Fail to parse %s", type_name.c_str());
    }
}

// Fails a served call whose request cannot be read; the connection is closed when the answer would
// go out, and the peer is named once a second.
void FailUnreadableRequest(Controller* cntl, const char* format, const std::string& argument) {
    cntl->SetFailed(EREQUEST, format, argument.c_str());
    ZTHREAD_LOG_EVERY_SECOND(WARNING) << "Close connection to " << cntl->remote_side() << ": "
                                      << cntl->ErrorText();
}

std::string BuildDefaultJtpRoute() {
    std::string route;
    BuildJtpRoute(&route, zvar::read_command_name(), base::my_ip_cstr(), nullptr, 0);
    return route;
}

// Made before main, as the route of every answer may need it.
const std::string& s_default_jtp_route = DefaultJtpRoute();

void AppendJsonString(rapidjson::Writer<rapidjson::StringBuffer>* writer,
                      base::StringPiece text) {
    writer->String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

const char* JtpStatusStr(uint32_t status) {
    const int number = static_cast<int>(status);
    if (status > 0x7fffffffu || !JtpStatus_IsValid(number)) {
        return "Unknown JTP Status";
    }
    return JtpStatus_Name(static_cast<JtpStatus>(number)).c_str();
}

uint32_t CompressType2Jtp(CompressType type) {
    switch (type) {
    case COMPRESS_TYPE_NONE:
        return kJtpCompressNone;
    case COMPRESS_TYPE_SNAPPY:
        return kJtpCompressSnappy;
    case COMPRESS_TYPE_ZLIB:
        return kJtpCompressZlib;
    case COMPRESS_TYPE_GZIP:
        LOG(ERROR) << "JTP does not support GZIP compression";
        return kJtpCompressNone;
    case COMPRESS_TYPE_LZ4:
        LOG(ERROR) << "JTP does not support LZ4 compression";
        return kJtpCompressNone;
    default:
        LOG(ERROR) << "Unknown CompressType=" << static_cast<int>(type);
        return kJtpCompressNone;
    }
}

void BuildJtpRoute(std::string* route, base::StringPiece module_name, base::StringPiece ip,
                   const base::StringPiece* json_list, size_t n) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("MOD");
    AppendJsonString(&writer, module_name);
    writer.Key("IP");
    AppendJsonString(&writer, ip);
    writer.EndObject();
    route->assign("[");
    route->append(buffer.GetString(), buffer.GetSize());
    for (size_t i = 0; i < n; ++i) {
        route->push_back(',');
        route->append(json_list[i].data(), json_list[i].size());
    }
    route->push_back(']');
}

const std::string& DefaultJtpRoute() {
    static const std::string* const route = new std::string(BuildDefaultJtpRoute());
    return *route;
}

void SerializeJtpRequest(base::IOBuf* buf, Controller* cntl,
                         const google::protobuf::Message* request_in) {
    if (request_in == nullptr) {
        cntl->SetFailed(EREQUEST, "request is NULL");
        return;
    }
    std::string error;
    const google::protobuf::Descriptor* type = request_in->GetDescriptor();
    const google::protobuf::FieldDescriptor* field =
        FindHeaderField(type, JTP_REQ_FIELD, JtpRequestHeader::descriptor(), &error);
    if (field == nullptr) {
        cntl->SetFailed(EREQUEST, "%s", error.c_str());
        return;
    }
    // The header is written apart from the message: take it out for the writing and give it
    // back, so that the caller's request keeps it.
    google::protobuf::Message* request = const_cast<google::protobuf::Message*>(request_in);
    std::unique_ptr<google::protobuf::Message> header_holder =
        TakeHeader(request, field, JtpRequestHeader::default_instance());
    JtpRequestHeader* header = static_cast<JtpRequestHeader*>(header_holder.get());
    const uint32_t jtp_compress = CompressType2Jtp(cntl->request_compress_type());
    base::IOBuf message;
    do {
        const velpack::MessageHandler handler = velpack::find_message_handler(type->full_name());
        if (handler.serialize == nullptr) {
            LOG(ERROR) << "The velpack serialize function of " << type->full_name()
                       << " is NULL";
        }
        if (!handler.serialize_to_iobuf(*request, &message, velpack::FORMAT_DUNPACK)) {
            cntl->SetFailed(EREQUEST, "Fail to serialize %s", type->full_name().c_str());
            break;
        }
        header->set_compress_type(jtp_compress);
        header->set_user_pack_size(static_cast<uint32_t>(message.size()));
        if (!RequestHeaderConverter().serialize_to_iobuf(*header, buf, velpack::FORMAT_DUNPACK)) {
            cntl->SetFailed(EREQUEST, "Fail to serialize %s", field->full_name().c_str());
            break;
        }
        if (!AppendCompressed(jtp_compress, message, buf)) {
            if (jtp_compress == kJtpCompressZlib) {
                cntl->SetFailed(EREQUEST, "Fail to compress %s with ZLIB",
                                type->full_name().c_str());
            } else {
                cntl->SetFailed(EREQUEST, "Fail to compress %s with SNAPPY",
                                type->full_name().c_str());
            }
        }
    } while (false);
    request->GetReflection()->SetAllocatedMessage(request, header_holder.release(), field);
}

void PackJtpRequest(base::IOBuf* packet, SocketMessage**, uint64_t correlation_id,
                    const google::protobuf::MethodDescriptor*, Controller* cntl,
                    const base::IOBuf& request, const Authenticator*) {
    if (cntl->connection_type() == CONNECTION_TYPE_SINGLE) {
        cntl->SetFailed(EINVAL, "JTP can't work with CONNECTION_TYPE_SINGLE");
        return;
    }
    SaveZheadCorrelationId(cntl, correlation_id);
    AppendZheadFrame(packet, 0, 0, 0, request);
}

void ProcessJtpResponse(InputMessageBase* msg) { EndCallOfConnection(msg, FillJtpResponse); }

Protocol JtpProtocol() {
    return ZheadFramedClientProtocol(SerializeJtpRequest, PackJtpRequest, ProcessJtpResponse,
                                     "jtp");
}

}  // namespace policy

JtpAdaptor::JtpAdaptor() : _req_header_field(nullptr), _res_header_field(nullptr) {}

void JtpAdaptor::ParseZheadMeta(const Server& server, const ZheadMessage&, Controller* cntl,
                                ZheadMeta* out_meta) const {
    SetFirstMethodOrFail(server, cntl, out_meta);
}

void JtpAdaptor::ParseRequestFromIOBuf(const ZheadMeta&, const ZheadMessage& raw_req,
                                       Controller* cntl,
                                       google::protobuf::Message* pb_req) const {
    const google::protobuf::Descriptor* type = pb_req->GetDescriptor();
    std::string error;
    const google::protobuf::FieldDescriptor* field = policy::CachedHeaderField(
        &_req_header_field, type, policy::JTP_REQ_FIELD, JtpRequestHeader::descriptor(), &error);
    if (field == nullptr) {
        cntl->SetFailed(EREQUEST, "%s", error.c_str());
        return;
    }
    JtpRequestHeader* header = static_cast<JtpRequestHeader*>(
        pb_req->GetReflection()->MutableMessage(pb_req, field));
    base::IOBuf body = raw_req.body;
    const size_t header_size =
        policy::RequestHeaderConverter().parse_from_iobuf_prefix(header, body);
    if (header_size == 0) {
        policy::FailUnreadableRequest(cntl, "Fail to parse %s", field->full_name());
        return;
    }
    body.pop_front(header_size);
    if (!policy::Decompress(header->compress_type(), type->full_name(), cntl, false, &body,
                            &error)) {
        policy::FailUnreadableRequest(cntl, "%s", error);
        return;
    }
    const velpack::MessageHandler handler = velpack::find_message_handler(type->full_name());
    if (handler.parse == nullptr) {
        cntl->SetFailed(EREQUEST, "Fail to find parser of %s", type->full_name().c_str());
        return;
    }
    if (!handler.parse_from_iobuf(pb_req, body)) {
        policy::FailUnreadableRequest(cntl, "Fail to parse %s", type->full_name());
    }
}

void JtpAdaptor::SerializeResponseToIOBuf(const ZheadMeta&, Controller* cntl,
                                          const google::protobuf::Message* pb_res_in,
                                          ZheadMessage* raw_res) const {
    if (cntl->Failed()) {
        cntl->CloseConnection("Close connection due to previous error");
        return;
    }
    if (pb_res_in == nullptr) {
        cntl->CloseConnection("response is NULL");
        return;
    }
    const google::protobuf::Descriptor* type = pb_res_in->GetDescriptor();
    std::string error;
    const google::protobuf::FieldDescriptor* field = policy::CachedHeaderField(
        &_res_header_field, type, policy::JTP_RES_FIELD, JtpResponseHeader::descriptor(), &error);
    if (field == nullptr) {
        cntl->CloseConnection("%s", error.c_str());
        return;
    }
    // The response is ours until the answer is written; its header is written apart.
    google::protobuf::Message* pb_res = const_cast<google::protobuf::Message*>(pb_res_in);
    std::unique_ptr<google::protobuf::Message> header_holder =
        policy::TakeHeader(pb_res, field, JtpResponseHeader::default_instance());
    JtpResponseHeader* header = static_cast<JtpResponseHeader*>(header_holder.get());
    const velpack::MessageHandler handler = velpack::find_message_handler(type->full_name());
    if (handler.serialize == nullptr) {
        cntl->CloseConnection("Fail to find serializer of %s", type->full_name().c_str());
        return;
    }
    base::IOBuf message;
    if (!handler.serialize_to_iobuf(*pb_res, &message, velpack::FORMAT_DUNPACK)) {
        cntl->CloseConnection("Fail to serialize %s", type->full_name().c_str());
        return;
    }
    if (!header->has_status()) {
        header->set_status(0);
    } else if (header->status() != 0) {
        cntl->SetFailed("non-zero status");
    }
    if (!header->has_route()) {
        header->set_route(policy::DefaultJtpRoute());
    }
    const uint32_t jtp_compress = policy::CompressType2Jtp(cntl->response_compress_type());
    header->set_user_pack_size(static_cast<uint32_t>(message.size()));
    header->set_compress_type(jtp_compress);
    if (!policy::ResponseHeaderConverter().serialize_to_iobuf(*header, &raw_res->body,
                                                              velpack::FORMAT_DUNPACK)) {
        raw_res->body.clear();
        cntl->CloseConnection("Fail to serialize %s", field->full_name().c_str());
        return;
    }
    if (!policy::AppendCompressed(jtp_compress, message, &raw_res->body)) {
        raw_res->body.clear();
        if (jtp_compress == policy::kJtpCompressZlib) {
            cntl->CloseConnection("Fail to compress %s with ZLIB", type->full_name().c_str());
        } else {
            cntl->CloseConnection("Fail to compress with Snappy");
        }
    }
}

}  // namespace rpc
}  // namespace zelno
