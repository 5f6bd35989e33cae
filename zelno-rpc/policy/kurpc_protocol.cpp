#include "zelno-rpc/policy/kurpc_protocol.h"

#include <functional>
#include <string>

#include "base/iobuf_zero_copy_stream.h"
#include "base/logging.h"
#include "velpack2pb/velpack/field_type.h"
#include "velpack2pb/velpack/parser.h"
#include "velpack2pb/velpack/serializer.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/zhead_protocol.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// Signed and unsigned integers of 8 to 64 bits, and bool.
bool IsInteger(velpack::FieldType type) {
    const uint32_t code = static_cast<uint32_t>(type);
    return (code & 0x0F) != 0 && (code >> 4) <= 3;
}

const char* TypeName(const velpack::UnparsedValue& value) {
    return velpack::type2str(value.type());
}

bool HasName(const char* name) { return name != nullptr && name[0] != '\0'; }

// Writes one envelope into *out; false when the writer failed.
bool WriteEnvelope(base::IOBuf* out, const std::function<void(velpack::Serializer&)>& fill) {
    base::IOBufAsZeroCopyOutputStream zero_copy(out);
    velpack::OutputStream stream(&zero_copy);
    velpack::Serializer serializer(&stream);
    fill(serializer);
    return serializer.good();
}

// Opens content[0] of an envelope (an unnamed object whose field "content" is an array of
// objects). The reader works on the body in place; the body must not change while it lives.
class EnvelopeReader {
public:
    enum Fault { NONE, NOT_OBJECT, NO_CONTENT, CONTENT_NOT_ARRAY, NO_ITEM };

    explicit EnvelopeReader(const base::IOBuf& body) : _zero_copy(body), _stream(&_zero_copy) {}

    Fault Open() {
        const size_t size = velpack::unbox(&_stream);
        if (size == 0) {
            return NOT_OBJECT;
        }
        _outer.init(&_stream, size);
        while (_outer && _outer->name != "content") {
            ++_outer;
        }
        if (!_outer) {
            return NO_CONTENT;
        }
        if (_outer->value.type() != velpack::FIELD_ARRAY) {
            return CONTENT_NOT_ARRAY;
        }
        // Iteration follows the bytes; the count the array states reserves nothing.
        _content.init(_outer->value.stream(), _outer->value.size());
        if (!_content || _content->type() != velpack::FIELD_OBJECT) {
            return NO_ITEM;
        }
        _item.init(_content->stream(), _content->size());
        return NONE;
    }

    const velpack::UnparsedValue& content_value() const { return _outer->value; }
    velpack::ObjectIterator& item() { return _item; }
    // Offset in the body of the value the stream stands at.
    size_t position() const { return _stream.popped_bytes(); }
    bool good() const { return _stream.good(); }

private:
    base::IOBufAsZeroCopyInputStream _zero_copy;
    velpack::InputStream _stream;
    velpack::ObjectIterator _outer;
    velpack::ArrayIterator _content;
    velpack::ObjectIterator _item;
};

// The bytes of one value inside a body.
struct Region {
    bool is_found = false;
    size_t offset = 0;
    size_t size = 0;
};

// Keeps only the region's bytes in body; false when the body ends before the region does.
bool TrimToRegion(base::IOBuf* body, const Region& region, size_t* remaining) {
    body->pop_front(region.offset);
    *remaining = body->size();
    if (body->size() < region.size) {
        return false;
    }
    body->pop_back(body->size() - region.size);
    return true;
}

}  // namespace

