#include "base/metrics/file_error_histogram.h"

#include <errno.h>

#include "base/metrics/sparse_histogram.h"

namespace base {

HistogramBase* UnknownFileErrorHistogram() {
    static HistogramBase* const histogram = SparseHistogram::FactoryGet(
        "PlatformFile.UnknownErrors.Posix", HistogramBase::kUmaTargetedHistogramFlag);
    return histogram;
}

void RecordUnknownFileError(int os_error) {
    const int saved_errno = errno;
    UnknownFileErrorHistogram()->Add(os_error);
    errno = saved_errno;
}

}  // namespace base
