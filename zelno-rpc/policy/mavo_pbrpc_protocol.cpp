#include "zelno-rpc/policy/mavo_pbrpc_protocol.h"

#include <endian.h>
#include <string.h>

#include <memory>
#include <new>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/logging.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/served_pb_call.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/rpc_dump.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/server_span.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/tracer.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

const char MAVO_MAGIC[4] = {'M', 'A', 'V', 'O'};

struct MessageDestroyer {
    void operator()(MostCommonMessage* message) const { message->Destroy(); }
};
typedef std::unique_ptr<MostCommonMessage, MessageDestroyer> MessageGuard;

// The answer of one served mavo request.
class MavoServedCall : public ServedPbCall {
protected:
    void PackResponse(base::IOBuf* frame) override {
        if (!cntl->response_attachment().empty()) {
            LOG(WARNING) << "mavo-pbrpc does not support attachment, your response_attachment "
                            "will not be sent";
            cntl->response_attachment().clear();
        }
        base::IOBuf body;
        if (response != nullptr && !cntl->Failed()) {
            SerializeResponseBody(&body);
        }
        MavoRpcMeta meta;
        meta.set_type(MavoRpcMeta::RESPONSE);
        meta.set_error_code(cntl->ErrorCode());
        meta.set_failed(cntl->ErrorCode() != 0);
        if (!cntl->ErrorText().empty()) {
            meta.set_reason(cntl->ErrorText());
        }
        meta.set_sequence_id(static_cast<uint64_t>(correlation_id));
        meta.set_compress_type(CompressType2Mavo(cntl->response_compress_type()));
        SerializeMavoHeaderAndMeta(frame, meta, static_cast<int>(body.size()));
        frame->append(body);
    }
};

Span* CreateMavoServerSpan(const MostCommonMessage& message, const Controller& cntl,
                           int64_t start_parse_us) {
    if (!IsSpanSampled()) {
        return nullptr;
    }
    ServerSpanFields fields;
    fields.protocol = PROTOCOL_MAVO_PBRPC;
    fields.request_size =
        static_cast<int>(message.meta.size() + message.payload.size() + MAVO_HEADER_SIZE);
    fields.start_parse_us = start_parse_us;
    fields.announce = false;
    return CreateServerSpanOfRequest(fields, message, cntl);
}

void WriteLittleEndian32(char* out, uint32_t value) {
    const uint32_t little_endian = htole32(value);
    memcpy(out, &little_endian, sizeof(little_endian));
}

void WriteLittleEndian64(char* out, uint64_t value) {
    const uint64_t little_endian = htole64(value);
    memcpy(out, &little_endian, sizeof(little_endian));
}

}  // namespace

