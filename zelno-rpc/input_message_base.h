// zelno::rpc::InputMessageBase: the base of every message a protocol cuts from a connection.
//
// A cut message holds one reference to its socket and is owned by exactly one party at a time:
// the reading zthread, a zthread queued to process it, or the protocol's processing function it
// was handed to. It ends with Destroy(), never delete. A message of a client connection counts in
// the connection's end-of-file bookkeeping: a connection the peer closed is failed only after
// every response cut before the end of file has been processed.

#pragma once

#include <stdint.h>

#include <memory>

#include "zelno-rpc/destroyable.h"
#include "zelno-rpc/socket_id.h"

namespace zelno {
namespace rpc {

class Controller;
class Socket;

void* ProcessInputMessage(void* message);

class InputMessageBase : public Destroyable {
    friend class InputMessenger;
    friend void* ProcessInputMessage(void* message);

public:
    InputMessageBase();

    // Releases the socket reference (with the end-of-file bookkeeping), then DestroyImpl().
    void Destroy() final;

    // Hands the socket reference to the caller, who owns it from then on; for processing that
    // keeps the socket beyond the message. Null when the message holds none.
    Socket* ReleaseSocket();

    Socket* socket() const { return _socket.get(); }
    // The handler's argument (a server passes itself).
    const void* arg() const { return _arg; }

    // CPU-clock microseconds at the start of the read that completed the message.
    int64_t received_us() const { return _received_us; }
    // Wall clock minus CPU clock at that read: received_us() + base_real_us() is wall-clock time.
    int64_t base_real_us() const { return _base_real_us; }
    // Wall-clock microseconds when the first bytes of this message were read.
    int64_t read_begin_time_us() const { return _read_begin_time_us; }

    // For a message cut outside the input messenger (a response carried in a stream frame):
    // takes over the reference `socket` holds, counted in the connection's end-of-file
    // bookkeeping like a cut message's, and the receive times.
    void AdoptSocket(SocketUniquePtr socket, int64_t received_us, int64_t base_real_us);

    // For a message cut from the payload of another (a call tunnelled in native frames): takes
    // `outer`'s receive times and handler argument.
    void InheritTimesAndArg(const InputMessageBase& outer);

protected:
    // Deletes the controller and drops the socket reference when still held.
    virtual ~InputMessageBase();
    // Frees the concrete message.
    virtual void DestroyImpl() = 0;

public:
    // Set by protocols.
    uint64_t _correlation_id;
    // Deleted with the message.
    std::unique_ptr<Controller> _controller;
    // Set while a request tracer is registered: wall-clock microseconds when processing began.
    int64_t _handle_begin_time_us;

private:
    int64_t _received_us;
    int64_t _base_real_us;
    SocketUniquePtr _socket;
    void (*_process)(InputMessageBase* message);
    const void* _arg;
    int64_t _read_begin_time_us;
};

}  // namespace rpc
}  // namespace zelno
