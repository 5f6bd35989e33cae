// Completion helpers: closures made from lambdas, and a guard that completes a caller's closure
// exactly once, in a fresh zthread, on every path out of a scope.
//
//   void on_reply(google::protobuf::Closure* done) {
//       tovrafs::AsyncClosureGuard guard(done);   // runs done in a new zthread at scope exit
//       if (must_forward) {
//           forward_async(guard.release());        // someone else completes it now
//       }
//   }
//
// The helpers hold no global state and take no lock.

#pragma once

#include <utility>

#include <google/protobuf/stubs/callback.h>

namespace tovrafs {

// A heap completion that calls a callable without arguments and then deletes itself. Made by
// create_pb_closure; whoever completes the operation calls Run() exactly once.
template <typename L>
class PbClosureWithLambda : public google::protobuf::Closure {
public:
    explicit PbClosureWithLambda(const L& l) : _l(l) {}
    void Run() override {
        _l();
        delete this;
    }

private:
    L _l;
};

// A new heap closure holding a copy of l. Never run, it is never freed.
template <typename L>
google::protobuf::Closure* create_pb_closure(L l) {
    return new PbClosureWithLambda<L>(l);
}

// Scope guard over a caller's completion: its destructor runs the held closure in a new background
// zthread (a failed start is a failed check). Not copyable; used by one thread.
class AsyncClosureGuard {
public:
    explicit AsyncClosureGuard(google::protobuf::Closure* done) : _done(done) {}
    ~AsyncClosureGuard();

    // Gives up the closure (the destructor then does nothing) and returns it; null when none.
    google::protobuf::Closure* release() {
        google::protobuf::Closure* done = _done;
        _done = nullptr;
        return done;
    }

    // The zthread entry: runs the closure arg, returns null.
    static void* run(void* arg);

private:
    AsyncClosureGuard(const AsyncClosureGuard&) = delete;
    AsyncClosureGuard& operator=(const AsyncClosureGuard&) = delete;

    google::protobuf::Closure* _done;
};

}  // namespace tovrafs
