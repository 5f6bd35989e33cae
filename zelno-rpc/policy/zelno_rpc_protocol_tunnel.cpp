// Tunnelling: a call of another protocol (kolu, the zhead family) carried inside native frames,
// so that a peer or proxy that speaks only zelno_std can pass it on. The inner protocol packs and
// serves as usual; these functions wrap and unwrap its bytes.

#include <memory>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/logging.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/input_message_base.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace policy {

namespace {

struct MessageDestroyer {
    void operator()(InputMessageBase* message) const { message->Destroy(); }
};
typedef std::unique_ptr<InputMessageBase, MessageDestroyer> MessageGuard;

const char* const TUNNEL_SERVICE_NAME = "rero_service";
const char* const TUNNEL_METHOD_NAME = "rero_method";

// The inner protocol's message cut from the whole payload, as if it were a connection's input at
// its end; null when the payload is not one complete message.
InputMessageBase* ParseInner(const Protocol* protocol, base::IOBuf* payload, Socket* socket,
                             const void* arg) {
    if (protocol == nullptr || protocol->parse == nullptr) {
        return nullptr;
    }
    ParseResult result = protocol->parse(payload, socket, true, arg);
    return result.is_ok() ? result.message() : nullptr;
}

}  // namespace

void PackOtherProtocolToReroRequest(base::IOBuf* req_buf, Controller* cntl,
                                    const base::IOBuf& request) {
    ControllerPrivateAccessor accessor(cntl);
    RpcMeta meta;
    RpcRequestMeta* request_meta = meta.mutable_request();
    request_meta->set_service_name(TUNNEL_SERVICE_NAME);
    request_meta->set_method_name(TUNNEL_METHOD_NAME);
    ProtocolType inner = cntl->request_protocol();
    if (inner == PROTOCOL_ZHEAD_CLIENT) {
        // The server side of zhead serves both.
        inner = PROTOCOL_ZHEAD;
    }
    request_meta->set_protocol_type(inner);
    meta.set_compress_type(COMPRESS_TYPE_NONE);
    if (cntl->has_log_id()) {
        request_meta->set_log_id(cntl->log_id());
    }
    meta.set_correlation_id(static_cast<int64_t>(accessor.base_correlation_id().value +
                                                 accessor.current_nretry() + 1));
    if (cntl->is_use_mesh() || FLAGS_zelno_std_protocol_deliver_timeout_ms) {
        const int64_t real_timeout_ms = accessor.real_timeout_ms();
        if (real_timeout_ms > 0) {
            request_meta->set_timeout_ms(static_cast<int32_t>(real_timeout_ms));
        }
        if (cntl->is_use_mesh() && cntl->has_request_code()) {
            request_meta->set_request_code(cntl->request_code());
        }
    }
    SerializeRpcHeaderAndMeta(req_buf, meta, static_cast<int>(request.size()));
    req_buf->append(request);
}

void ProcessOtherProtocolResponse(InputMessageBase* message_base, Controller* cntl,
                                  uint64_t correlation_id) {
    MessageGuard native(message_base);
    MostCommonMessage* message = static_cast<MostCommonMessage*>(message_base);
    const zthread_id_t cid = {correlation_id};
    const Protocol* protocol = FindProtocol(cntl->request_protocol());
    const size_t payload_size = message->payload.size();
    InputMessageBase* inner = ParseInner(protocol, &message->payload, message->socket(),
                                         message->arg());
    if (inner == nullptr || protocol->process_response == nullptr) {
        if (inner != nullptr) {
            inner->Destroy();
        }
        LOG(WARNING) << "Fail to parse response message";
        native.reset();
        const int saved_error = cntl->ErrorCode();
        cntl->SetFailed(ERESPONSE, "Fail to parse response message, response_size=%d",
                        static_cast<int>(payload_size));
        ControllerPrivateAccessor(cntl).OnVersionedRPCReturned({cid, true}, false, saved_error,
                                                               true);
        return;
    }
    inner->InheritTimesAndArg(*message);
    cntl->set_use_rero(true);
    // The caller's controller: the inner protocol takes it out before the message ends.
    inner->_controller.reset(cntl);
    inner->_correlation_id = correlation_id;
    native.reset();
    protocol->process_response(inner);
}

void ProcessOtherProtocolRequest(InputMessageBase* message_base, const Protocol* protocol,
                                 std::unique_ptr<Controller>& cntl, uint64_t correlation_id) {
    MessageGuard native(message_base);
    MostCommonMessage* message = static_cast<MostCommonMessage*>(message_base);
    Socket* socket = ControllerPrivateAccessor(cntl.get()).sending_socket();
    InputMessageBase* inner =
        protocol->process_request != nullptr
            ? ParseInner(protocol, &message->payload, socket, message->arg())
            : nullptr;
    if (inner == nullptr) {
        // A warning, not a failed check: the bytes come from the peer.
        LOG(WARNING) << "Fail to parse payload from " << socket->description();
        socket->SetFailed(EREQUEST, "Fail to prase payload from %s",
                          socket->description().c_str());
        // Admitted by the native layer, never answered: the server-wide unit goes back here.
        ServerPrivateAccessor(static_cast<const Server*>(message->arg()))
            .RemoveConcurrency(cntl.get());
        return;
    }
    inner->InheritTimesAndArg(*message);
    cntl->set_use_rero(true);
    inner->_controller = std::move(cntl);
    inner->_correlation_id = correlation_id;
    native.reset();
    protocol->process_request(inner);
}

void PackOtherProtocolToReroResponse(base::IOBuf* res_buf, Controller* cntl,
                                     const base::IOBuf& response, uint64_t correlation_id,
                                     int64_t /*received_us*/) {
    RpcMeta meta;
    RpcResponseMeta* response_meta = meta.mutable_response();
    const int error_code = cntl->ErrorCode();
    response_meta->set_error_code(error_code == -1 ? EINTERNAL : error_code);
    if (!cntl->ErrorText().empty()) {
        response_meta->set_error_text(cntl->ErrorText());
    }
    if (cntl->load_balancer_code() != 0) {
        response_meta->set_load_balancer_code(cntl->load_balancer_code());
    }
    meta.set_correlation_id(static_cast<int64_t>(correlation_id));
    meta.set_compress_type(COMPRESS_TYPE_NONE);
    // The client behind a proxy learns which server answered.
    response_meta->set_real_remote_ip(base::ip2int(cntl->local_side().ip));
    response_meta->set_real_remote_port(cntl->local_side().port);
    SerializeRpcHeaderAndMeta(res_buf, meta, static_cast<int>(response.size()));
    res_buf->append(response);
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
