// The source revision the process was built from.

#pragma once

namespace base {

// 40 hexadecimal digits naming the source revision; the build may supply it through the macro
// TOVRA_LAST_CHANGED_REVISION, otherwise a fixed text of zeros.
const char* last_changed_revision();

}  // namespace base
