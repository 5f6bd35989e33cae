// A plain RpcController for tests: it records a failure text and a cancellation, nothing else.
// Used by InProcessChannel on both sides of a call, and by tests that call a service directly.

#pragma once

#include <mutex>
#include <string>

#include <google/protobuf/service.h>

namespace tovrafs {
namespace proto_testing {

class TestController : public google::protobuf::RpcController {
public:
    TestController() = default;
    // Runs a cancel callback that is still pending, as after a call's completion.
    ~TestController() override;

    // Clears the failure and the cancellation; a pending cancel callback runs first, as after the
    // call's completion.
    void Reset() override;
    bool Failed() const override;
    std::string ErrorText() const override;
    // Marks the call cancelled and runs the callback given to NotifyOnCancel, once.
    void StartCancel() override;
    // Records the failure; a later SetFailed replaces the text.
    void SetFailed(const std::string& reason) override;
    bool IsCanceled() const override;
    // Runs `callback` once: at once when the call is already cancelled, else on StartCancel, Reset
    // or destruction, whichever comes first.
    void NotifyOnCancel(google::protobuf::Closure* callback) override;

private:
    mutable std::mutex mutex_;
    bool failed_ = false;
    bool canceled_ = false;
    std::string error_text_;
    google::protobuf::Closure* cancel_callback_ = nullptr;
};

}  // namespace proto_testing
}  // namespace tovrafs
