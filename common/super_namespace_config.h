// The built-in configuration of the super namespace, through which the master delivers the
// process-wide metric settings.

#pragma once

#include "proto/namespace_config.pb.h"

namespace tovrafs {

// The same every time: nsid SUPER_NAMESPACE_CONFIG_NSID, a zobs namespace in creation with bucket
// "super_namespace"; the metric agent address and module settings are left for the master.
NamespaceConfig get_super_namespace_config();

}  // namespace tovrafs
