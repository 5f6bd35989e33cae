#include "zelno-rpc/policy/zhead_velpack_protocol.h"

#include "base/logging.h"
#include "velpack2pb/velpack/velpack2pb.h"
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

void FillZheadVelpackResponse(Controller* cntl, MostCommonMessage* message) {
    google::protobuf::Message* response = cntl->response();
    if (response == nullptr) {
        return;
    }
    const velpack::MessageHandler handler =
        velpack::find_message_handler(response->GetDescriptor()->full_name());
    if (!handler.parse_from_iobuf(response, message->payload)) {
        cntl->CloseConnection("Fail to parse response message");
    }
}

}  // namespace

void SerializeZheadVelpackRequest(base::IOBuf* buf, Controller* cntl,
                                  const google::protobuf::Message* request) {
    if (request == nullptr) {
        cntl->SetFailed(EREQUEST, "request is NULL");
        return;
    }
    if (cntl->request_compress_type() != COMPRESS_TYPE_NONE) {
        cntl->SetFailed(EREQUEST, "zhead_velpack protocol doesn't support compression");
        return;
    }
    const std::string& type_name = request->GetDescriptor()->full_name();
    const velpack::MessageHandler handler = velpack::find_message_handler(type_name);
    if (!handler.serialize_to_iobuf(*request, buf, velpack::FORMAT_VELPACK_V2)) {
        cntl->SetFailed(EREQUEST, "Fail to serialize %s", type_name.c_str());
    }
}

void PackZheadVelpackRequest(base::IOBuf* packet, SocketMessage**, uint64_t correlation_id,
                             const google::protobuf::MethodDescriptor*, Controller* cntl,
                             const base::IOBuf& request, const Authenticator*) {
    if (cntl->connection_type() == CONNECTION_TYPE_SINGLE) {
        cntl->SetFailed(EINVAL, "zhead_velpack can't work with CONNECTION_TYPE_SINGLE");
        return;
    }
    SaveZheadCorrelationId(cntl, correlation_id);
    AppendZheadFrame(packet, 0, ZheadLogId(cntl), 0, request);
}

void ProcessZheadVelpackResponse(InputMessageBase* msg) {
    EndCallOfConnection(msg, FillZheadVelpackResponse);
}

Protocol ZheadVelpackProtocol() {
    return ZheadFramedClientProtocol(SerializeZheadVelpackRequest, PackZheadVelpackRequest,
                                     ProcessZheadVelpackResponse, "zhead_velpack");
}

}  // namespace policy

void ZheadVelpackAdaptor::ParseZheadMeta(const Server& server, const ZheadMessage&,
                                         Controller* cntl, ZheadMeta* out_meta) const {
    SetFirstMethodOrFail(server, cntl, out_meta);
}

void ZheadVelpackAdaptor::ParseRequestFromIOBuf(const ZheadMeta&, const ZheadMessage& raw_req,
                                                Controller* cntl,
                                                google::protobuf::Message* pb_req) const {
    const velpack::MessageHandler handler =
        velpack::find_message_handler(pb_req->GetDescriptor()->full_name());
    if (!handler.parse_from_iobuf(pb_req, raw_req.body)) {
        cntl->SetFailed(EREQUEST, "Fail to parse request message, request_size=%lu",
                        static_cast<unsigned long>(raw_req.body.size()));
    }
}

void ZheadVelpackAdaptor::SerializeResponseToIOBuf(const ZheadMeta&, Controller* cntl,
                                                   const google::protobuf::Message* pb_res,
                                                   ZheadMessage* raw_res) const {
    if (cntl->Failed()) {
        cntl->CloseConnection("Close connection due to previous error");
        return;
    }
    if (cntl->response_compress_type() != COMPRESS_TYPE_NONE) {
        LOG(WARNING) << "zhead_velpack protocol doesn't support compression";
    }
    if (pb_res == nullptr) {
        cntl->CloseConnection("response was not created yet");
        return;
    }
    const std::string& type_name = pb_res->GetDescriptor()->full_name();
    const velpack::MessageHandler handler = velpack::find_message_handler(type_name);
    if (!handler.serialize_to_iobuf(*pb_res, &raw_res->body, velpack::FORMAT_VELPACK_V2)) {
        raw_res->body.clear();
        cntl->CloseConnection("Fail to serialize %s", type_name.c_str());
    }
}

}  // namespace rpc
}  // namespace zelno
