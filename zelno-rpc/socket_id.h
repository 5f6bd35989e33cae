// zelno::rpc::SocketId: the versioned 64-bit id of a connection. A holder addresses the socket
// anew for each use, so that an id kept past the connection's end fails cleanly instead of
// reaching the slot's next connection.

#pragma once

#include <stdint.h>

namespace zelno {
namespace rpc {

typedef uint64_t SocketId;

// No socket.
const SocketId INVALID_SOCKET_ID = static_cast<SocketId>(-1);

}  // namespace rpc
}  // namespace zelno
