// zelno::rpc::SocketMessage: a message that renders its bytes late, in the thread that writes the
// connection, instead of in the caller's. Protocols whose bytes depend on the connection's state
// at the moment of writing (a sequence number, a stream's window) hand one to Socket::Write.

#pragma once

#include <stddef.h>

#include <memory>

#include "base/iobuf.h"
#include "base/status.h"

namespace zelno {
namespace rpc {

class Socket;

class SocketMessage {
public:
    virtual ~SocketMessage() {}

    // Appends the message's bytes to *out and destroys the message (the caller must not touch it
    // afterwards). `socket` is the connection being written, or null when the message is being
    // discarded unwritten. A failed status fails only this message's call (its code and text go
    // to the write's call id).
    virtual base::Status AppendAndDestroySelf(base::IOBuf* out, Socket* socket) = 0;

    // The expected number of bytes; a hint only.
    virtual size_t EstimatedByteSize() { return 0; }
};

// Discards a message that was never handed to a socket: renders it into scratch with no socket,
// which destroys it.
struct SocketMessageDiscarder {
    void operator()(SocketMessage* message) const {
        if (message != nullptr) {
            base::IOBuf scratch;
            message->AppendAndDestroySelf(&scratch, nullptr);
        }
    }
};

// The owner of a message until Socket::Write takes it over.
typedef std::unique_ptr<SocketMessage, SocketMessageDiscarder> SocketMessagePtr;

}  // namespace rpc
}  // namespace zelno
