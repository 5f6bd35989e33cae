// zelno::rpc::ClosureGuard: runs a completion when it leaves scope, so that every return path of
// a function that was handed `done` runs it exactly once.
//
//   void Service::Echo(..., google::protobuf::Closure* done) {
//       zelno::rpc::ClosureGuard done_guard(done);
//       if (bad) { cntl->SetFailed(...); return; }  // done runs here
//       ...
//   }

#pragma once

#include <utility>

#include <google/protobuf/stubs/callback.h>

namespace zelno {
namespace rpc {

class ClosureGuard {
public:
    ClosureGuard() : _done(nullptr) {}
    // Takes `done` (may be null: nothing runs).
    explicit ClosureGuard(google::protobuf::Closure* done) : _done(done) {}
    ~ClosureGuard() {
        if (_done != nullptr) {
            _done->Run();
        }
    }

    // Gives the completion back without running it.
    google::protobuf::Closure* release() {
        google::protobuf::Closure* done = _done;
        _done = nullptr;
        return done;
    }

    // Runs the held completion, if any, and holds `done` instead.
    void reset(google::protobuf::Closure* done) {
        if (_done != nullptr && _done != done) {
            _done->Run();
        }
        _done = done;
    }

    bool empty() const { return _done == nullptr; }

    void swap(ClosureGuard& other) { std::swap(_done, other._done); }

private:
    ClosureGuard(const ClosureGuard&) = delete;
    ClosureGuard& operator=(const ClosureGuard&) = delete;

    google::protobuf::Closure* _done;
};

}  // namespace rpc
}  // namespace zelno
