// A VLOG site in a module of its own, for the per-module switching tests in vlog_test.cpp.

#include "base/logging.h"

void VlogFromOtherModule() {
    VLOG(1) << "other module";
}