void SerializeKurpcRequest(base::IOBuf* buf, Controller* cntl,
                           const google::protobuf::Message* request,
                           velpack::SerializationFormat format) {
    if (request == nullptr) {
        cntl->SetFailed(EREQUEST, "request is NULL");
        return;
    }
    if (cntl->request_compress_type() != COMPRESS_TYPE_NONE) {
        cntl->SetFailed(EREQUEST, "kurpc protocol doesn't support compression");
        return;
    }
    const google::protobuf::MethodDescriptor* method = cntl->method();
    if (method == nullptr) {
        cntl->SetFailed(ENOMETHOD, "method is NULL");
        return;
    }
    const std::string& type_name = request->GetDescriptor()->full_name();
    const velpack::MessageHandler handler = velpack::find_message_handler(type_name);
    if (handler.serialize_body == nullptr) {
        cntl->SetFailed(EREQUEST, "Fail to find serializer of %s", type_name.c_str());
        return;
    }
    const char* request_name = cntl->idl_names().request_name;
    const int64_t id = static_cast<int64_t>(cntl->call_id().value);
    const bool is_pooled = cntl->connection_type() == CONNECTION_TYPE_POOLED;
    const bool is_good = WriteEnvelope(buf, [&](velpack::Serializer& out) {
        out.begin_object();
        out.begin_object("header");
        out.add_bool("connection", is_pooled);
        out.end_object();
        out.begin_velpack_array("content", velpack::FIELD_OBJECT);
        out.begin_object();
        out.add_string("service_name", method->service()->name());
        out.add_int64("id", id);
        out.add_string("method", method->name());
        out.begin_object("params");
        if (HasName(request_name)) {
            out.begin_object(request_name);
            handler.serialize_body(*request, out, format);
            out.end_object();
        } else {
            handler.serialize_body(*request, out, format);
        }
        out.end_object();
        out.end_object();
        out.end_array();
        out.end_object();
    });
    if (!is_good) {
        cntl->SetFailed(EREQUEST, "Fail to serialize %s", type_name.c_str());
    }
}

void SerializeKurpcDunpackRequest(base::IOBuf* buf, Controller* cntl,
                                  const google::protobuf::Message* request) {
    SerializeKurpcRequest(buf, cntl, request, velpack::FORMAT_DUNPACK);
}

void SerializeKurpcVelpack2Request(base::IOBuf* buf, Controller* cntl,
                                   const google::protobuf::Message* request) {
    SerializeKurpcRequest(buf, cntl, request, velpack::FORMAT_VELPACK_V2);
}

void PackKurpcRequest(base::IOBuf* packet, SocketMessage**, uint64_t correlation_id,
                      const google::protobuf::MethodDescriptor*, Controller* cntl,
                      const base::IOBuf& request, const Authenticator*) {
    if (cntl->connection_type() == CONNECTION_TYPE_SINGLE) {
        cntl->SetFailed(EINVAL, "kurpc protocol can't work with CONNECTION_TYPE_SINGLE");
        return;
    }
    SaveZheadCorrelationId(cntl, correlation_id);
    AppendZheadFrame(packet, KURPC_ZHEAD_VERSION, ZheadLogId(cntl), 0, request);
}

