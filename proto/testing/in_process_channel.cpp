#include "proto/testing/in_process_channel.h"

#include <condition_variable>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/testing/test_controller.h"

namespace tovrafs {
namespace proto_testing {

namespace {

using google::protobuf::Closure;
using google::protobuf::Message;
using google::protobuf::RpcController;

// What both sides of one call share. The caller's objects are reached only through it, and only
// until the caller stops waiting for the call.
struct CallState {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    // Cleared by a synchronous caller that gave up waiting.
    bool caller_waiting = true;

    RpcController* controller = nullptr;
    Message* response = nullptr;
    Closure* done = nullptr;

    TestController server_controller;
    std::unique_ptr<Message> server_request;
    std::unique_ptr<Message> server_response;
};

// Copies the outcome of the served call back to the caller.
void deliver(CallState* call) {
    if (call->server_controller.Failed()) {
        call->controller->SetFailed(call->server_controller.ErrorText());
        return;
    }
    if (!call->server_response->IsInitialized()) {
        call->controller->SetFailed("response is missing required fields: " +
                                    call->server_response->InitializationErrorString());
        return;
    }
    std::string wire;
    if (!call->server_response->SerializeToString(&wire) ||
        !call->response->ParseFromString(wire)) {
        call->controller->SetFailed("response does not parse");
    }
}

// The completion handed to the service; deletes itself after running, like protobuf's closures.
class ServedClosure : public Closure {
public:
    explicit ServedClosure(std::shared_ptr<CallState> call) : call_(std::move(call)) {}

    void Run() override {
        Closure* done = nullptr;
        {
            std::lock_guard<std::mutex> lock(call_->mutex);
            if (call_->caller_waiting) {
                deliver(call_.get());
                done = call_->done;
            }
            call_->ended = true;
        }
        call_->ended_cv.notify_all();
        if (done != nullptr) {
            done->Run();
        }
        delete this;
    }

private:
    std::shared_ptr<CallState> call_;
};

void fail_now(RpcController* controller, const std::string& reason, Closure* done) {
    controller->SetFailed(reason);
    if (done != nullptr) {
        done->Run();
    }
}

}  // namespace

InProcessChannel::InProcessChannel(std::chrono::milliseconds sync_timeout)
    : sync_timeout_(sync_timeout) {}

void InProcessChannel::AddService(google::protobuf::Service* service) {
    std::lock_guard<std::mutex> lock(mutex_);
    services_[service->GetDescriptor()->full_name()] = service;
}

google::protobuf::Service* InProcessChannel::find_service(const std::string& full_name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = services_.find(full_name);
    return it == services_.end() ? nullptr : it->second;
}

void InProcessChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                  RpcController* controller, const Message* request,
                                  Message* response, Closure* done) {
    google::protobuf::Service* service = find_service(method->service()->full_name());
    if (service == nullptr) {
        fail_now(controller, "no service " + method->service()->full_name(), done);
        return;
    }
    if (!request->IsInitialized()) {
        fail_now(controller,
                 "request is missing required fields: " + request->InitializationErrorString(),
                 done);
        return;
    }
    auto call = std::make_shared<CallState>();
    call->controller = controller;
    call->response = response;
    call->done = done;
    call->server_request.reset(service->GetRequestPrototype(method).New());
    call->server_response.reset(service->GetResponsePrototype(method).New());
    std::string wire;
    if (!request->SerializeToString(&wire) || !call->server_request->ParseFromString(wire)) {
        fail_now(controller, "request does not parse", done);
        return;
    }
    service->CallMethod(method, &call->server_controller, call->server_request.get(),
                        call->server_response.get(), new ServedClosure(call));
    if (done != nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    if (!call->ended_cv.wait_for(lock, sync_timeout_, [&] { return call->ended; })) {
        call->caller_waiting = false;
        controller->SetFailed("call timed out");
    }
}

}  // namespace proto_testing
}  // namespace tovrafs
