// libFuzzer target of the input messenger: arbitrary bytes, split at arbitrary points, arrive on
// a server or a client connection whose messenger knows the toy length-prefixed protocol and a
// line protocol. Whatever a peer sends must fail at most its own connection: a failed check (a
// FATAL log) aborts the run.
//
// Input: the first byte chooses the side (bit 0: client), authentication (bit 1: a verifier that
// refuses frames starting with "deny") and the cutting procedure (bit 2); then chunks follow, each
// a length byte and up to that many bytes, each delivered as one read.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <gflags/gflags.h>

#include "base/clock.h"
#include "base/logging.h"
#include "zelno-rpc/input_messenger.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/test/socket_test_peer.h"
#include "zelno-rpc/test/toy_protocol.h"

namespace zelno {
namespace rpc {
namespace {

const ProtocolType PROTOCOL_TOY_SINK = static_cast<ProtocolType>(121);
const ProtocolType PROTOCOL_LINE = static_cast<ProtocolType>(122);
// A line longer than this without its end is broken.
const size_t MAX_LINE = 256;

struct LineMessage : public InputMessageBase {
    std::string line;
    void DestroyImpl() override { delete this; }
};

// Lines that start with '#' and end with '\n'.
ParseResult ParseLine(base::IOBuf* source, Socket*, bool read_eof, const void*) {
    char first = 0;
    if (source->copy_to(static_cast<void*>(&first), 1) == 0) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    if (first != '#') {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    std::string head;
    source->copy_to(&head, MAX_LINE + 1);
    const size_t end = head.find('\n');
    if (end == std::string::npos) {
        if (head.size() > MAX_LINE || read_eof) {
            return MakeParseError(PARSE_ERROR_ABSOLUTELY_WRONG, "line without its end");
        }
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    LineMessage* message = new LineMessage;
    source->cutn(&message->line, end + 1);
    return ParseResult(message);
}

void Consume(InputMessageBase* message) { message->Destroy(); }

bool RefuseDenied(const InputMessageBase* message) {
    const toy::ToyMessage* toy_message = dynamic_cast<const toy::ToyMessage*>(message);
    return toy_message == nullptr || toy_message->payload.to_string().compare(0, 4, "deny") != 0;
}

void AddOrDie(InputMessenger* messenger, ParseResult (*parse)(base::IOBuf*, Socket*, bool,
                                                              const void*),
              bool (*verify)(const InputMessageBase*), const char* name) {
    InputMessageHandler handler = {parse, Consume, verify, nullptr, name};
    if (messenger->AddHandler(handler) != 0) {
        abort();
    }
}

struct Messengers {
    InputMessenger* server;
    InputMessenger* verifying_server;
    InputMessenger* client;
};

Messengers Init() {
    // Any failed check is a fault the peer could trigger: stop the run there.
    logging::FLAGS_crash_on_fatal_log = true;
    logging::FLAGS_min_log_level = logging::ZLOG_FATAL;
    toy::RegisterOnce();
    toy::RegisterProtocolOrDie(PROTOCOL_TOY_SINK, toy::Parse, Consume, Consume, "toy_sink");
    toy::RegisterProtocolOrDie(PROTOCOL_LINE, ParseLine, Consume, Consume, "line");
    Messengers messengers;
    messengers.server = new InputMessenger;
    AddOrDie(messengers.server, toy::Parse, nullptr, "toy_sink");
    AddOrDie(messengers.server, ParseLine, nullptr, "line");
    messengers.verifying_server = new InputMessenger;
    AddOrDie(messengers.verifying_server, toy::Parse, RefuseDenied, "toy_sink");
    AddOrDie(messengers.verifying_server, ParseLine, nullptr, "line");
    messengers.client = get_or_new_client_side_messenger();
    AddOrDie(messengers.client, ParseLine, nullptr, "line");
    return messengers;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelno::rpc;
    static const Messengers messengers = Init();
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    InputMessenger* messenger = (mode & 1) ? messengers.client
                                           : (mode & 2) ? messengers.verifying_server
                                                        : messengers.server;
    FLAGS_enable_switch_between_zelno_std_and_streaming_rpc = (mode & 4) != 0;

    SocketOptions options;
    options.user = messenger;
    options.on_edge_triggered_events = InputMessenger::OnNewMessages;
    SocketId id;
    if (Socket::Create(options, &id) != 0) {
        abort();
    }
    SocketUniquePtr socket;
    if (Socket::Address(id, &socket) != 0) {
        abort();
    }
    {
        InputMessenger::InputMessageClosure last_msg;
        bool failed = false;
        size_t pos = 1;
        while (pos < size && !failed) {
            const size_t length = std::min<size_t>(data[pos], size - pos - 1);
            ++pos;
            if (length == 0) {
                continue;
            }
            SocketTestPeer::read_buf(socket.get()).append(data + pos, length);
            pos += length;
            const int64_t now = base::cpuwide_time_us();
            failed = messenger->ProcessNewMessage(socket.get(), length, false, now, 0, last_msg) < 0;
        }
        if (!failed) {
            messenger->ProcessNewMessage(socket.get(), 0, true, base::cpuwide_time_us(), 0,
                                         last_msg);
        }
    }
    socket->SetFailed();
    toy::Inbox::Get()->Take();
    return 0;
}
