// Ordering and hashing of RequestId, the identity of a client request that makes retries safe:
// the client node (ip, port) and the client's log id. The retry mark takes no part, so a retry
// and its first attempt are one key.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/containers/flat_map.h"
#include "proto/common.pb.h"

namespace tovrafs {

// By log id (unsigned), then the node's port (signed), then its ip (unsigned).
bool operator<(const RequestId& lhs, const RequestId& rhs);

// MurmurHash3_x86_32, seed 0, over the node's ip (4 bytes), port (4 bytes) and the log id
// (8 bytes) in native byte order; a request without a node hashes ip 0 and port 0.
uint32_t hash_request_id(const RequestId& request);

}  // namespace tovrafs

namespace base {

template <>
struct DefaultHasher<tovrafs::RequestId> {
    size_t operator()(const tovrafs::RequestId& request) const {
        return tovrafs::hash_request_id(request);
    }
};

}  // namespace base
