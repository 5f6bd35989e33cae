// FATAL_CHECK(condition): a CHECK that always ends the process when it fails, whatever
// --crash_on_fatal_log says. Only for conditions past which going on would read or write memory
// the code does not own; everything else uses CHECK, which logs and goes on. The condition is
// evaluated again when it fails, so it must have no side effects.

#pragma once

#include <stdlib.h>

#include "base/logging.h"

#define FATAL_CHECK(condition)   \
    do {                         \
        if (!(condition)) {      \
            CHECK(condition);    \
            ::abort();           \
        }                        \
    } while (0)
