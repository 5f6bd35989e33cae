// base::LazyInstance<T>: a process-wide T built in place on first use, for globals that must not
// run a constructor during static initialisation.
//
//   static base::LazyInstance<Registry> g_registry;           // constant-initialised, no code
//   g_registry.Get().Add(...);                                 // the first call constructs
//
// Exactly one thread constructs; concurrent first callers wait, yielding, until it has finished.
// The default traits register the destruction with base::AtExitManager (so without a manager the
// instance lives until the process ends); LazyInstance<T>::Leaky never destroys it.

#pragma once

#include <stdint.h>

#include <atomic>
#include <new>

namespace base {
namespace internal {

// The state word of a lazy instance: 0 before creation, kLazyInstanceStateCreating while one thread
// constructs, the instance's address afterwards.
constexpr int64_t kLazyInstanceStateCreating = 1;

// Changes the state from 0 to creating and returns true: the caller must now construct the
// instance and call CompleteLazyInstance. Otherwise waits, yielding the processor, while another
// thread constructs, and returns false: the state then holds the instance.
bool NeedsLazyInstance(std::atomic<int64_t>* state);

// Publishes new_instance in the state (a release store). With a dtor, registers
// dtor(lazy_instance) with AtExitManager::RegisterCallback.
void CompleteLazyInstance(std::atomic<int64_t>* state, int64_t new_instance, void* lazy_instance,
                          void (*dtor)(void*));

}  // namespace internal

template <typename Type>
struct DefaultLazyInstanceTraits {
    static const bool kRegisterOnExit = true;
    static Type* New(void* instance) { return new (instance) Type(); }
    static void Delete(Type* instance) { instance->~Type(); }
};

template <typename Type>
struct LeakyLazyInstanceTraits {
    static const bool kRegisterOnExit = false;
    static Type* New(void* instance) { return new (instance) Type(); }
    static void Delete(Type* instance) {}
};

template <typename Type, typename Traits = DefaultLazyInstanceTraits<Type>>
class LazyInstance {
public:
    typedef LazyInstance<Type, LeakyLazyInstanceTraits<Type>> Leaky;

    constexpr LazyInstance() : private_instance_(0), private_buf_() {}

    Type& Get() { return *Pointer(); }

    Type* Pointer() {
        int64_t value = private_instance_.load(std::memory_order_acquire);
        if (value != 0 && value != internal::kLazyInstanceStateCreating) {
            return AsInstance(value);
        }
        if (internal::NeedsLazyInstance(&private_instance_)) {
            Type* created = Traits::New(private_buf_);
            internal::CompleteLazyInstance(&private_instance_,
                                           static_cast<int64_t>(reinterpret_cast<intptr_t>(created)),
                                           this, Traits::kRegisterOnExit ? OnExit : nullptr);
        }
        return AsInstance(private_instance_.load(std::memory_order_acquire));
    }

private:
    static Type* AsInstance(int64_t value) {
        return reinterpret_cast<Type*>(static_cast<intptr_t>(value));
    }

    // Run by the exit manager; afterwards the next Get() constructs a fresh instance.
    static void OnExit(void* lazy_instance) {
        LazyInstance* self = static_cast<LazyInstance*>(lazy_instance);
        Traits::Delete(AsInstance(self->private_instance_.load(std::memory_order_acquire)));
        self->private_instance_.store(0, std::memory_order_release);
    }

    std::atomic<int64_t> private_instance_;
    alignas(Type) char private_buf_[sizeof(Type)];

    LazyInstance(const LazyInstance&) = delete;
    LazyInstance& operator=(const LazyInstance&) = delete;
};

}  // namespace base
