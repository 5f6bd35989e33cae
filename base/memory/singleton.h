// Singleton<T>: the one process-wide T, created on first use.
//
//   class LeaseManager {
//   public:
//       static LeaseManager* GetInstance() { return Singleton<LeaseManager>::get(); }
//   private:
//       friend struct DefaultSingletonTraits<LeaseManager>;
//       LeaseManager();
//   };
//
// get() is thread-safe and lock-free once the instance exists: one caller constructs it and
// concurrent first callers wait, yielding, until it is published. With DefaultSingletonTraits the
// deletion is registered with base::AtExitManager, which deletes the instance and clears the
// pointer; without a manager (as in the mount client) the instance is never deleted.
// LeakySingletonTraits never registers it.

#pragma once

#include <stdint.h>

#include <atomic>

#include "base/memory/at_exit.h"
#include "base/memory/lazy_instance.h"

namespace base {
namespace internal {

// Waits, yielding the processor, while the word is kLazyInstanceStateCreating and returns its
// final value (the instance's address, or 0 when creation produced none).
int64_t WaitForInstance(std::atomic<int64_t>* instance);

}  // namespace internal
}  // namespace base

template <typename Type>
struct DefaultSingletonTraits {
    static Type* New() { return new Type(); }
    static void Delete(Type* x) { delete x; }
    static const bool kRegisterAtExit = true;
};

template <typename Type>
struct LeakySingletonTraits : public DefaultSingletonTraits<Type> {
    static const bool kRegisterAtExit = false;
};

// DifferentiatingType lets two singletons of the same Type and Traits coexist.
template <typename Type, typename Traits = DefaultSingletonTraits<Type>,
          typename DifferentiatingType = Type>
class Singleton {
public:
    // The instance, created by Traits::New() on the first call. Null only when New() returned null;
    // the next call then tries again.
    static Type* get() {
        int64_t value = instance_.load(std::memory_order_acquire);
        if (value != 0 && value != base::internal::kLazyInstanceStateCreating) {
            return AsInstance(value);
        }
        int64_t expected = 0;
        if (instance_.compare_exchange_strong(expected, base::internal::kLazyInstanceStateCreating,
                                              std::memory_order_acquire)) {
            Type* created = Traits::New();
            instance_.store(static_cast<int64_t>(reinterpret_cast<intptr_t>(created)),
                            std::memory_order_release);
            if (created != nullptr && Traits::kRegisterAtExit) {
                base::AtExitManager::RegisterCallback(OnExit, nullptr);
            }
            return created;
        }
        return AsInstance(base::internal::WaitForInstance(&instance_));
    }

private:
    static Type* AsInstance(int64_t value) {
        return reinterpret_cast<Type*>(static_cast<intptr_t>(value));
    }

    static void OnExit(void*) {
        Traits::Delete(AsInstance(instance_.load(std::memory_order_acquire)));
        instance_.store(0, std::memory_order_release);
    }

    static std::atomic<int64_t> instance_;
};

template <typename Type, typename Traits, typename DifferentiatingType>
std::atomic<int64_t> Singleton<Type, Traits, DifferentiatingType>::instance_(0);
