// Marking objects that are never freed by design, so that the leak checker of the address
// sanitizer build does not report them. Use it only where the object must outlive every possible
// holder of a pointer to it and no owner keeps it reachable; an object that a static pointer can
// hold is better kept there.

#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TOVRA_HAS_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TOVRA_HAS_LEAK_CHECKER 1
#endif
#endif

#ifdef TOVRA_HAS_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace base {
namespace debug {

// Tells the leak checker that object, the start of a heap block, is deliberately kept for the
// rest of the process; what it points to counts as reachable through it. Null is ignored. Does
// nothing outside sanitizer builds.
inline void AnnotateLeakingObject(const void* object) {
#ifdef TOVRA_HAS_LEAK_CHECKER
    if (object != nullptr) {
        __lsan_ignore_object(object);
    }
#else
    (void)object;
#endif
}

}  // namespace debug
}  // namespace base
