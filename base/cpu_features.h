// Processor facts probed once during static initialisation, read by the atomic helpers.

#pragma once

// Whether the processor needs a load fence after a locked read-modify-write to keep its ordering
// guarantees (some early 64-bit AMD parts: family 15, models 32 to 63). Written once during static
// initialisation; false before that and on every other processor.
struct AtomicOps_x86CPUFeatureStruct {
    bool has_amd_lock_mb_bug;
};
extern AtomicOps_x86CPUFeatureStruct AtomicOps_Internalx86CPUFeatures;

namespace base {

// What the probe decides for a vendor text (CPUID leaf 0) and the raw signature EAX of CPUID leaf
// 1. Exposed so the decision can be checked without such a processor.
bool HasAmdLockMemoryBarrierBug(const char* vendor, unsigned signature);

}  // namespace base
