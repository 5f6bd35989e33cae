#include "base/cpu_features.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

AtomicOps_x86CPUFeatureStruct AtomicOps_Internalx86CPUFeatures = {false};

namespace base {

bool HasAmdLockMemoryBarrierBug(const char* vendor, unsigned signature) {
    unsigned family = (signature >> 8) & 0xF;
    unsigned model = (signature >> 4) & 0xF;
    if (family == 0xF) {
        family += (signature >> 20) & 0xFF;
        model += ((signature >> 16) & 0xF) << 4;
    }
    return strcmp(vendor, "AuthenticAMD") == 0 && family == 15 && model >= 32 && model <= 63;
}

namespace {

void ProbeCpuFeatures() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        return;
    }
    // The vendor text is spread over EBX, EDX, ECX in that order.
    char vendor[13];
    memcpy(vendor, &ebx, 4);
    memcpy(vendor + 4, &edx, 4);
    memcpy(vendor + 8, &ecx, 4);
    vendor[12] = '\0';
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return;
    }
    // Threads started by other files' static initialisers (metric samplers) may already read the
    // flag: it is written only on the old processors that need it, never to restate false.
    if (HasAmdLockMemoryBarrierBug(vendor, eax)) {
        AtomicOps_Internalx86CPUFeatures.has_amd_lock_mb_bug = true;
    }
#endif
}

struct CpuFeaturesProbe {
    CpuFeaturesProbe() { ProbeCpuFeatures(); }
} g_cpu_features_probe;

}  // namespace
}  // namespace base