ParseResult ParseMavoMessage(base::IOBuf* source, Socket* socket, bool /*read_eof*/,
                             const void* /*arg*/) {
    char header[MAVO_HEADER_SIZE];
    const size_t n = source->copy_to(header, sizeof(header));
    if (n < sizeof(MAVO_MAGIC)) {
        return MakeParseError(memcmp(header, MAVO_MAGIC, n) == 0 ? PARSE_ERROR_NOT_ENOUGH_DATA
                                                                 : PARSE_ERROR_TRY_OTHERS);
    }
    if (memcmp(header, MAVO_MAGIC, sizeof(MAVO_MAGIC)) != 0) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    if (n < MAVO_HEADER_SIZE) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    uint32_t meta_size;
    uint64_t data_size;
    uint64_t message_size;
    memcpy(&meta_size, header + 4, sizeof(meta_size));
    memcpy(&data_size, header + 8, sizeof(data_size));
    memcpy(&message_size, header + 16, sizeof(message_size));
    meta_size = le32toh(meta_size);
    data_size = le64toh(data_size);
    message_size = le64toh(message_size);
    // Sizes near 2^64 could wrap the sum: they are checked apart first.
    if (data_size > message_size || meta_size != message_size - data_size) {
        LOG(ERROR) << "msg_size=" << message_size << " != meta_size=" << meta_size
                   << " + body_size=" << data_size;
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    if (data_size > FLAGS_max_body_size) {
        LOG(ERROR) << "body_size=" << data_size << " from "
                   << (socket != nullptr ? base::endpoint2str(socket->remote_side()).c_str()
                                         : "unknown")
                   << " is too large";
        return MakeParseError(PARSE_ERROR_TOO_BIG_DATA);
    }
    if (source->size() < MAVO_HEADER_SIZE + message_size) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    MostCommonMessage* message = MostCommonMessage::Get();
    if (message == nullptr) {
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    source->pop_front(MAVO_HEADER_SIZE);
    source->cutn(&message->meta, meta_size);
    source->cutn(&message->payload, data_size);
    return ParseResult(message);
}

void SerializeMavoHeaderAndMeta(base::IOBuf* out, const MavoRpcMeta& meta, int payload_size) {
    const int32_t meta_size = static_cast<int32_t>(meta.ByteSizeLong());
    char header[MAVO_HEADER_SIZE];
    memcpy(header, MAVO_MAGIC, sizeof(MAVO_MAGIC));
    WriteLittleEndian32(header + 4, static_cast<uint32_t>(meta_size));
    WriteLittleEndian64(header + 8, static_cast<uint64_t>(static_cast<int64_t>(payload_size)));
    WriteLittleEndian64(header + 16,
                        static_cast<uint64_t>(static_cast<int64_t>(meta_size + payload_size)));
    AppendHeaderAndMeta(out, header, sizeof(header), meta);
}

CompressType Mavo2CompressType(MavoCompressType type) {
    switch (type) {
    case MAVO_COMPRESS_TYPE_NONE:
        return COMPRESS_TYPE_NONE;
    case MAVO_COMPRESS_TYPE_GZIP:
        return COMPRESS_TYPE_GZIP;
    case MAVO_COMPRESS_TYPE_ZLIB:
        return COMPRESS_TYPE_ZLIB;
    case MAVO_COMPRESS_TYPE_SNAPPY:
        return COMPRESS_TYPE_SNAPPY;
    default:
        LOG(ERROR) << "Unknown MavoCompressType=" << static_cast<int>(type);
        return COMPRESS_TYPE_NONE;
    }
}

MavoCompressType CompressType2Mavo(CompressType type) {
    switch (type) {
    case COMPRESS_TYPE_NONE:
        return MAVO_COMPRESS_TYPE_NONE;
    case COMPRESS_TYPE_SNAPPY:
        return MAVO_COMPRESS_TYPE_SNAPPY;
    case COMPRESS_TYPE_GZIP:
        return MAVO_COMPRESS_TYPE_GZIP;
    case COMPRESS_TYPE_ZLIB:
        return MAVO_COMPRESS_TYPE_ZLIB;
    case COMPRESS_TYPE_LZ4:
        LOG(ERROR) << "mavo-pbrpc does not support LZ4";
        return MAVO_COMPRESS_TYPE_NONE;
    default:
        LOG(ERROR) << "Unknown MavoCompressType=" << static_cast<int>(type);
        return MAVO_COMPRESS_TYPE_NONE;
    }
}

void PackMavoRequest(base::IOBuf* req_buf, SocketMessage** /*user_message*/,
                     uint64_t correlation_id, const google::protobuf::MethodDescriptor* method,
                     Controller* cntl, const base::IOBuf& req_body,
                     const Authenticator* /*auth*/) {
    if (!cntl->request_attachment().empty()) {
        LOG(WARNING) << "mavo-pbrpc does not support attachment, your request_attachment will "
                        "not be sent";
    }
    MavoRpcMeta meta;
    meta.set_type(MavoRpcMeta::REQUEST);
    meta.set_sequence_id(correlation_id);
    if (method == nullptr) {
        cntl->SetFailed(ENOMETHOD, "method is NULL");
        return;
    }
    meta.set_method(method->full_name());
    meta.set_compress_type(CompressType2Mavo(cntl->request_compress_type()));
    SerializeMavoHeaderAndMeta(req_buf, meta, static_cast<int>(req_body.size()));
    req_buf->append(req_body);
}

void ProcessMavoResponse(InputMessageBase* message_base) {
    MessageGuard message(static_cast<MostCommonMessage*>(message_base));
    MavoRpcMeta meta;
    if (!ParsePbFromIOBuf(&meta, message->meta)) {
        LOG(WARNING) << "Fail to parse response meta";
        return;
    }
    const zthread_id_t cid = {meta.sequence_id()};
    Controller* cntl = LockCallOfResponse(cid);
    if (cntl == nullptr) {
        return;
    }
    const int saved_error = cntl->ErrorCode();
    if (meta.error_code() != 0) {
        cntl->SetFailed(meta.error_code(), "%s", meta.reason().c_str());
    } else if (cntl->response() != nullptr) {
        const CompressType compress_type = Mavo2CompressType(meta.compress_type());
        if (ParseFromCompressedData(message->payload, cntl->response(), compress_type)) {
            cntl->set_response_compress_type(compress_type);
        } else {
            cntl->SetFailed(ERESPONSE,
                            "Fail to parse response message, CompressType=%d, response_size=%lu",
                            static_cast<int>(compress_type),
                            static_cast<unsigned long>(message->payload.size()));
        }
    }
    message.reset();
    ControllerPrivateAccessor(cntl).OnVersionedRPCReturned({cid, true}, false, saved_error, true);
}

void ProcessMavoRequest(InputMessageBase* message_base) {
    const int64_t start_parse_us = base::cpuwide_time_us();
    MessageGuard message(static_cast<MostCommonMessage*>(message_base));
    SocketUniquePtr socket(message->ReleaseSocket());
    const Server* server = static_cast<const Server*>(message->arg());
    ScopedNonServiceError non_service_error(server);
    MavoRpcMeta meta;
    if (!ParsePbFromIOBuf(&meta, message->meta)) {
        LOG(WARNING) << "Fail to parse MavoRpcMeta from " << socket->description();
        socket->SetFailed(EREQUEST, "Fail to parse MavoRpcMeta from %s",
                          socket->description().c_str());
        return;
    }
    const CompressType compress_type = Mavo2CompressType(meta.compress_type());
    if (IsRpcDumpSampled()) {
        SampledRequest* sample = new SampledRequest;
        sample->set_method_name(meta.method());
        sample->set_compress_type(compress_type);
        sample->set_protocol_type(PROTOCOL_MAVO_PBRPC);
        sample->request = message->payload;
        sample->submit(start_parse_us);
    }
    std::unique_ptr<MavoServedCall> call(new (std::nothrow) MavoServedCall);
    Controller* cntl = new (std::nothrow) Controller;
    if (call == nullptr || cntl == nullptr) {
        delete cntl;
        LOG(WARNING) << "Fail to new Controller";
        return;
    }
    call->server = server;
    call->cntl.reset(cntl);
    call->correlation_id = static_cast<int64_t>(meta.sequence_id());
    cntl->set_request_compress_type(compress_type);
    FillServedController(cntl, server, socket.get(), PROTOCOL_MAVO_PBRPC);
    call->span = CreateMavoServerSpan(*message, *cntl, start_parse_us);
    Socket* sock = socket.get();
    ControllerPrivateAccessor(cntl).set_sending_socket(socket.release());

    const Server::MethodProperty* mp = nullptr;
    do {
        if (!AdmitServedRequest(server, sock, cntl, true)) {
            break;
        }
        mp = server->FindMethodPropertyByFullName(meta.method());
        if (mp == nullptr) {
            cntl->SetFailed(ENOMETHOD, "Fail to find method=%s", meta.method().c_str());
            break;
        }
        if (!EnterServedMethod(mp, call.get(), &non_service_error)) {
            break;
        }
        call->request.reset(mp->service->GetRequestPrototype(mp->method).New());
        if (!ParseFromCompressedData(message->payload, call->request.get(), compress_type)) {
            cntl->SetFailed(EREQUEST, "Fail to parse request message, CompressType=%d, size=%d",
                            static_cast<int>(compress_type),
                            static_cast<int>(message->payload.size()));
            break;
        }
        call->response.reset(mp->service->GetResponsePrototype(mp->method).New());
    } while (false);
    const int64_t received_us = message->received_us();
    message.reset();
    DispatchServedCall(mp, call.release(), received_us);
}

bool VerifyMavoRequest(const InputMessageBase* message_base) {
    const Server* server = static_cast<const Server*>(message_base->arg());
    if (server->options().auth != nullptr) {
        LOG(WARNING) << "mavo-pbrpc does not support authentication";
        return false;
    }
    return true;
}

Protocol MavoPbrpcProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseMavoMessage;
    protocol.serialize_request = SerializeRequestDefault;
    protocol.pack_request = PackMavoRequest;
    protocol.process_request = ProcessMavoRequest;
    protocol.process_response = ProcessMavoResponse;
    protocol.verify = VerifyMavoRequest;
    protocol.supported_connection_type = CONNECTION_TYPE_ALL;
    protocol.name = "mavo_pbrpc";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
