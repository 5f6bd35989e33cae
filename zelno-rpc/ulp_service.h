// zelno::rpc::UlpService: the base of the handler a server names in ServerOptions::ulp_service to
// serve the ulp protocol, whose requests carry no method name the server could route by. The
// protocol's server side calls ProcessUlpRequest once per request.
//
// Created by the user; owned by the server once its options are given to Start.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include <google/protobuf/stubs/callback.h>

#include "zelno-rpc/details/unrouted_service.h"
#include "zelno-rpc/ulp_message.h"

namespace zelno {
namespace rpc {

class Controller;
class Server;
class Span;
class UlpClosure;
class InputMessageBase;

namespace policy {
void ProcessUlpRequest(InputMessageBase* msg_base);
}  // namespace policy

// additional_space is reserved behind each UlpClosure.
using UlpServiceOptions = UnroutedServiceOptions;

class UlpService : public UnroutedService {
public:
    // With statistics, no additional space.
    UlpService() : UnroutedService(UlpServiceOptions(true, 0)) {}
    explicit UlpService(const UlpServiceOptions& options) : UnroutedService(options) {}

    // Fills *response (or fails controller) and calls done->Run() exactly once, at any time and
    // from any thread. Called concurrently for different requests.
    virtual void ProcessUlpRequest(const Server& server, Controller* controller,
                                    const UlpMessage& request, UlpMessage* response,
                                    UlpClosure* done) = 0;
};

// The done closure of one served ulp request: Run() writes the response (the request's head with
// the response body's length, then the body) on the request's connection, or closes the
// connection when the controller asks for it, ends the call's accounting and frees itself.
//
// Made by the ulp protocol in one allocation with the service's additional space behind it; the
// service gets it in ProcessUlpRequest and must run it exactly once, from any thread.
class UlpClosure : public google::protobuf::Closure {
public:
    // additional_space: the bytes behind the closure, or null when the service asked for none.
    explicit UlpClosure(void* additional_space);

    void Run() override;

    // Nothing is written when the closure runs (the accounting still happens).
    void DoNotRespond() { _do_respond = false; }
    // Renames the call's server span, when it has one.
    void SetMethodName(const std::string& full_method_name);

    const UlpMessage& request() const { return _request; }
    UlpMessage* response() { return &_response; }
    void* additional_space() { return _additional_space; }
    Controller* controller() { return _controller.get(); }

private:
    friend void policy::ProcessUlpRequest(InputMessageBase* msg_base);
    // Logs the failed call's error text (with log_error_text) and releases both bodies; only
    // Run() destroys a closure.
    ~UlpClosure() override;

    const Server* _server;
    int64_t _received_us;
    UlpMessage _request;
    UlpMessage _response;
    bool _do_respond;
    void* _additional_space;
    std::unique_ptr<Controller> _controller;
    Span* _span;
};

}  // namespace rpc
}  // namespace zelno
