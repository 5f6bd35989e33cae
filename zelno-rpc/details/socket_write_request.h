// Socket::WriteRequest: one queued write of a socket. Internal to the socket's write and connect
// paths.
//
// Requests come from a process-wide object pool and are never freed; each goes back with empty
// data. `next` links the queue: a producer swaps itself in as the queue's head, then stores the
// previous head into its `next` (UNCONNECTED in between), and the writer turns the chain around so
// that requests go out in push order.

#pragma once

#include <stdint.h>

#include "base/iobuf.h"
#include "zelno-rpc/socket.h"
#include "zthread/id.h"

namespace zelno {
namespace rpc {

struct Socket::WriteRequest {
    // A request that was pushed but whose `next` is not stored yet.
    static WriteRequest* const UNCONNECTED;

    // The bytes still to write; writing cuts from the front.
    base::IOBuf data;
    // Read and written with acquire/release: a pusher stores it after publishing the request.
    WriteRequest* next;
    zthread_id_t id_wait;
    // Set when the request is handed to a connect completion or to KeepWrite, which then own one
    // reference to the socket.
    Socket* socket;

    uint32_t pipelined_count() const {
        return static_cast<uint32_t>((_pc_and_udmsg >> 48) & 0x7FFF);
    }
    bool is_with_auth() const { return (_pc_and_udmsg & (1ULL << 63)) != 0; }
    void clear_pipelined_count_and_with_auth() { _pc_and_udmsg &= 0xFFFFFFFFFFFFULL; }
    // The message not yet rendered, whose bytes are not counted as unwritten yet; null for raw
    // bytes, which Write counts when it queues them.
    SocketMessage* user_message() const {
        return reinterpret_cast<SocketMessage*>(_pc_and_udmsg & 0xFFFFFFFFFFFFULL);
    }
    void clear_user_message() { _pc_and_udmsg &= 0xFFFF000000000000ULL; }
    void set_pipelined_count_and_user_message(uint32_t pipelined_count, SocketMessage* message,
                                              bool with_auth) {
        _pc_and_udmsg = (static_cast<uint64_t>(pipelined_count & 0x7FFF) << 48) |
                        reinterpret_cast<uint64_t>(message) | (with_auth ? (1ULL << 63) : 0);
    }
    // Forgets the count and mark; a message not yet rendered is rendered without a socket (which
    // destroys it). True when the request had such a message, whose bytes were never counted.
    bool reset_pipelined_count_and_user_message();

    // Runs once, in the thread that will write the request, before its first write: renders a
    // message (counting its bytes as unwritten) and records the pipelined responses.
    void Setup(Socket* socket);

private:
    uint64_t _pc_and_udmsg;
};

}  // namespace rpc
}  // namespace zelno
