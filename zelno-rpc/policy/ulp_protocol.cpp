#include "zelno-rpc/policy/ulp_protocol.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/response_call.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/details/usercode_backup_pool.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/ulp_authenticator.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/server_span.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/tracer.h"
#include "zelno-rpc/ulp_message.h"
#include "zelno-rpc/ulp_service.h"
#include "zthread/key.h"
#include "zthread/log_every_second.h"

namespace zelno {
namespace rpc {

DECLARE_bool(usercode_in_pthread);

namespace policy {

namespace {

struct MessageDestroyer {
    void operator()(MostCommonMessage* message) const { message->Destroy(); }
};
typedef std::unique_ptr<MostCommonMessage, MessageDestroyer> MessageGuard;

const size_t kUlpHeadSize = sizeof(UlpHead);

// The answer is handed over whatever it holds; a non-zero msg also fails the call.
void FillUlpResponse(Controller* cntl, MostCommonMessage* message) {
    google::protobuf::Message* response = cntl->response();
    if (response == nullptr || !UlpMessage::IsInstance(*response)) {
        return;
    }
    UlpMessage* ulp_response = static_cast<UlpMessage*>(response);
    message->meta.copy_to(&ulp_response->head, sizeof(ulp_response->head));
    ulp_response->body.swap(message->payload);
    if (ulp_response->head.msg != 0) {
        cntl->SetFailed(ENOENT, "ulp response head msg != 0");
        LOG(WARNING) << "Server " << message->socket()->remote_side()
                     << " doesn't contain the right data";
    }
}

struct BackupCall {
    UlpService* service;
    const Server* server;
    UlpClosure* done;
};

}  // namespace

ParseResult ParseUlpMessage(base::IOBuf* source, Socket* /*socket*/, bool /*read_eof*/,
                            const void* arg) {
    // A ulp head has no mark, so any 32 bytes would pass for one: a server that serves no ulp
    // must leave its input to the other protocols (and to the unknown-input check).
    const Server* server = static_cast<const Server*>(arg);
    if (server != nullptr && server->options().ulp_service == nullptr) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    bool has_credential = false;
    char credential[ULP_CREDENTIAL_SIZE];
    const size_t n = source->copy_to(credential, sizeof(credential));
    if (n < sizeof(credential)) {
        // Too short for a head anyway; deciding on a partial credential could drop a part of it
        // and read the rest as a head.
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    if (memcmp(credential, ulp_magicnum(), ulp_magicnum_len()) == 0) {
        source->pop_front(sizeof(credential));
        has_credential = true;
    }
    UlpHead head;
    if (source->copy_to(&head, sizeof(head)) < sizeof(head)) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    const uint32_t body_len = static_cast<uint32_t>(head.body_len);
    if (body_len > FLAGS_max_body_size) {
        return MakeParseError(has_credential ? PARSE_ERROR_TOO_BIG_DATA
                                             : PARSE_ERROR_TRY_OTHERS);
    }
    if (source->size() < kUlpHeadSize + body_len) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    MostCommonMessage* message = MostCommonMessage::Get();
    if (message == nullptr) {
        return MakeParseError(PARSE_ERROR_NO_RESOURCE);
    }
    source->cutn(&message->meta, kUlpHeadSize);
    source->cutn(&message->payload, body_len);
    return ParseResult(message);
}

void SerializeUlpRequest(base::IOBuf* buf, Controller* cntl,
                         const google::protobuf::Message* request) {
    if (request == nullptr) {
        cntl->SetFailed(EREQUEST, "request is NULL");
        return;
    }
    if (!UlpMessage::IsInstance(*request)) {
        cntl->SetFailed(EINVAL, "Type of request must be UlpMessage");
        return;
    }
    if (cntl->response() != nullptr && !UlpMessage::IsInstance(*cntl->response())) {
        cntl->SetFailed(EINVAL, "Type of response must be UlpMessage");
        return;
    }
    const UlpMessage* ulp_request = static_cast<const UlpMessage*>(request);
    if (ulp_request->body.size() > static_cast<size_t>(INT32_MAX)) {
        cntl->SetFailed(EREQUEST, "ulp body of %zu bytes does not fit the head",
                        ulp_request->body.size());
        return;
    }
    UlpHead head = ulp_request->head;
    head.body_len = static_cast<int32_t>(ulp_request->body.size());
    buf->append(&head, sizeof(head));
    buf->append(ulp_request->body);
}

void PackUlpRequest(base::IOBuf* packet, SocketMessage** /*user_message*/,
                    uint64_t correlation_id, const google::protobuf::MethodDescriptor* /*method*/,
                    Controller* cntl, const base::IOBuf& request, const Authenticator* auth) {
    ControllerPrivateAccessor(cntl).sending_socket()->set_correlation_id(correlation_id);
    if (auth != nullptr) {
        std::string credential;
        if (auth->GenerateCredential(&credential) != 0) {
            cntl->SetFailed(EREQUEST, "Fail to generate credential");
            return;
        }
        packet->append(credential);
    }
    packet->append(request);
}

void ProcessUlpResponse(InputMessageBase* msg) { EndCallOfConnection(msg, FillUlpResponse); }

namespace {

void CallMethodInBackupThread(void* arg) {
    std::unique_ptr<BackupCall> call(static_cast<BackupCall*>(arg));
    UlpClosure* done = call->done;
    call->service->ProcessUlpRequest(*call->server, done->controller(), done->request(),
                                     done->response(), done);
}

}  // namespace

void ProcessUlpRequest(InputMessageBase* msg_base) {
    const int64_t start_parse_us = base::cpuwide_time_us();
    MessageGuard message(static_cast<MostCommonMessage*>(msg_base));
    SocketUniquePtr socket(message->ReleaseSocket());
    const Server* server = static_cast<const Server*>(message->arg());
    ScopedNonServiceError non_service_error(server);

    UlpService* service = server->options().ulp_service;
    if (service == nullptr) {
        ZTHREAD_LOG_EVERY_SECOND(WARNING)
            << "Received ulp request however the server does not set "
               "ServerOptions.ulp_service, close the connection.";
        socket->SetFailed();
        return;
    }
    const size_t additional_space = service->additional_space();
    void* block = malloc(sizeof(UlpClosure) + additional_space);
    if (block == nullptr) {
        LOG(FATAL) << "Fail to new UlpClosure";
        socket->SetFailed();
        return;
    }
    Controller* cntl = new (std::nothrow) Controller;
    if (cntl == nullptr) {
        free(block);
        LOG(FATAL) << "Fail to new UlpClosure";
        socket->SetFailed();
        return;
    }
    non_service_error.release();
    MethodStatus* status = service->status();
    if (status != nullptr) {
        // Counts the call as running; ulp calls are never refused by the service's own limit.
        (void)status->OnRequested();
    }
    UlpClosure* done = new (block) UlpClosure(
        additional_space > 0 ? static_cast<char*>(block) + sizeof(UlpClosure) : nullptr);
    done->_controller.reset(cntl);
    message->meta.copy_to(&done->_request.head, kUlpHeadSize);
    done->_request.body.swap(message->payload);
    done->_server = server;
    done->_received_us = message->received_us();

    ControllerPrivateAccessor accessor(cntl);
    accessor.set_server(server);
    cntl->set_security_mode(server->options().internal_port >= 0 ||
                            !server->options().has_builtin_services);
    accessor.set_peer_id(socket->id());
    accessor.set_remote_side(socket->remote_side());
    accessor.set_local_side(socket->local_side());
    accessor.set_request_protocol(PROTOCOL_ULP);
    Socket* raw_socket = socket.get();
    accessor.set_sending_socket(socket.release());
    ServerPrivateAccessor server_accessor(server);
    if (server->thread_local_options().thread_local_data_factory != nullptr) {
        zthread_assign_data(
            const_cast<Server::ThreadLocalOptions*>(server_accessor.thread_local_options()));
    }

    if (IsSpanSampled()) {
        ServerSpanFields fields;
        fields.protocol = PROTOCOL_ULP;
        fields.request_size = static_cast<int>(done->_request.body.size() + kUlpHeadSize);
        fields.start_parse_us = start_parse_us;
        fields.announce = false;
        done->_span = CreateServerSpanOfRequest(fields, *message, *cntl);
    }

    if (!server->IsRunning()) {
        cntl->SetFailed(ELOGOFF, "Server is stopping");
    } else if (raw_socket->is_overcrowded()) {
        cntl->SetFailed(EOVERCROWDED, "Connection to %s is overcrowded",
                        base::endpoint2str(raw_socket->remote_side()).c_str());
    } else if (!server_accessor.AddConcurrency(cntl)) {
        cntl->SetFailed(ELIMIT, "Reached server's max_concurrency=%d",
                        server_accessor.MaxConcurrency());
    } else if (FLAGS_usercode_in_pthread && TooManyUserCode()) {
        cntl->SetFailed(ELIMIT, "Too many user code to run when -usercode_in_pthread is on");
    }

    message.reset();
    if (done->_span != nullptr) {
        done->_span->ResetServerSpanName(service->cached_name());
        done->_span->set_start_callback_us(base::cpuwide_time_us());
    }
    // The service runs on a failed controller too, and must still run the closure.
    if (!FLAGS_usercode_in_pthread) {
        service->ProcessUlpRequest(*server, cntl, done->_request, &done->_response, done);
        return;
    }
    RunUserCode(CallMethodInBackupThread, new BackupCall{service, server, done});
}

Protocol UlpProtocol() {
    Protocol protocol = {};
    protocol.parse = ParseUlpMessage;
    protocol.serialize_request = SerializeUlpRequest;
    protocol.pack_request = PackUlpRequest;
    protocol.process_request = ProcessUlpRequest;
    protocol.process_response = ProcessUlpResponse;
    protocol.verify = nullptr;
    protocol.parse_server_address = nullptr;
    protocol.get_method_name = nullptr;
    protocol.supported_connection_type = CONNECTION_TYPE_ALL;
    protocol.name = "ulp";
    return protocol;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
