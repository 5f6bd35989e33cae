// Labels of the `DataSource` of a data-server read, as the client's read metrics carry them.

#pragma once

#include "proto/common.pb.h"

namespace tovrafs {

// "local", "local_forward" or "zobs" for the three values, "unknown" for any other number.
// Never null.
const char* data_source_label(int data_source);

}  // namespace tovrafs
