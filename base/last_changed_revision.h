// The source revision the process was built from.

#pragma once

namespace base {

// 40 lower-case hexadecimal digits naming the commit of the checkout the build was configured
// from (supplied by the build as TOVRA_LAST_CHANGED_REVISION); 40 zeros for a build from sources
// outside a git checkout.
const char* last_changed_revision();

}  // namespace base
