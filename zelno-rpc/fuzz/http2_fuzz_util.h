// Helpers of the HPACK and HTTP/2 fuzz targets.

#pragma once

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include "base/logging.h"

namespace zelno {
namespace rpc {
namespace fuzzutil {

// Aborts the run, which libFuzzer reports with the input, when a property is broken.
inline void Check(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "broken: %s\n", what);
        abort();
    }
}

// For LLVMFuzzerInitialize. Refused input is logged at ERROR: quiet, so that the run goes at full
// speed. Every run builds and drops a few tables of some hundred kilobytes; without the malloc
// thresholds glibc gives the heap's top back to the kernel after each run, which costs more than
// the run itself.
inline void PrepareFastRuns() {
    logging::SetMinLogLevel(logging::ZLOG_FATAL);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
}

}  // namespace fuzzutil
}  // namespace rpc
}  // namespace zelno
