#include "base/last_changed_revision.h"

#ifndef TOVRA_LAST_CHANGED_REVISION
#define TOVRA_LAST_CHANGED_REVISION "0000000000000000000000000000000000000000"
#endif

static_assert(sizeof(TOVRA_LAST_CHANGED_REVISION) == 41, "a revision has 40 hexadecimal digits");

namespace base {

const char* last_changed_revision() { return TOVRA_LAST_CHANGED_REVISION; }

}  // namespace base
