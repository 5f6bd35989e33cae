// The state of a data pool as the master reports it in `PoolInfo.status` (a uint32 on the wire).

#pragma once

#include <cstdint>

namespace tovrafs {

enum class PoolStatus : uint8_t {
    NONE = 0,
    CREATE = 1,
    REBUILDING = 2,
    NORMAL = 3,
    ABNORMAL = 4,
    DROP = 5,
    // One above the highest status.
    UPBOUND = 6,
};

// The lower-case name shown to operators ("none", "normal", ...); "unknown" for a wire value
// outside the enumeration. Never null.
const char* pool_status_name(uint32_t wire_value);

}  // namespace tovrafs
