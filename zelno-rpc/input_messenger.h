// zelno::rpc::InputMessenger: turns the bytes that arrive on connections into messages and runs
// them. It holds a table of protocol handlers; when a socket becomes readable it reads into the
// socket's buffer, cuts every complete message with the protocol that fits (the one that cut the
// connection's last message first) and hands each to that protocol's processing function, each in
// a zthread of its own except the last of a read, which runs in the reading zthread.
//
// It is the SocketUser of the connections it serves and the factory of client connections. One
// process-wide client-side messenger serves every connection this process opens (its handlers
// process responses); each server's acceptor is a messenger of its own (its handlers process
// requests).
//
// Bytes from a peer that no protocol accepts, or that a protocol finds broken, fail that
// connection only (logged at WARNING); a connection whose authentication fails is failed and its
// message dropped.
//
// Threads: the table is filled at start-up (AddHandler is thread-safe) and read without locks
// afterwards; OnNewMessages runs in at most one zthread per socket at a time.

#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "base/synchronization/lock.h"
#include "zelno-rpc/input_message_base.h"
#include "zelno-rpc/parse_result.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

DECLARE_bool(log_connection_close);
DECLARE_bool(socket_keepalive);
DECLARE_int32(socket_keepalive_idle_s);
DECLARE_int32(socket_keepalive_interval_s);
DECLARE_int32(socket_keepalive_count);
DECLARE_bool(enable_switch_between_zelno_std_and_streaming_rpc);

// The handlers of one protocol in a messenger's table.
struct InputMessageHandler {
    // Cuts one message off the front of source, or says why it cannot.
    ParseResult (*parse)(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);
    // Runs one cut message and owns it from then on.
    void (*process)(InputMessageBase* message);
    // Authenticates the first message of a connection; null: no authentication.
    bool (*verify)(const InputMessageBase* message);
    // Passed to parse and stored in each message.
    const void* arg;
    // Static text.
    const char* name;
};

class InputMessenger : public SocketUser {
public:
    // Holds the messages of one read: the last one runs in place when replaced or destroyed.
    class InputMessageClosure {
    public:
        InputMessageClosure() : _msg(nullptr) {}
        ~InputMessageClosure();
        // Runs the held message in place, then holds message.
        void reset(InputMessageBase* message);
        // Hands the held message to the caller.
        InputMessageBase* release() {
            InputMessageBase* const message = _msg;
            _msg = nullptr;
            return message;
        }

    private:
        InputMessageBase* _msg;
    };

    // The bounds of one read, bytes.
    static const size_t MIN_ONCE_READ = 4096;
    static const size_t MAX_ONCE_READ = 524288;

    // An empty table of `capacity` slots.
    explicit InputMessenger(size_t capacity = MAX_PROTOCOL_SIZE);
    ~InputMessenger() override;

    // Adds the handler of a registered protocol at its protocol's number; the same handler twice
    // is accepted. 0, or -1 (logged) for a handler of no registered protocol, a slot holding
    // another handler, or a table filled by AddNonProtocolHandler.
    int AddHandler(const InputMessageHandler& handler);
    // Appends a handler of no registered protocol after the last one. 0 or -1.
    int AddNonProtocolHandler(const InputMessageHandler& handler);

    // The first filled slot named `name`, or -1.
    int FindProtocolIndex(const char* name) const;
    // The slot of a protocol; -1 when it cannot be told.
    int FindProtocolIndex(ProtocolType type) const;
    // The handler's name of a slot, or "unknown".
    const char* NameOfProtocol(int index) const;

    // Cuts one message off the socket's read buffer; *index gets the slot that answered.
    ParseResult CutInputMessage(Socket* socket, size_t* index, bool read_eof);

    // Accounts `bytes` of new input and cuts and dispatches every complete message in the
    // socket's buffer. 0 when more data is needed, -1 when the socket was failed.
    int ProcessNewMessage(Socket* socket, ssize_t bytes, bool read_eof, uint64_t received_us,
                          uint64_t base_realtime, InputMessageClosure& last_msg);

    // The read handler of a socket (its on_edge_triggered_events).
    static void OnNewMessages(Socket* socket);

    // Creates a client socket served by this messenger, with keepalive completed from the flags.
    // The result of Socket::Create.
    int Create(SocketOptions options, SocketId* id);
    int Create(const base::EndPoint& remote_side, time_t health_check_interval_s, SocketId* id);

private:
    InputMessenger(const InputMessenger&) = delete;
    InputMessenger& operator=(const InputMessenger&) = delete;

    // Allocates the table on first use for the given kind of handlers; false (logged) when it
    // holds the other kind.
    bool PrepareTable(bool non_protocol);
    ParseResult CutInputMessageLegacy(Socket* socket, size_t* index, bool read_eof);
    ParseResult CutInputMessageEnableSwitchBetweenZelnoStdAndStreamingRpc(Socket* socket,
                                                                          size_t* index,
                                                                          bool read_eof);
    // Parses with slot i; logs an over-large message.
    ParseResult ParseWith(size_t i, Socket* socket, bool read_eof);
    // The slots after a failed preferred one: every filled slot but `skipped`, in order.
    ParseResult TryOtherProtocols(Socket* socket, size_t* index, bool read_eof, int skipped,
                                  bool stop_at_rdma_hello);

    InputMessageHandler* _handlers;
    std::atomic<int> _max_index;
    bool _non_protocol;
    size_t _capacity;
    base::Lock _add_handler_mutex;
};

// The client-side messenger, created on the first call (capacity 128).
InputMessenger* get_or_new_client_side_messenger();
// The client-side messenger, or null before it exists.
InputMessenger* get_client_side_messenger();

// Runs one message (the zthread entry of queued messages).
void* ProcessInputMessage(void* message);

}  // namespace rpc
}  // namespace zelno
