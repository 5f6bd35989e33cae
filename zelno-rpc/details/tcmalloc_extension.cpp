#include "zelno-rpc/details/tcmalloc_extension.h"

#include <dlfcn.h>

#include <gperftools/malloc_extension.h>

// MallocExtension::instance() by its mangled name, referenced weakly: resolved only when tcmalloc
// is linked into the program.
extern "C" MallocExtension* _ZN15MallocExtension8instanceEv() __attribute__((weak));

namespace zelno {
namespace rpc {

namespace {

typedef MallocExtension* (*InstanceFunction)();

InstanceFunction FindInstanceFunction() {
    if (_ZN15MallocExtension8instanceEv != nullptr) {
        return _ZN15MallocExtension8instanceEv;
    }
    return reinterpret_cast<InstanceFunction>(dlsym(RTLD_NEXT, "_ZN15MallocExtension8instanceEv"));
}

}  // namespace

MallocExtension* GetTcmallocExtension() {
    static const InstanceFunction instance = FindInstanceFunction();
    return instance != nullptr ? instance() : nullptr;
}

// Without tcmalloc linked, MallocExtension's type information exists nowhere in the program, so
// the dynamic-type check of the undefined-behaviour sanitizer must not be emitted for this call.
__attribute__((no_sanitize("vptr"))) bool ReleaseTcmallocFreeMemory() {
    MallocExtension* extension = GetTcmallocExtension();
    if (extension == nullptr) {
        return false;
    }
    extension->ReleaseFreeMemory();
    return true;
}

}  // namespace rpc
}  // namespace zelno
