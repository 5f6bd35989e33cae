// A toy length-prefixed protocol for the tests of connections: a frame is "TOYP", the payload's
// size as a 32-bit big-endian number, then the payload. Registered under a protocol number no real
// protocol uses; cut messages go to a process-wide inbox (client side) or are answered with
// "echo:" and the payload (server side).

#pragma once

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/iobuf.h"
#include "zelno-rpc/input_message_base.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/parse_result.h"

namespace zelno {
namespace rpc {
namespace toy {

const ProtocolType PROTOCOL_TOY = static_cast<ProtocolType>(120);
// Larger payloads are refused as too big.
const size_t MAX_PAYLOAD_SIZE = 16 * 1024 * 1024;

struct ToyMessage : public InputMessageBase {
    base::IOBuf payload;
    void DestroyImpl() override { delete this; }
};

// The frame of a payload.
base::IOBuf Frame(const std::string& payload);
// Cuts the frames of a byte string; false when it does not end on a frame boundary or holds
// something else.
bool SplitFrames(const std::string& bytes, std::vector<std::string>* payloads);

ParseResult Parse(base::IOBuf* source, Socket* socket, bool read_eof, const void* arg);
// Client side: the payload goes to the inbox.
void ProcessResponse(InputMessageBase* message);
// Server side: answers "echo:" and the payload on the message's socket.
void ProcessRequest(InputMessageBase* message);

// Registers a test protocol whose requests and responses are both processed by process; the
// process ends when it cannot.
void RegisterProtocolOrDie(ProtocolType type,
                           ParseResult (*parse)(base::IOBuf*, Socket*, bool, const void*),
                           void (*process_request)(InputMessageBase*),
                           void (*process_response)(InputMessageBase*), const char* name);

// Registers the protocol and its client-side handler, once per process.
void RegisterOnce();

// A server-side messenger of the toy protocol; verify (may be null) authenticates connections.
void AddServerHandler(InputMessenger* messenger, bool (*verify)(const InputMessageBase*));

// The payloads processed by ProcessResponse, in processing order.
class Inbox {
public:
    static Inbox* Get();
    void Push(const std::string& payload);
    // Waits (bounded) until at least count payloads arrived; false on time-out.
    bool WaitFor(size_t count, int timeout_ms);
    std::vector<std::string> Take();

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    std::vector<std::string> _payloads;
};

}  // namespace toy
}  // namespace rpc
}  // namespace zelno
