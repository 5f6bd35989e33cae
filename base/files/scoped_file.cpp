#include "base/files/scoped_file.h"

#include <unistd.h>

#include "base/eintr_wrapper.h"
#include "base/logging.h"

namespace base {
namespace internal {

void ScopedFDCloseTraits::Free(int fd) {
    // A failure here is a descriptor closed twice or never owned: a bug that could close a
    // descriptor another thread has just opened. The message names the check as it would read
    // in the source, and ends with the system's error text.
    if (IGNORE_EINTR(close(fd)) != 0) {
        LOGGING_PLOG_STREAM(FATAL).SetCheck() << "Check failed: 0 == IGNORE_EINTR(close(fd)). ";
    }
}

}  // namespace internal
}  // namespace base
