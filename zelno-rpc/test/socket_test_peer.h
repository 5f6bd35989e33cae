// SocketTestPeer: what tests and the fuzz target read and change of a socket's internals.

#pragma once

#include <stdint.h>

#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

class SocketTestPeer {
public:
    static base::IOPortal& read_buf(Socket* socket) { return socket->_read_buf; }
    static int64_t unwritten_bytes(Socket* socket) {
        return socket->_unwritten_bytes.load(std::memory_order_relaxed);
    }
};

}  // namespace rpc
}  // namespace zelno
