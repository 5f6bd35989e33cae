// Where a namespace's metadata requests go: the current leader of the namespace's metadata group,
// with every member of the group as a backup address, looked up anew for each request through the
// namespace-configuration cache and the group's leader tracker. Thread-safe; may block while the
// cache asks the master for a configuration it does not hold.

#pragma once

#include <stdint.h>

#include "base/endpoint.h"
#include "base/status.h"
#include "common/rpc_call.h"

namespace tovrafs {

// Sets *options to the default call options with a fresh backup list of every member, and
// *leader to the group's leader (a member when none is known, 0.0.0.0:0 when the group has none).
// EIO "ns not found" when the namespace's configuration cannot be had or its group has no tracker;
// *leader and *options are then untouched.
base::Status find_metadata_group(uint64_t nsid, base::EndPoint* leader, RpcCallOptions* options);

}  // namespace tovrafs
