#include "zelno-rpc/policy/vendi_protocol.h"

#include "base/logging.h"
#include "zelno-rpc/compress.h"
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

// Bit 0 of the head's version; the other bits mean nothing.
const uint16_t kVendiCompressFlag = 1;

CompressType VendiCompressType(uint16_t version) {
    return (version & kVendiCompressFlag) != 0 ? COMPRESS_TYPE_SNAPPY : COMPRESS_TYPE_NONE;
}

void FillVendiResponse(Controller* cntl, MostCommonMessage* message) {
    google::protobuf::Message* response = cntl->response();
    if (response == nullptr) {
        return;
    }
    const CompressType compress_type = VendiCompressType(ZheadHeadOf(*message).version);
    if (!ParseFromCompressedData(message->payload, response, compress_type)) {
        cntl->SetFailed(ERESPONSE, "Fail to parse response message");
        return;
    }
    cntl->set_response_compress_type(compress_type);
}

}  // namespace

void SerializeVendiRequest(base::IOBuf* buf, Controller* cntl,
                           const google::protobuf::Message* request) {
    const CompressType compress_type = cntl->request_compress_type();
    if (compress_type != COMPRESS_TYPE_NONE && compress_type != COMPRESS_TYPE_SNAPPY) {
        cntl->SetFailed(EREQUEST, "vendi_pbrpc protocol doesn't support compress_type=%d",
                        static_cast<int>(compress_type));
        return;
    }
    SerializeRequestDefault(buf, cntl, request);
}

void PackVendiRequest(base::IOBuf* packet, SocketMessage**, uint64_t correlation_id,
                      const google::protobuf::MethodDescriptor* method, Controller* cntl,
                      const base::IOBuf& request, const Authenticator*) {
    if (cntl->connection_type() == CONNECTION_TYPE_SINGLE) {
        cntl->SetFailed(EINVAL, "vendi_pbrpc can't work with CONNECTION_TYPE_SINGLE");
        return;
    }
    // A replayed dump has no method to index: nothing could name the method to the server.
    if (method == nullptr) {
        cntl->SetFailed(ENOMETHOD, "method is NULL");
        return;
    }
    SaveZheadCorrelationId(cntl, correlation_id);
    const uint16_t version =
        cntl->request_compress_type() == COMPRESS_TYPE_SNAPPY ? kVendiCompressFlag : 0;
    AppendZheadFrame(packet, version, ZheadLogId(cntl), static_cast<uint32_t>(method->index()),
                     request);
}

void ProcessVendiResponse(InputMessageBase* msg) { EndCallOfConnection(msg, FillVendiResponse); }

Protocol VendiProtocol() {
    return ZheadFramedClientProtocol(SerializeVendiRequest, PackVendiRequest, ProcessVendiResponse,
                                     "vendi_pbrpc");
}

}  // namespace policy

VendiServiceAdaptor::VendiServiceAdaptor() { set_fixes_response_version(true); }

void VendiServiceAdaptor::ParseZheadMeta(const Server& server, const ZheadMessage& request,
                                         Controller* cntl, ZheadMeta* out_meta) const {
    const google::protobuf::ServiceDescriptor* descriptor = FirstServiceOrFail(server, cntl);
    if (descriptor == nullptr) {
        return;
    }
    const int32_t index = static_cast<int32_t>(request.head.reserved);
    if (index < 0 || index >= descriptor->method_count()) {
        cntl->SetFailed(ENOMETHOD, "Fail to find method by index=%d", index);
        return;
    }
    out_meta->set_full_method_name(descriptor->method(index)->full_name());
    if ((request.head.version & policy::kVendiCompressFlag) != 0) {
        out_meta->set_compress_type(COMPRESS_TYPE_SNAPPY);
    }
}

void VendiServiceAdaptor::ParseRequestFromIOBuf(const ZheadMeta& meta, const ZheadMessage& raw_req,
                                                Controller* cntl,
                                                google::protobuf::Message* pb_req) const {
    const CompressType compress_type = meta.compress_type();
    if (!ParseFromCompressedData(raw_req.body, pb_req, compress_type)) {
        cntl->SetFailed(EREQUEST,
                        "Fail to parse request message, CompressType=%s, request_size=%lu",
                        CompressTypeToCStr(compress_type),
                        static_cast<unsigned long>(raw_req.body.size()));
        return;
    }
    cntl->set_request_compress_type(compress_type);
}

void VendiServiceAdaptor::SerializeResponseToIOBuf(const ZheadMeta&, Controller* cntl,
                                                   const google::protobuf::Message* pb_res,
                                                   ZheadMessage* raw_res) const {
    if (cntl->Failed()) {
        cntl->CloseConnection("Close connection due to previous error");
        return;
    }
    CompressType compress_type = cntl->response_compress_type();
    if (compress_type != COMPRESS_TYPE_NONE && compress_type != COMPRESS_TYPE_SNAPPY) {
        LOG(WARNING) << "vendi_pbrpc protocol doesn't support compress_type="
                     << static_cast<int>(compress_type);
        compress_type = COMPRESS_TYPE_NONE;
    }
    raw_res->head.version = compress_type == COMPRESS_TYPE_SNAPPY ? policy::kVendiCompressFlag : 0;
    if (pb_res == nullptr ||
        !SerializeAsCompressedData(*pb_res, &raw_res->body, compress_type)) {
        cntl->CloseConnection("Close connection due to failure of serialization");
    }
}

}  // namespace rpc
}  // namespace zelno
