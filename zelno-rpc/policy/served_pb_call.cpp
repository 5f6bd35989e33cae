#include "zelno-rpc/policy/served_pb_call.h"

#include <errno.h>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/details/usercode_backup_pool.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {

DECLARE_bool(usercode_in_pthread);

namespace policy {

namespace {

struct PooledCall {
    google::protobuf::Service* service;
    const google::protobuf::MethodDescriptor* method;
    Controller* cntl;
    const google::protobuf::Message* request;
    google::protobuf::Message* response;
    google::protobuf::Closure* done;
};

void CallMethodInBackupThread(void* arg) {
    std::unique_ptr<PooledCall> call(static_cast<PooledCall*>(arg));
    call->service->CallMethod(call->method, call->cntl, call->request, call->response, call->done);
}

}  // namespace

void FillServedController(Controller* cntl, const Server* server, Socket* socket,
                          ProtocolType protocol) {
    ControllerPrivateAccessor accessor(cntl);
    accessor.set_server(server);
    const ServerOptions& options = server->options();
    cntl->set_security_mode(options.internal_port >= 0 || !options.has_builtin_services);
    accessor.set_peer_id(socket->id());
    accessor.set_remote_side(socket->remote_side());
    accessor.set_local_side(socket->local_side());
    cntl->set_auth_context(socket->auth_context());
    accessor.set_request_protocol(protocol);
    if (server->thread_local_options().thread_local_data_factory != nullptr) {
        zthread_assign_data(const_cast<void*>(
            static_cast<const void*>(ServerPrivateAccessor(server).thread_local_options())));
    }
}

bool AdmitServedRequest(const Server* server, Socket* socket, Controller* cntl,
                        bool add_server_concurrency) {
    ServerPrivateAccessor server_accessor(server);
    if (!server->IsRunning()) {
        cntl->SetFailed(ELOGOFF, "Server is stopping");
    } else if (socket->is_overcrowded()) {
        cntl->SetFailed(EOVERCROWDED, "Connection to %s is overcrowded",
                        base::endpoint2str(socket->remote_side()).c_str());
    } else if (add_server_concurrency && !server_accessor.AddConcurrency(cntl)) {
        cntl->SetFailed(ELIMIT, "Reached server's max_concurrency=%d",
                        server_accessor.MaxConcurrency());
    } else if (FLAGS_usercode_in_pthread && TooManyUserCode()) {
        cntl->SetFailed(ELIMIT, "Too many user code to run when -usercode_in_pthread is on");
    }
    return !cntl->Failed();
}

bool AdmitOnMethod(const Server::MethodProperty* mp, Controller* cntl) {
    if (!mp->status->OnRequested()) {
        cntl->SetFailed(ELIMIT, "Reached %s's max_concurrency=%d", mp->method->full_name().c_str(),
                        mp->status->max_concurrency());
        return false;
    }
    return true;
}

void RunServedMethod(const Server::MethodProperty* mp, Controller* cntl,
                     const google::protobuf::Message* request,
                     google::protobuf::Message* response, google::protobuf::Closure* done) {
    if (!FLAGS_usercode_in_pthread) {
        mp->service->CallMethod(mp->method, cntl, request, response, done);
    } else if (BeginRunningUserCode()) {
        mp->service->CallMethod(mp->method, cntl, request, response, done);
        EndRunningUserCodeInPlace();
    } else {
        EndRunningUserCodeInPool(CallMethodInBackupThread,
                                 new PooledCall{mp->service, mp->method, cntl, request, response,
                                                done});
    }
}

ServedPbCall::~ServedPbCall() {
    if (cntl != nullptr) {
        LogErrorTextAndDelete(false)(cntl.get());
    }
}

bool ServedPbCall::SerializeResponseBody(base::IOBuf* body) {
    if (!response->IsInitialized()) {
        cntl->SetFailed(ERESPONSE, "Missing required fields in response: %s",
                        response->InitializationErrorString().c_str());
    } else if (!SerializeAsCompressedData(*response, body, cntl->response_compress_type())) {
        cntl->SetFailed(ERESPONSE, "Fail to serialize response, CompressType=%s",
                        CompressTypeToCStr(cntl->response_compress_type()));
    } else {
        return true;
    }
    body->clear();
    return false;
}

void ServedPbCall::Run() {
    std::unique_ptr<ServedPbCall> self(this);
    ScopedRemoveConcurrency remove_concurrency(server, cntl.get());
    Socket* socket = ControllerPrivateAccessor(cntl.get()).sending_socket();
    if (span != nullptr) {
        span->set_start_send_us(base::cpuwide_time_us());
    }
    struct SpanSubmitter {
        ServedPbCall* call;
        ~SpanSubmitter() {
            if (call->span != nullptr) {
                call->span->set_error_code(call->cntl->ErrorCode());
                Span::Submit(call->span, base::cpuwide_time_us());
            }
        }
    } submit_span{this};
    if (cntl->IsCloseConnection()) {
        socket->SetFailed();
        if (method_status != nullptr) {
            method_status->OnError();
        }
        return;
    }
    base::IOBuf frame;
    PackResponse(&frame);
    if (span != nullptr) {
        span->set_response_size(static_cast<int>(frame.size()));
    }
    Socket::WriteOptions options;
    options.ignore_eovercrowded = true;
    if (socket->Write(&frame, &options) != 0) {
        const int error = errno;
        LOG_IF(WARNING, error != EPIPE)
            << "Fail to write into " << socket->description() << ": " << berror(error);
        cntl->SetFailed(error, "Fail to write into %s", socket->description().c_str());
        if (method_status != nullptr) {
            method_status->OnError();
        }
        return;
    }
    if (span != nullptr) {
        span->set_sent_us(base::cpuwide_time_us());
    }
    if (method_status != nullptr) {
        const int64_t latency_us = received_us > 0 ? base::cpuwide_time_us() - received_us : 0;
        method_status->OnResponded(!cntl->Failed(), latency_us);
    }
}

bool EnterServedMethod(const Server::MethodProperty* mp, ServedPbCall* call,
                       ScopedNonServiceError* non_service_error) {
    non_service_error->release();
    call->method_status = mp->status;
    Controller* cntl = call->cntl.get();
    if (!AdmitOnMethod(mp, cntl)) {
        return false;
    }
    ControllerPrivateAccessor(cntl).set_method(mp->method);
    if (call->span != nullptr) {
        call->span->ResetServerSpanName(mp->method->full_name());
    }
    return true;
}

void DispatchServedCall(const Server::MethodProperty* mp, ServedPbCall* call,
                        int64_t received_us) {
    Controller* cntl = call->cntl.get();
    if (cntl->Failed()) {
        call->Run();
        return;
    }
    call->received_us = received_us;
    if (call->span != nullptr) {
        call->span->set_start_callback_us(base::cpuwide_time_us());
    }
    RunServedMethod(mp, cntl, call->request.get(), call->response.get(), call);
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
