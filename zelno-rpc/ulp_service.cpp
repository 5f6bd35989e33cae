#include "zelno-rpc/ulp_service.h"

#include <errno.h>
#include <stdlib.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"

namespace zelno {
namespace rpc {

UlpClosure::UlpClosure(void* additional_space)
    : _server(nullptr),
      _received_us(0),
      _do_respond(true),
      _additional_space(additional_space),
      _span(nullptr) {}

UlpClosure::~UlpClosure() {
    if (_controller != nullptr) {
        LogErrorTextAndDelete(false)(_controller.get());
    }
}

void UlpClosure::SetMethodName(const std::string& full_method_name) {
    if (_span != nullptr) {
        _span->ResetServerSpanName(full_method_name);
    }
}

void UlpClosure::Run() {
    Controller* cntl = _controller.get();
    if (_span != nullptr) {
        _span->set_start_send_us(base::cpuwide_time_us());
    }
    MethodStatus* status = _server->options().ulp_service->status();
    ControllerPrivateAccessor accessor(cntl);
    Socket* socket = accessor.sending_socket();
    do {
        if (status == nullptr) {
            const int code = cntl->ErrorCode();
            if ((code >= ENOSERVICE && code <= EREQUEST) || (code >= ELOGOFF && code <= ECLOSE)) {
                ServerPrivateAccessor(_server).nerror() << 1;
            }
        }
        if (cntl->IsCloseConnection()) {
            socket->SetFailed();
            if (status != nullptr) {
                status->OnError();
            }
            break;
        }
        if (_do_respond) {
            UlpHead head = _request.head;
            head.body_len = static_cast<int32_t>(_response.body.size());
            if (_span != nullptr) {
                _span->set_response_size(static_cast<int>(_response.body.size() + sizeof(head)));
            }
            base::IOBuf packet;
            packet.append(&head, sizeof(head));
            packet.append(base::IOBuf::Movable(_response.body));
            Socket::WriteOptions options;
            options.ignore_eovercrowded = true;
            if (socket->Write(&packet, &options) != 0) {
                const int error = errno;
                PLOG_IF(WARNING, error != EPIPE) << "Fail to write into " << *socket;
                cntl->SetFailed(error, "Fail to write into %s", socket->description().c_str());
                if (status != nullptr) {
                    status->OnError();
                }
                break;
            }
        }
        if (_span != nullptr) {
            _span->set_sent_us(base::cpuwide_time_us());
        }
        if (status != nullptr) {
            status->OnResponded(!cntl->Failed(), base::cpuwide_time_us() - _received_us);
        }
    } while (false);
    if (_span != nullptr) {
        Span::Submit(_span, base::cpuwide_time_us());
        _span = nullptr;
    }
    ServerPrivateAccessor(_server).RemoveConcurrency(cntl);
    this->~UlpClosure();
    free(this);
}

}  // namespace rpc
}  // namespace zelno
