#include "base/memory/callback.h"

namespace base {
namespace internal {

void BindState::Invoke(BindStateBase* base) {
    BindState* state = static_cast<BindState*>(base);
    state->function_(state->p1_);
}

CallbackBase::CallbackBase(BindStateBase* bind_state)
    : bind_state_(bind_state), polymorphic_invoke_(nullptr) {}

CallbackBase::~CallbackBase() {}

void CallbackBase::Reset() {
    polymorphic_invoke_ = nullptr;
    bind_state_.reset();
}

bool CallbackBase::Equals(const CallbackBase& other) const {
    return bind_state_.get() == other.bind_state_.get() &&
           polymorphic_invoke_ == other.polymorphic_invoke_;
}

}  // namespace internal

Callback<void()> Bind(void (*function)(void*), void* p1) {
    return Callback<void()>(new internal::BindState(function, p1), internal::BindState::Invoke);
}

}  // namespace base
