// zelno::rpc::SocketId: the versioned 64-bit id of a connection. A holder addresses the socket
// anew for each use, so that an id kept past the connection's end fails cleanly instead of
// reaching the slot's next connection.
//
// The high 32 bits are the version of the socket's slot, the low 32 bits the slot in the
// process-wide pool of sockets. SocketUniquePtr is one counted reference to a socket: obtained
// from Socket::Address (zelno-rpc/socket.h), dropped when the holder goes.

#pragma once

#include <stdint.h>

#include <memory>

namespace zelno {
namespace rpc {

typedef uint64_t SocketId;

// No socket.
const SocketId INVALID_SOCKET_ID = static_cast<SocketId>(-1);

inline SocketId MakeSocketId(uint32_t version, uint32_t slot) {
    return (static_cast<uint64_t>(version) << 32) | slot;
}
inline uint32_t VersionOfSocketId(SocketId id) { return static_cast<uint32_t>(id >> 32); }
inline uint32_t SlotOfSocketId(SocketId id) { return static_cast<uint32_t>(id); }

class Socket;

// Drops one reference of a socket; null does nothing. The last reference recycles the socket.
void DereferenceSocket(Socket* socket);

struct SocketDeleter {
    void operator()(Socket* socket) const { DereferenceSocket(socket); }
};

// Holding one means holding one reference; the socket stays addressable by pointer (never
// recycled) while any reference lives, though it may be failed meanwhile.
typedef std::unique_ptr<Socket, SocketDeleter> SocketUniquePtr;

}  // namespace rpc
}  // namespace zelno
