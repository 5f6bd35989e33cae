#include "base/memory/ref_counted.h"

#include <assert.h>

#include "base/cpu_features.h"

namespace base {
namespace subtle {

RefCountedThreadSafeBase::RefCountedThreadSafeBase() : ref_count_(0), in_dtor_(false) {}

RefCountedThreadSafeBase::~RefCountedThreadSafeBase() {}

bool RefCountedThreadSafeBase::HasOneRef() const {
    return ref_count_.load(std::memory_order_acquire) == 1;
}

void RefCountedThreadSafeBase::AddRef() const {
    assert(!in_dtor_);
    ref_count_.fetch_add(1, std::memory_order_relaxed);
}

bool RefCountedThreadSafeBase::Release() const {
    assert(!in_dtor_);
    int previous = ref_count_.fetch_sub(1, std::memory_order_acq_rel);
#if defined(__x86_64__) || defined(__i386__)
    if (AtomicOps_Internalx86CPUFeatures.has_amd_lock_mb_bug) {
        __asm__ __volatile__("lfence" : : : "memory");
    }
#endif
    if (previous == 1) {
        in_dtor_ = true;
        return true;
    }
    return false;
}

}  // namespace subtle
}  // namespace base
