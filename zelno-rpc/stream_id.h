// zelno::rpc::StreamId: the id of a stream carried on a host connection.

#pragma once

#include <stdint.h>

namespace zelno {
namespace rpc {

typedef uint64_t StreamId;

// No stream.
const StreamId INVALID_STREAM_ID = static_cast<StreamId>(-1);

}  // namespace rpc
}  // namespace zelno
