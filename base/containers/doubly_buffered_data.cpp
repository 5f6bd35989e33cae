#include "base/containers/doubly_buffered_data.h"

#include <stdio.h>

#include "base/errno.h"

namespace base {
namespace detail {

void DoublyBufferedDataLogFatal(const char* text) { fprintf(stderr, "%s\n", text); }

void DoublyBufferedDataLogInvalidKey(int key) {
    fprintf(stderr, "Check failed: false. Invalid id=%d\n", key);
}

void DoublyBufferedDataLogVectorFailure() {
    const char* reason = berror();
    fprintf(stderr, "Fail to create vector, %s\n", reason);
}

void DoublyBufferedDataLogResultMismatch(size_t ret2, size_t ret, int index) {
    fprintf(stderr, "Check failed: ret2 == ret (%zu vs %zu). index=%d\n", ret2, ret, index);
}

}  // namespace detail
}  // namespace base