void ParseResponse(Controller* cntl, base::IOBuf& body, google::protobuf::Message* response) {
    if (response == nullptr) {
        return;
    }
    const std::string& type_name = response->GetDescriptor()->full_name();
    const velpack::MessageHandler handler = velpack::find_message_handler(type_name);
    if (handler.parse_body == nullptr) {
        cntl->SetFailed(ERESPONSE, "Fail to find parser of %s", type_name.c_str());
        return;
    }
    const char* response_name = cntl->idl_names().response_name;
    Region region;
    {
        EnvelopeReader reader(body);
        switch (reader.Open()) {
        case EnvelopeReader::NONE:
            break;
        case EnvelopeReader::NOT_OBJECT:
            cntl->SetFailed(ERESPONSE, "Response is not a dunpack/velpack2 object");
            return;
        case EnvelopeReader::NO_CONTENT:
            cntl->SetFailed(ERESPONSE, "Fail to find response.content");
            return;
        case EnvelopeReader::CONTENT_NOT_ARRAY:
            cntl->SetFailed(ERESPONSE, "Expect response.content to be array, actually %s",
                            TypeName(reader.content_value()));
            return;
        case EnvelopeReader::NO_ITEM:
            cntl->SetFailed("Fail to parse response.content as array");
            return;
        }
        for (velpack::ObjectIterator& it = reader.item(); it; ++it) {
            const velpack::UnparsedValue& value = it->value;
            if (it->name == "error") {
                if (value.type() != velpack::FIELD_OBJECT) {
                    cntl->SetFailed(ERESPONSE,
                                    "Expect response.content[0].error to be object, actually %s",
                                    TypeName(value));
                    return;
                }
                bool has_code = false;
                int32_t code = 0;
                std::string message;
                for (velpack::ObjectIterator error(value); error; ++error) {
                    const velpack::UnparsedValue& field = error->value;
                    if (error->name == "code") {
                        if (!IsInteger(field.type())) {
                            cntl->SetFailed(
                                ERESPONSE,
                                "Expect response.content[0].error.code to be integer, actually %s",
                                TypeName(field));
                            return;
                        }
                        code = field.as_int32("code");
                        if (code == 0) {
                            cntl->SetFailed(ERESPONSE, "response.content[0].error.code is 0");
                            return;
                        }
                        has_code = true;
                    } else if (error->name == "message") {
                        if (field.type() != velpack::FIELD_STRING) {
                            cntl->SetFailed(ERESPONSE,
                                            "Expect response.content[0].error.message to be "
                                            "string, actually %s",
                                            TypeName(field));
                            return;
                        }
                        field.as_string(&message, "message");
                    }
                }
                if (has_code && !message.empty()) {
                    cntl->SetFailed(code, "%s", message.c_str());
                } else if (has_code) {
                    cntl->SetFailed(ERESPONSE, "Fail to find response.content[0].error.message");
                } else {
                    cntl->SetFailed(ERESPONSE, "Fail to find response.content[0].error.code");
                }
                return;
            }
            if (it->name == "result") {
                if (!IsInteger(value.type())) {
                    cntl->SetFailed(ERESPONSE,
                                    "Expect response.content[0].result to be integer, actually %s",
                                    TypeName(value));
                    return;
                }
                cntl->set_idl_result(value.as_int64("result"));
            } else if (it->name == "result_params") {
                if (value.type() != velpack::FIELD_OBJECT) {
                    cntl->SetFailed(
                        ERESPONSE,
                        "Expect response.content[0].result_params to be object, actually %s",
                        TypeName(value));
                    return;
                }
                if (!HasName(response_name)) {
                    region = {true, reader.position(), value.size()};
                    continue;
                }
                for (velpack::ObjectIterator params(value); params; ++params) {
                    if (!region.is_found && params->name == response_name) {
                        region = {true, reader.position(), params->value.size()};
                    }
                }
                if (!region.is_found) {
                    cntl->SetFailed(ERESPONSE, "Fail to find response.content[0].result_params.%s",
                                    response_name);
                    return;
                }
            }
        }
        if (!reader.good()) {
            cntl->SetFailed(ERESPONSE, "Fail to parse response.content[0]");
            return;
        }
    }
    if (!region.is_found) {
        cntl->SetFailed(ERESPONSE, "Fail to find response.content[0].result_params");
        return;
    }
    size_t remaining = 0;
    if (!TrimToRegion(&body, region, &remaining)) {
        cntl->SetFailed(ERESPONSE, "response_size=%lu is shorter than specified=%lu",
                        static_cast<unsigned long>(remaining),
                        static_cast<unsigned long>(region.size));
        return;
    }
    base::IOBufAsZeroCopyInputStream input(body);
    if (!handler.parse_body(response, &input, region.size)) {
        cntl->SetFailed(ERESPONSE, "Fail to parse %s from response.content[0].result_params.%s",
                        type_name.c_str(),
                        HasName(response_name) ? response_name : "result_params");
    }
}

