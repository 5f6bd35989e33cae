// zelno::rpc::Context: the propagated tags and the deadline of a served request, which follow the
// request into the client calls made while serving it.
//
// The server side makes one per request from the tags that came with it and makes it the current
// thread's parent context (AsParent) while the method runs; a channel call made in that thread
// without a context of its own takes the parent, and the native protocol sends its tags with the
// request. Contexts are shared through counted pointers (boost::intrusive_ptr) and recycled
// through an object pool, because one is made per request: never delete one, and never hold one
// as a plain SharedObject pointer (the last reference must come back through Context's own
// release, which returns it to the pool).
//
// Reference counting is atomic. The tags are not locked: a context is written while the server
// builds it and only read afterwards.

#pragma once

#include <stdint.h>

#include <ostream>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "proto/zelno/rpc/options.pb.h"
#include "zelno-rpc/describable.h"
#include "zelno-rpc/shared_object.h"

namespace zelno {
namespace rpc {

class Context : public SharedObject, public Describable {
public:
    // A fresh context (no tags, no deadline) holding one reference; null when the pool cannot
    // supply one.
    static boost::intrusive_ptr<Context> CreateContext();

    // The current thread's parent context, without a reference; null when there is none. The
    // slot follows a user-space thread from worker to worker.
    static const Context* CurrentParent();

    // A fresh context with copies of the tags and the deadline; null when the pool cannot supply
    // one.
    boost::intrusive_ptr<Context> Clone() const;

    // False for an empty key or when no tag has it; otherwise copies the value of the first tag
    // with that key into *value.
    bool FindValue(const std::string& key, std::string* value) const;

    const PropagatedTags& propagated_tags() const { return _propagated_tags; }
    PropagatedTags* mutable_propagated_tags() { return &_propagated_tags; }

    // The request's deadline in ms; -1 when it has none.
    int64_t req_deadline_ms() const { return _req_deadline_ms; }
    void set_req_deadline_ms(int64_t deadline_ms) { _req_deadline_ms = deadline_ms; }

    // Makes this the current thread's parent context. The slot holds no reference: the caller
    // keeps one until it calls EndAsParent.
    void AsParent() const;
    // Clears the parent slot only when it points to this context.
    void EndAsParent() const;

    // Drops one reference; the last one clears the context and returns it to the pool.
    void RemoveRefManually() const;

    // The tags in protobuf binary form; "propagated_tags serialize fail" when they cannot be
    // serialized (a tag lacks its key or value).
    void Describe(std::ostream& os, const DescribeOptions& options) const override;
    // The tags as JSON; on a failed conversion a WARNING "pb to json for pro_tag fail, err=" with
    // the reason, and whatever text was produced.
    std::string DescribeStr() const;

    // For the object pool only; use CreateContext.
    Context();
    ~Context() override;

private:
    PropagatedTags _propagated_tags;
    int64_t _req_deadline_ms;
};

// The hooks of boost::intrusive_ptr for contexts, which go back to their pool.
inline void intrusive_ptr_add_ref(const Context* context) { context->AddRefManually(); }
inline void intrusive_ptr_release(const Context* context) { context->RemoveRefManually(); }

}  // namespace rpc
}  // namespace zelno
