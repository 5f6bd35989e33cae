#include "proto/testing/test_controller.h"

namespace tovrafs {
namespace proto_testing {

TestController::~TestController() {
    if (cancel_callback_ != nullptr) {
        cancel_callback_->Run();
    }
}

void TestController::Reset() {
    google::protobuf::Closure* callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = false;
        canceled_ = false;
        error_text_.clear();
        callback = cancel_callback_;
        cancel_callback_ = nullptr;
    }
    if (callback != nullptr) {
        callback->Run();
    }
}

bool TestController::Failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

std::string TestController::ErrorText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_text_;
}

void TestController::StartCancel() {
    google::protobuf::Closure* callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        canceled_ = true;
        callback = cancel_callback_;
        cancel_callback_ = nullptr;
    }
    if (callback != nullptr) {
        callback->Run();
    }
}

void TestController::SetFailed(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    error_text_ = reason;
}

bool TestController::IsCanceled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return canceled_;
}

void TestController::NotifyOnCancel(google::protobuf::Closure* callback) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!canceled_) {
            cancel_callback_ = callback;
            return;
        }
    }
    callback->Run();
}

}  // namespace proto_testing
}  // namespace tovrafs
