// An RpcChannel that serves each call in the calling process, so that client code that calls the
// product's services through their generated stubs can be tested without the RPC framework.
//
// A call goes as it would over the wire: the request must be complete (the framework refuses to
// send one with a required field unset), it reaches the service as a serialised copy, and the
// response comes back the same way, so a service never shares a message with its caller. A failure
// that the service sets on its controller (the generated "Method x() not implemented." included)
// fails the caller's controller with the same text.

#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include <google/protobuf/service.h>

namespace tovrafs {
namespace proto_testing {

class InProcessChannel : public google::protobuf::RpcChannel {
public:
    // A synchronous call (no `done`) that the service has not completed within `sync_timeout`
    // fails with "call timed out"; its late completion then touches neither the caller's
    // controller nor its response.
    explicit InProcessChannel(
        std::chrono::milliseconds sync_timeout = std::chrono::milliseconds(10000));
    ~InProcessChannel() override = default;

    // Serves the methods of `service` (not owned), replacing a service of the same full name. The
    // service must outlive the channel and every call in flight. Thread-safe.
    void AddService(google::protobuf::Service* service);

    // Asynchronous when `done` is set: `done` runs exactly once, in the thread that completes the
    // service's own closure, or at once in the caller's thread when the call fails before it
    // reaches the service (no such service, incomplete request). Synchronous otherwise: returns
    // once the call has ended or timed out. The controller must fail cleanly (any RpcController
    // works); `request` and `response` must stay valid until the call ends.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request,
                    google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;

private:
    google::protobuf::Service* find_service(const std::string& full_name);

    const std::chrono::milliseconds sync_timeout_;
    std::mutex mutex_;
    std::unordered_map<std::string, google::protobuf::Service*> services_;
};

}  // namespace proto_testing
}  // namespace tovrafs
