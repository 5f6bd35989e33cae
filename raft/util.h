// The completion callback that carries a status, and runners that call a completion in a new
// zthread instead of on the caller's stack.

#pragma once

#include <google/protobuf/stubs/callback.h>

#include "base/status.h"

namespace raft {

// A completion with a status (success on construction). Each subclass decides in Run() whether
// it deletes itself, signals a waiter or both.
class Closure : public google::protobuf::Closure {
public:
    base::Status& status() { return _st; }
    const base::Status& status() const { return _st; }

private:
    base::Status _st;
};

// Runs done->Run() (nothing for null) in a new background zthread, on the worker's own stack when
// in_pthread. When no zthread can be started the error is logged and done runs in the caller.
void run_closure_in_zthread(google::protobuf::Closure* done, bool in_pthread = false);

// The same without waking an idle worker at once (ZTHREAD_NOSIGNAL); the caller signals the
// workers afterwards with zthread_flush.
void run_closure_in_zthread_nosig(google::protobuf::Closure* done, bool in_pthread = false);

}  // namespace raft
