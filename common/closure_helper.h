// Completion helpers: a closure synchronous code blocks on, one completion fanned out over several
// sub-operations, closures made from lambdas (run in place or in a fresh zthread), and a guard that
// completes a caller's closure exactly once, in a fresh zthread, on every path out of a scope.
//
//   SynchronizedClosure done;
//   start_async_read(..., &done);
//   done.wait();
//   if (!done.status().ok()) { ... }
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

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include <google/protobuf/stubs/callback.h>

#include "base/logging.h"
#include "base/status.h"
#include "raft/util.h"
#include "zthread/countdown_event.h"
#include "zthread/zthread.h"

namespace tovrafs {

// A completion a caller blocks on (see raft/util.h): the product's code and the Raft library wait
// the same way.
using raft::SynchronizedClosure;

// One parent completion fanned out over count sub-operations: sub-operation i completes through
// sub_done(i). When the last one has run, the parent gets the status of the lowest-numbered failed
// sub-operation (left untouched when all succeeded) and is run, exactly once, in the thread of that
// last completion. Up to SMALL_COUNT sub-closures live inside the group; more take one heap block.
//
// DELETE_AFTER_FINISH true: created with new, the group deletes itself after the parent ran.
// false: a local of the waiting function, destroyed with its scope after the parent signalled it.
// Lock-free: sub-operations may finish on any threads at once.
template <bool DELETE_AFTER_FINISH, unsigned SMALL_COUNT>
class alignas(64) ClosureGroup {
public:
    static_assert(SMALL_COUNT > 0, "a group keeps at least one sub-closure inside");

    class SubClosure : public raft::Closure {
    public:
        explicit SubClosure(ClosureGroup* g) : _g(g) {}
        void Run() override { _g->finish_one(); }

    private:
        ClosureGroup* _g;
    };

    // count must be positive: a group without sub-operations would never run its parent.
    ClosureGroup(size_t count, raft::Closure* done)
        : _remain_count(count), _count(count), _done(done), _extra_done_mem(nullptr) {
        CHECK_GT(count, 0u) << "a closure group needs at least one sub-operation";
        const size_t small = count < SMALL_COUNT ? count : SMALL_COUNT;
        for (size_t i = 0; i < small; ++i) {
            new (static_slot(i)) SubClosure(this);
        }
        if (count > SMALL_COUNT) {
            _extra_done_mem = malloc((count - SMALL_COUNT) * sizeof(SubClosure));
            CHECK(_extra_done_mem != nullptr) << "Fail to allocate sub-closures";
            for (size_t i = SMALL_COUNT; i < count; ++i) {
                new (extra_slot(i)) SubClosure(this);
            }
        }
    }

    ~ClosureGroup() {
        for (size_t i = 0; i < _count; ++i) {
            sub_done(i)->~SubClosure();
        }
        free(_extra_done_mem);
    }

    // The completion to hand to sub-operation i; i at or above count() is a failed check.
    SubClosure* sub_done(size_t i) {
        CHECK_LT(i, _count);
        return i < SMALL_COUNT ? static_slot(i) : extra_slot(i);
    }

    size_t count() const { return _count; }
    uint64_t remain_count() const { return _remain_count.load(std::memory_order_relaxed); }

    // One sub-operation ended; the last one completes the parent.
    void finish_one() {
        if (_remain_count.fetch_sub(1) != 1) {
            return;
        }
        for (size_t i = 0; i < _count; ++i) {
            SubClosure* sub = sub_done(i);
            if (!sub->status().ok()) {
                _done->status() = sub->status();
                break;
            }
        }
        raft::Closure* const done = _done;
        done->Run();
        // Without self-deletion the waiter may already have destroyed the group here.
        if (DELETE_AFTER_FINISH) {
            delete this;
        }
    }

private:
    ClosureGroup(const ClosureGroup&) = delete;
    ClosureGroup& operator=(const ClosureGroup&) = delete;

    SubClosure* static_slot(size_t i) {
        return reinterpret_cast<SubClosure*>(_static_done_mem) + i;
    }
    SubClosure* extra_slot(size_t i) {
        return static_cast<SubClosure*>(_extra_done_mem) + (i - SMALL_COUNT);
    }

    std::atomic<uint64_t> _remain_count;
    size_t _count;
    raft::Closure* _done;
    alignas(SubClosure) unsigned char _static_done_mem[SMALL_COUNT * sizeof(SubClosure)];
    void* _extra_done_mem;
};

// A heap completion that calls a callable with its status (base::Status& or const base::Status&)
// and then deletes itself. Made by create_closure.
template <typename L>
class ClosureWithLambda : public raft::Closure {
public:
    explicit ClosureWithLambda(const L& l) : _l(l) {}
    void Run() override {
        _l(status());
        delete this;
    }

private:
    L _l;
};

// A new heap closure holding a copy of l. Never run, it is never freed.
template <typename L>
raft::Closure* create_closure(L l) {
    return new ClosureWithLambda<L>(l);
}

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

// A heap completion whose Run() calls the callable with the status in a new background zthread
// (a failed start is a failed check) and then deletes itself there: the callable never runs in the
// thread that completed the operation. Made by create_async_closure.
template <typename P, typename L>
class AsyncClosureWithLambda : public raft::Closure {
public:
    template <typename M>
    AsyncClosureWithLambda(const P& p, M&& l) : _p(p), _l(std::forward<M>(l)) {}

    void Run() override {
        zthread_t tid;
        const int rc = zthread_start_background(&tid, nullptr, run, this);
        CHECK_EQ(0, rc) << "Fail to start zthread";
    }

    // The zthread entry: completes the closure arg, returns null.
    static void* run(void* arg) {
        AsyncClosureWithLambda* self = static_cast<AsyncClosureWithLambda*>(arg);
        self->_l(self->status());
        delete self;
        return nullptr;
    }

private:
    P _p;
    L _l;
};

// A new heap closure holding l, to be run in a fresh zthread. Never run, it is never freed.
template <typename L>
raft::Closure* create_async_closure(L&& l) {
    auto p = []() {};
    return new AsyncClosureWithLambda<decltype(p), std::decay_t<L>>(p, std::forward<L>(l));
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
