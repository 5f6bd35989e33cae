// The state of a data-server node as the master and the data servers report it.
//
// On the wire the value travels as a uint32 (`CheckNodeResponse.node_status`,
// `QueryBgResponse.node_status`, `NodeInfo.status`). A node in NORMAL or CLEANING serves the reads
// of its block groups.

#pragma once

#include <cstdint>

namespace tovrafs {

enum class NodeStatus : uint8_t {
    NONE = 0,
    UNSTART = 1,
    NORMAL = 2,
    DISABLE = 3,
    DEAD = 4,
    CLEANING = 5,
    CLEAN = 6,
    // One above the highest status.
    UPBOUND = 7,
};

// The lower-case name shown to operators ("none", "normal", ...); "unknown" for a wire value
// outside the enumeration. Never null.
const char* node_status_name(uint32_t wire_value);

}  // namespace tovrafs
