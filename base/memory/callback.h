// A bound callback that takes no argument: base::Callback<void()>.
//
// The bound state (the function and its arguments) lives in a reference-counted BindStateBase;
// copies of a callback share it, and the last copy to go deletes it. Copies may live on different
// threads; one callback object is not itself thread-safe.

#pragma once

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"

namespace base {
namespace internal {

// What a callback runs: a function and the arguments bound to it. Deleted through the virtual
// destructor when the last callback sharing it goes.
class BindStateBase : public RefCountedThreadSafe<BindStateBase> {
protected:
    friend class RefCountedThreadSafe<BindStateBase>;
    virtual ~BindStateBase() {}
};

// A plain function with one pointer argument.
class BindState : public BindStateBase {
public:
    typedef void (*Function)(void*);

    BindState(Function function, void* p1) : function_(function), p1_(p1) {}

    // The invoker of callbacks built on this state.
    static void Invoke(BindStateBase* base);

private:
    ~BindState() override {}

    Function function_;
    void* p1_;
};

// The type-independent part of every callback.
class CallbackBase {
public:
    // True when nothing is bound.
    bool is_null() const { return bind_state_.get() == nullptr; }

    // Releases the bound state and clears the invoker: the callback becomes null.
    void Reset();

protected:
    // Stored as a function without arguments; each Callback<Sig> casts it back to its own invoker.
    typedef void (*InvokeFuncStorage)();

    // Takes a reference to `bind_state` when not null. No invoker yet.
    explicit CallbackBase(BindStateBase* bind_state);
    ~CallbackBase();

    // Same bound state and same invoker.
    bool Equals(const CallbackBase& other) const;

    scoped_refptr<BindStateBase> bind_state_;
    InvokeFuncStorage polymorphic_invoke_;
};

}  // namespace internal

template <typename Signature>
class Callback;

template <>
class Callback<void()> : public internal::CallbackBase {
public:
    typedef void (*PolymorphicInvoke)(internal::BindStateBase*);

    Callback() : CallbackBase(nullptr) {}

    // Runs `invoke` on `bind_state` when called.
    Callback(internal::BindStateBase* bind_state, PolymorphicInvoke invoke)
        : CallbackBase(bind_state) {
        polymorphic_invoke_ = reinterpret_cast<InvokeFuncStorage>(invoke);
    }

    bool Equals(const Callback& other) const { return CallbackBase::Equals(other); }

    // Runs the bound function. Must not be called on a null callback.
    void Run() const {
        reinterpret_cast<PolymorphicInvoke>(polymorphic_invoke_)(bind_state_.get());
    }
};

// A callback that runs function(p1).
Callback<void()> Bind(void (*function)(void*), void* p1);

}  // namespace base
