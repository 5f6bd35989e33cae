#include "zelno-rpc/zhead_service.h"

#include <errno.h>
#include <stdlib.h>

#include <memory>

#include <google/protobuf/descriptor.h>

#include "base/clock.h"
#include "base/errno.h"
#include "base/logging.h"
#include "proto/zelno/rpc/builtin_service.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/policy/zhead_protocol.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/span.h"
#include "zthread/log_every_second.h"

namespace zelno {
namespace rpc {

// ---- ZheadClosure ----

ZheadClosure::ZheadClosure(void* additional_space)
    : _server(nullptr), _received_us(0), _do_respond(true), _is_response_version_fixed(false),
      _additional_space(additional_space), _controller(nullptr), _status(nullptr),
      _span(nullptr), _correlation_id(0) {}

ZheadClosure::~ZheadClosure() { LogErrorTextAndDelete(false)(_controller); }

void ZheadClosure::SetMethodName(const std::string& full_method_name) {
    if (_span != nullptr) {
        _span->ResetServerSpanName(full_method_name);
    }
}

namespace {

// Codes of failures outside any method, counted on the server when the service keeps no
// statistics of its own.
bool IsNonServiceError(int error_code) {
    switch (error_code) {
    case ENOSERVICE:
    case ENOMETHOD:
    case EREQUEST:
    case ELOGOFF:
    case ELIMIT:
    case ECLOSE:
        return true;
    default:
        return false;
    }
}

}  // namespace

void ZheadClosure::Run() {
    Controller* cntl = _controller;
    if (_span != nullptr) {
        _span->set_start_send_us(base::cpuwide_time_us());
    }
    Socket* socket = ControllerPrivateAccessor(cntl).sending_socket();
    if (_status == nullptr && IsNonServiceError(cntl->ErrorCode())) {
        ServerPrivateAccessor(_server).nerror() << 1;
    }
    bool is_written = false;
    if (cntl->IsCloseConnection()) {
        socket->SetFailed();
    } else if (_do_respond) {
        zhead_t head = _request.head;
        if (_is_response_version_fixed) {
            head.version = _response.head.version;
        }
        head.magic_num = policy::ZHEAD_MAGICNUM;
        head.body_len = static_cast<uint32_t>(_response.body.size());
        if (_span != nullptr) {
            _span->set_response_size(static_cast<int>(head.body_len + sizeof(head)));
        }
        base::IOBuf frame;
        frame.append(&head, sizeof(head));
        frame.append(_response.body.movable());
        if (cntl->is_use_rero()) {
            base::IOBuf wrapped;
            policy::PackOtherProtocolToReroResponse(&wrapped, cntl, frame, _correlation_id,
                                                    _received_us);
            if (!wrapped.empty()) {
                frame.swap(wrapped);
            }
        }
        Socket::WriteOptions options;
        options.ignore_eovercrowded = true;
        if (socket->Write(&frame, &options) != 0) {
            const int error = errno;
            LOG_IF(WARNING, error != EPIPE)
                << "Fail to write into " << socket->description() << ": " << berror(error);
            cntl->SetFailed(error, "Fail to write into %s", socket->description().c_str());
        } else {
            is_written = true;
        }
    } else {
        is_written = true;
    }
    if (_span != nullptr) {
        if (is_written) {
            _span->set_sent_us(base::cpuwide_time_us());
        }
        _span->set_error_code(cntl->ErrorCode());
        Span::Submit(_span, base::cpuwide_time_us());
        _span = nullptr;
    }
    if (_status != nullptr) {
        if (!is_written || cntl->Failed()) {
            _status->OnError();
        } else {
            _status->OnResponded(true, base::cpuwide_time_us() - _received_us);
        }
    }
    ServerPrivateAccessor(_server).RemoveConcurrency(cntl);
    this->~ZheadClosure();
    free(this);
    delete cntl;
}

// ---- SendZheadPbResponse ----

SendZheadPbResponse::SendZheadPbResponse(const ZheadPbServiceAdaptor* adaptor2, Controller* cntl2,
                                         ZheadMessage* response, ZheadClosure* done2)
    : adaptor(adaptor2), cntl(cntl2), pbreq(nullptr), pbres(nullptr), ns_res(response),
      done(done2), status(nullptr) {}

SendZheadPbResponse::~SendZheadPbResponse() {
    delete pbreq;
    delete pbres;
}

void SendZheadPbResponse::Run() {
    if (!cntl->IsCloseConnection()) {
        adaptor->SerializeResponseToIOBuf(meta, cntl, pbres, ns_res);
    }
    if (adaptor->_fixes_response_version) {
        done->FixResponseVersion();
    }
    const bool is_failed = cntl->Failed();
    MethodStatus* const method_status = status;
    ZheadClosure* const closure = done;
    // The space this object lives in is the closure's: it must be gone before the closure runs.
    this->~SendZheadPbResponse();
    if (method_status != nullptr) {
        if (is_failed) {
            method_status->OnError();
        } else {
            method_status->OnResponded(true, base::cpuwide_time_us() - closure->received_us());
        }
    }
    closure->Run();
}

// ---- ZheadPbServiceAdaptor ----

ZheadPbServiceAdaptor::ZheadPbServiceAdaptor()
    : ZheadService(ZheadServiceOptions(true, sizeof(SendZheadPbResponse))),
      _fixes_response_version(false) {}

const google::protobuf::ServiceDescriptor* ZheadPbServiceAdaptor::FirstServiceOrFail(
    const Server& server, Controller* cntl) {
    google::protobuf::Service* service = server.first_service();
    if (service == nullptr) {
        cntl->SetFailed(ENOSERVICE, "No first_service in this server");
        return nullptr;
    }
    return service->GetDescriptor();
}

void ZheadPbServiceAdaptor::SetFirstMethodOrFail(const Server& server, Controller* cntl,
                                                 ZheadMeta* out_meta) {
    const google::protobuf::ServiceDescriptor* descriptor = FirstServiceOrFail(server, cntl);
    if (descriptor == nullptr) {
        return;
    }
    if (descriptor->method_count() == 0) {
        cntl->SetFailed(ENOMETHOD, "No method in service=%s", descriptor->full_name().c_str());
        return;
    }
    out_meta->set_full_method_name(descriptor->method(0)->full_name());
}

void ZheadPbServiceAdaptor::ProcessZheadRequest(const Server& server, Controller* cntl,
                                                const ZheadMessage& request,
                                                ZheadMessage* response, ZheadClosure* done) {
    SendZheadPbResponse* sender =
        new (done->additional_space()) SendZheadPbResponse(this, cntl, response, done);
    if (cntl->Failed()) {
        sender->Run();
        return;
    }
    ParseZheadMeta(server, request, cntl, &sender->meta);
    if (cntl->Failed()) {
        ZTHREAD_LOG_EVERY_SECOND(WARNING)
            << "Fail to read a request from " << cntl->remote_side() << ": " << cntl->ErrorText();
        sender->Run();
        return;
    }
    const ZheadMeta& meta = sender->meta;
    if (meta.has_log_id()) {
        cntl->set_log_id(static_cast<uint64_t>(meta.log_id()));
    }
    const Server::MethodProperty* mp = server.FindMethodPropertyByFullName(meta.full_method_name());
    if (mp == nullptr || mp->service == nullptr ||
        mp->service->GetDescriptor() == badmethod::descriptor()) {
        cntl->SetFailed(ENOMETHOD, "Fail to find method=%s", meta.full_method_name().c_str());
        sender->Run();
        return;
    }
    if (mp->status != nullptr) {
        sender->status = mp->status;
        if (!mp->status->OnRequested()) {
            cntl->SetFailed(ELIMIT, "Reached %s's max_concurrency=%d",
                            mp->method->full_name().c_str(), mp->status->max_concurrency());
            sender->Run();
            return;
        }
    }
    ControllerPrivateAccessor(cntl).set_method(mp->method);
    done->SetMethodName(mp->method->full_name());
    sender->pbreq = mp->service->GetRequestPrototype(mp->method).New();
    sender->pbres = mp->service->GetResponsePrototype(mp->method).New();
    ParseRequestFromIOBuf(meta, request, cntl, sender->pbreq);
    if (cntl->Failed()) {
        ZTHREAD_LOG_EVERY_SECOND(WARNING)
            << "Fail to read a request from " << cntl->remote_side() << ": " << cntl->ErrorText();
        sender->Run();
        return;
    }
    mp->service->CallMethod(mp->method, cntl, sender->pbreq, sender->pbres, sender);
}

}  // namespace rpc
}  // namespace zelno