void AppendError(const ZheadMeta& meta, Controller* cntl, base::IOBuf& body) {
    const int32_t code = cntl->ErrorCode();
    const std::string text = cntl->ErrorText();
    WriteEnvelope(&body, [&](velpack::Serializer& out) {
        out.begin_object();
        out.begin_velpack_array("content", velpack::FIELD_OBJECT);
        out.begin_object();
        out.add_int64("id", meta.correlation_id());
        out.begin_object("error");
        out.add_int32("code", code);
        out.add_string("message", text);
        out.end_object();
        out.end_object();
        out.end_array();
        out.end_object();
    });
}

namespace {

void FillKurpcResponse(Controller* cntl, MostCommonMessage* message) {
    ParseResponse(cntl, message->payload, cntl->response());
}

}  // namespace

void ProcessKurpcResponse(InputMessageBase* msg) { EndCallOfConnection(msg, FillKurpcResponse); }

Protocol KurpcDunpackProtocol() {
    return ZheadFramedClientProtocol(SerializeKurpcDunpackRequest, PackKurpcRequest,
                                     ProcessKurpcResponse, "kurpc_dunpack");
}

Protocol KurpcVelpack2Protocol() {
    return ZheadFramedClientProtocol(SerializeKurpcVelpack2Request, PackKurpcRequest,
                                     ProcessKurpcResponse, "kurpc_velpack2");
}

}  // namespace policy

void KurpcAdaptor::ParseZheadMeta(const Server&, const ZheadMessage& request, Controller* cntl,
                                  ZheadMeta* out_meta) const {
    std::string service_name;
    std::string method;
    policy::Region params;
    {
        policy::EnvelopeReader reader(request.body);
        switch (reader.Open()) {
        case policy::EnvelopeReader::NONE:
            break;
        case policy::EnvelopeReader::NOT_OBJECT:
            cntl->SetFailed(EREQUEST, "Request is not a dunpack/velpack2 object");
            return;
        case policy::EnvelopeReader::NO_CONTENT:
            cntl->SetFailed(EREQUEST, "Fail to find request.content");
            return;
        case policy::EnvelopeReader::CONTENT_NOT_ARRAY:
            cntl->SetFailed(EREQUEST, "Expect request.content to be array, actually %s",
                            policy::TypeName(reader.content_value()));
            return;
        case policy::EnvelopeReader::NO_ITEM:
            cntl->SetFailed(EREQUEST, "Fail to parse request.content as array");
            return;
        }
        for (velpack::ObjectIterator& it = reader.item(); it; ++it) {
            const velpack::UnparsedValue& value = it->value;
            if (it->name == "service_name" || it->name == "method") {
                if (value.type() != velpack::FIELD_STRING) {
                    cntl->SetFailed(EREQUEST,
                                    "Expect request.content[0].%s to be string, actually %s",
                                    it->name.as_string().c_str(), policy::TypeName(value));
                    return;
                }
                value.as_string(it->name == "method" ? &method : &service_name, "name");
            } else if (it->name == "id") {
                if (!policy::IsInteger(value.type())) {
                    cntl->SetFailed(ERESPONSE,
                                    "request.content[0].id must be integer, actually %s",
                                    policy::TypeName(value));
                    return;
                }
                out_meta->set_correlation_id(value.as_int64("id"));
            } else if (it->name == "params") {
                if (value.type() != velpack::FIELD_OBJECT) {
                    cntl->SetFailed(EREQUEST,
                                    "Expect request.content[0].params to be object, actually %s",
                                    policy::TypeName(value));
                    return;
                }
                const policy::Region whole = {true, reader.position(), value.size()};
                policy::Region first;
                int field_count = 0;
                for (velpack::ObjectIterator fields(value); fields; ++fields) {
                    if (field_count++ == 0) {
                        first = {true, reader.position(), fields->value.size()};
                    }
                }
                if (field_count == 0) {
                    cntl->SetFailed(EREQUEST, "Nothing in request.content[0].params");
                    return;
                }
                params = field_count == 1 ? first : whole;
            }
        }
        if (!reader.good()) {
            cntl->SetFailed(EREQUEST, "Fail to parse request.content[0]");
            return;
        }
    }
    if (service_name.empty()) {
        cntl->SetFailed(EREQUEST, "Fail to find request.content[0].service_name");
        return;
    }
    if (method.empty()) {
        cntl->SetFailed(EREQUEST, "Fail to find request.content[0].method");
        return;
    }
    if (!params.is_found) {
        cntl->SetFailed(EREQUEST, "Fail to find request.content[0].params");
        return;
    }
    // The request belongs to the call's closure and nothing but the request parser reads it after
    // this: it is cut down to the message's bytes in place.
    base::IOBuf* body = &const_cast<ZheadMessage&>(request).body;
    size_t remaining = 0;
    if (!policy::TrimToRegion(body, params, &remaining)) {
        cntl->SetFailed(EREQUEST, "request_size=%lu is shorter thanspecified=%lu",
                        static_cast<unsigned long>(remaining),
                        static_cast<unsigned long>(params.size));
        return;
    }
    out_meta->set_full_method_name(service_name + '.' + method);
}

