#include "zelno-rpc/test/toy_protocol.h"

#include <arpa/inet.h>
#include <string.h>

#include <chrono>
#include <mutex>

#include "zelno-rpc/protocol.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace toy {

namespace {

const char kMagic[4] = {'T', 'O', 'Y', 'P'};
const size_t kHeaderSize = 8;

// A toy client never sends through a channel; these only make the protocol a client one.
void SerializeNothing(base::IOBuf*, Controller*, const google::protobuf::Message*) {}
void PackNothing(base::IOBuf*, SocketMessage**, uint64_t, const google::protobuf::MethodDescriptor*,
                 Controller*, const base::IOBuf&, const Authenticator*) {}

void RegisterImpl() {
    RegisterProtocolOrDie(PROTOCOL_TOY, Parse, ProcessRequest, ProcessResponse, "toy");
    InputMessageHandler handler = {Parse, ProcessResponse, nullptr, nullptr, "toy"};
    if (get_or_new_client_side_messenger()->AddHandler(handler) != 0) {
        abort();
    }
}

}  // namespace

void RegisterProtocolOrDie(ProtocolType type,
                           ParseResult (*parse)(base::IOBuf*, Socket*, bool, const void*),
                           void (*process_request)(InputMessageBase*),
                           void (*process_response)(InputMessageBase*), const char* name) {
    Protocol protocol = {};
    protocol.parse = parse;
    protocol.serialize_request = SerializeNothing;
    protocol.pack_request = PackNothing;
    protocol.process_request = process_request;
    protocol.process_response = process_response;
    protocol.supported_connection_type = CONNECTION_TYPE_ALL;
    protocol.name = name;
    if (RegisterProtocol(type, protocol) != 0) {
        abort();
    }
}

base::IOBuf Frame(const std::string& payload) {
    base::IOBuf frame;
    frame.append(kMagic, sizeof(kMagic));
    const uint32_t size = htonl(static_cast<uint32_t>(payload.size()));
    frame.append(&size, sizeof(size));
    frame.append(payload.data(), payload.size());
    return frame;
}

bool SplitFrames(const std::string& bytes, std::vector<std::string>* payloads) {
    payloads->clear();
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < kHeaderSize || memcmp(bytes.data() + pos, kMagic, 4) != 0) {
            return false;
        }
        uint32_t size = 0;
        memcpy(&size, bytes.data() + pos + 4, sizeof(size));
        size = ntohl(size);
        if (bytes.size() - pos - kHeaderSize < size) {
            return false;
        }
        payloads->push_back(bytes.substr(pos + kHeaderSize, size));
        pos += kHeaderSize + size;
    }
    return true;
}

ParseResult Parse(base::IOBuf* source, Socket*, bool, const void*) {
    char header[kHeaderSize];
    const size_t n = source->copy_to(static_cast<void*>(header), sizeof(header));
    if (memcmp(header, kMagic, n < 4 ? n : 4) != 0) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    if (n < kHeaderSize) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    uint32_t size = 0;
    memcpy(&size, header + 4, sizeof(size));
    size = ntohl(size);
    if (size > MAX_PAYLOAD_SIZE) {
        return MakeParseError(PARSE_ERROR_TOO_BIG_DATA);
    }
    if (source->size() < kHeaderSize + size) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    ToyMessage* message = new ToyMessage;
    source->pop_front(kHeaderSize);
    source->cutn(&message->payload, size);
    return ParseResult(message);
}

void ProcessResponse(InputMessageBase* base_message) {
    ToyMessage* message = static_cast<ToyMessage*>(base_message);
    Inbox::Get()->Push(message->payload.to_string());
    message->Destroy();
}

void ProcessRequest(InputMessageBase* base_message) {
    ToyMessage* message = static_cast<ToyMessage*>(base_message);
    base::IOBuf reply = Frame("echo:" + message->payload.to_string());
    message->socket()->Write(&reply);
    message->Destroy();
}

void RegisterOnce() {
    static std::once_flag once;
    std::call_once(once, RegisterImpl);
}

void AddServerHandler(InputMessenger* messenger, bool (*verify)(const InputMessageBase*)) {
    RegisterOnce();
    InputMessageHandler handler = {Parse, ProcessRequest, verify, nullptr, "toy"};
    if (messenger->AddHandler(handler) != 0) {
        abort();
    }
}

Inbox* Inbox::Get() {
    static Inbox* inbox = new Inbox;
    return inbox;
}

void Inbox::Push(const std::string& payload) {
    std::lock_guard<std::mutex> guard(_mutex);
    _payloads.push_back(payload);
    _cond.notify_all();
}

bool Inbox::WaitFor(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> guard(_mutex);
    return _cond.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                          [&] { return _payloads.size() >= count; });
}

std::vector<std::string> Inbox::Take() {
    std::lock_guard<std::mutex> guard(_mutex);
    std::vector<std::string> taken;
    taken.swap(_payloads);
    return taken;
}

}  // namespace toy
}  // namespace rpc
}  // namespace zelno
