#include "zelno-rpc/policy/quhead_protocol.h"


#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/quhead_message.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

const size_t kQuheadHeadSize = sizeof(quhead_t);
const size_t kQuheadMaxBodySize = 65535;

// Whatever quhead message arrives is the answer.
void FillQuheadResponse(Controller* cntl, MostCommonMessage* message) {
    google::protobuf::Message* response = cntl->response();
    if (response != nullptr && QuheadMessage::IsInstance(*response)) {
        QuheadMessage* quhead_response = static_cast<QuheadMessage*>(response);
        message->meta.copy_to(&quhead_response->head, sizeof(quhead_response->head));
        quhead_response->body.swap(message->payload);
    }
}

}  // namespace

ParseResult ParseQuheadMessage(base::IOBuf* source, Socket* /*socket*/, bool /*read_eof*/,
                               const void* /*arg*/) {
    quhead_t head;
    if (source->copy_to(&head, sizeof(head)) < sizeof(head)) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    if (head.magic_num != QUHEAD_MAGICNUM) {
        VLOG(99) << "magic_num=" << head.magic_num
                 << " doesn't match QUHEAD_MAGICNUM=" << QUHEAD_MAGICNUM;
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    if (head.body_len > FLAGS_max_body_size) {
        return MakeParseError(PARSE_ERROR_TOO_BIG_DATA);
    }
    if (source->size() < kQuheadHeadSize + head.body_len) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    MostCommonMessage* message = MostCommonMessage::Get();
    if (message == nullptr) {
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    source->cutn(&message->meta, kQuheadHeadSize);
    source->cutn(&message->payload, head.body_len);
    return ParseResult(message);
}

void SerializeQuheadRequest(base::IOBuf* buf, Controller* cntl,
                            const google::protobuf::Message* request) {
    if (request == nullptr) {
        cntl->SetFailed(EREQUEST, "request is NULL");
        return;
    }
    if (!QuheadMessage::IsInstance(*request)) {
        cntl->SetFailed(EINVAL, "Type of request must be QuheadMessage");
        return;
    }
    if (cntl->response() != nullptr && !QuheadMessage::IsInstance(*cntl->response())) {
        cntl->SetFailed(EINVAL, "Type of response must be QuheadMessage");
        return;
    }
    const QuheadMessage* quhead_request = static_cast<const QuheadMessage*>(request);
    // A longer body would go out under a wrapped length and the peer would cut the stream wrong.
    if (quhead_request->body.size() > kQuheadMaxBodySize) {
        cntl->SetFailed(EREQUEST, "quhead body of %zu bytes exceeds %zu",
                        quhead_request->body.size(), kQuheadMaxBodySize);
        return;
    }
    quhead_t head;
    head.body_len = static_cast<uint16_t>(quhead_request->body.size());
    head.magic_num = QUHEAD_MAGICNUM;
    buf->append(&head, sizeof(head));
    buf->append(quhead_request->body);
}

void PackQuheadRequest(base::IOBuf* packet, SocketMessage** /*user_message*/,
                       uint64_t correlation_id,
                       const google::protobuf::MethodDescriptor* /*method*/, Controller* cntl,
                       const base::IOBuf& request, const Authenticator* /*auth*/) {
    if (cntl->connection_type() == CONNECTION_TYPE_SINGLE) {
        cntl->SetFailed(EINVAL, "quhead protocol can't work with CONNECTION_TYPE_SINGLE");
        return;
    }
    ControllerPrivateAccessor(cntl).sending_socket()->set_correlation_id(correlation_id);
    packet->append(request);
}

void ProcessQuheadResponse(InputMessageBase* msg) {
    EndCallOfConnection(msg, FillQuheadResponse);
}

Protocol QuheadProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseQuheadMessage;
    protocol.serialize_request = SerializeQuheadRequest;
    protocol.pack_request = PackQuheadRequest;
    protocol.process_request = nullptr;
    protocol.process_response = ProcessQuheadResponse;
    protocol.verify = nullptr;
    protocol.parse_server_address = nullptr;
    protocol.get_method_name = nullptr;
    protocol.supported_connection_type = CONNECTION_TYPE_POOLED_AND_SHORT;
    protocol.name = "quhead";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