void KurpcAdaptor::ParseRequestFromIOBuf(const ZheadMeta&, const ZheadMessage& raw_req,
                                         Controller* cntl,
                                         google::protobuf::Message* pb_req) const {
    const std::string& type_name = pb_req->GetDescriptor()->full_name();
    const velpack::MessageHandler handler = velpack::find_message_handler(type_name);
    if (handler.parse_body == nullptr) {
        cntl->SetFailed(EREQUEST, "Fail to find parser of %s", type_name.c_str());
        return;
    }
    base::IOBufAsZeroCopyInputStream input(raw_req.body);
    if (!handler.parse_body(pb_req, &input, raw_req.body.size())) {
        cntl->SetFailed(EREQUEST, "Fail to parse %s", type_name.c_str());
    }
}

void KurpcAdaptor::SerializeResponseToIOBuf(const ZheadMeta& meta, Controller* cntl,
                                            const google::protobuf::Message* pb_res,
                                            ZheadMessage* raw_res) const {
    if (cntl->response_compress_type() != COMPRESS_TYPE_NONE) {
        LOG(WARNING) << "kurpc protocol doesn't support compression";
    }
    if (pb_res == nullptr || cntl->Failed()) {
        if (!cntl->Failed()) {
            cntl->SetFailed(ERESPONSE, "response was not created yet");
        }
        policy::AppendError(meta, cntl, raw_res->body);
        return;
    }
    const std::string& type_name = pb_res->GetDescriptor()->full_name();
    const velpack::MessageHandler handler = velpack::find_message_handler(type_name);
    if (handler.serialize_body == nullptr) {
        cntl->SetFailed(ERESPONSE, "Fail to find serializer of %s", type_name.c_str());
        policy::AppendError(meta, cntl, raw_res->body);
        return;
    }
    const char* response_name = cntl->idl_names().response_name;
    const int64_t result = cntl->idl_result();
    const velpack::SerializationFormat format = _format;
    const bool is_good = policy::WriteEnvelope(&raw_res->body, [&](velpack::Serializer& out) {
        out.begin_object();
        out.begin_velpack_array("content", velpack::FIELD_OBJECT);
        out.begin_object();
        out.add_int64("id", meta.correlation_id());
        if (result != IDL_VOID_RESULT) {
            out.add_int64("result", result);
        }
        out.begin_object("result_params");
        if (policy::HasName(response_name)) {
            out.begin_object(response_name);
            handler.serialize_body(*pb_res, out, format);
            out.end_object();
        } else {
            handler.serialize_body(*pb_res, out, format);
        }
        out.end_object();
        out.end_object();
        out.end_array();
        out.end_object();
    });
    if (!is_good) {
        cntl->SetFailed(ERESPONSE, "Fail to serialize %s", type_name.c_str());
        raw_res->body.clear();
        policy::AppendError(meta, cntl, raw_res->body);
    }
}

}  // namespace rpc
}  // namespace zelno
