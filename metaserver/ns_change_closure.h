// NsChangeClosure: the completion that travels with one replicated namespace change. It carries the
// change's NsChangeMeta (serialized into the batch's user meta by the writer) and a context pointer
// for the step that applies the change. It runs exactly once: on the proposing replica from the
// namespace's apply step (on_change), or with the failure when the batch is not applied.
//
// The plain form only deletes itself when run; NsChangeClosureWithLambda calls its function with
// the closure's status first. Neither is thread-safe; the one who runs it gives it up.

#pragma once

#include <utility>

#include "proto/namespace.pb.h"
#include "raft/util.h"

namespace tovrafs {

class NsChangeClosure : public raft::Closure {
public:
    NsChangeClosure() : _context(nullptr) {}
    ~NsChangeClosure() override {}

    void Run() override { delete this; }

    NsChangeMeta& meta() { return _meta; }
    const NsChangeMeta& meta() const { return _meta; }
    // Not owned; null unless set.
    void* context() const { return _context; }
    void set_context(void* context) { _context = context; }

private:
    NsChangeMeta _meta;
    void* _context;
};

template <typename L>
class NsChangeClosureWithLambda : public NsChangeClosure {
public:
    explicit NsChangeClosureWithLambda(L&& l) : _l(std::move(l)) {}
    explicit NsChangeClosureWithLambda(const L& l) : _l(l) {}

    void Run() override {
        _l(status());
        delete this;
    }

private:
    L _l;
};

}  // namespace tovrafs
