// base::ScopedFD: sole owner of one file descriptor, closed when the owner goes or is reset.
//
// The invalid value is -1. A close that fails for any reason but EINTR means the descriptor was
// not ours (closed twice, or never open): it fails a fatal check.

#pragma once

#include "base/scoped_generic.h"

namespace base {
namespace internal {

struct ScopedFDCloseTraits {
    static int InvalidValue() { return -1; }
    static void Free(int fd);
};

}  // namespace internal

typedef ScopedGeneric<int, internal::ScopedFDCloseTraits> ScopedFD;

}  // namespace base
