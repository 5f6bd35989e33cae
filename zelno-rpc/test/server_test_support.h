// Test support of the server: protobuf services built at run time from schema text (so the tests
// need no schema in the product tree), a service whose methods run a test's handler, and a small
// length-prefixed request protocol ("r4tp") whose server side follows the admission of every real
// protocol, driven by hand from a raw loopback connection.
//
// Frames: "R4TP", the payload size as 32-bit big-endian, the payload. A request's payload is the
// method's full name, a NUL byte and the serialized request message; a response's payload is the
// error code in decimal, a blank, then the error text or the response's "text" field.

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include "base/logging.h"
#include "proto/zelno/rpc/options.pb.h"

namespace zelno {
namespace rpc {

class Controller;

namespace r4test {

const ProtocolType PROTOCOL_R4TP = static_cast<ProtocolType>(121);

// Services of the schemas built at run time:
//   "r4test.EchoService" (Echo, Block), "r4test.FileService" (Get, GetMeta, List),
//   "r4test.RawService" (Call), "r4test.EmptyService" (no method) in package r4test with the
//   idl_support file option; "r4other.EchoService" (Echo); "PlainService" (Echo, no package).
// Every method takes r4test.EchoRequest {text, sleep_ms} and returns r4test.EchoResponse {text}.
const google::protobuf::ServiceDescriptor* FindServiceDescriptor(const std::string& full_name);

// The "text" field of a message of the schemas above.
std::string GetText(const google::protobuf::Message& message);
void SetText(google::protobuf::Message* message, const std::string& text);

typedef std::function<void(const google::protobuf::MethodDescriptor* method,
                           Controller* controller, const google::protobuf::Message& request,
                           google::protobuf::Message* response)>
    Handler;

// A service whose every method runs the handler (default: echoes "text") and then done.
class TestService : public google::protobuf::Service {
public:
    explicit TestService(const std::string& full_name, Handler handler = Handler());
    const google::protobuf::ServiceDescriptor* GetDescriptor() override { return _descriptor; }
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;
    const google::protobuf::Message& GetRequestPrototype(
        const google::protobuf::MethodDescriptor* method) const override;
    const google::protobuf::Message& GetResponsePrototype(
        const google::protobuf::MethodDescriptor* method) const override;

private:
    const google::protobuf::ServiceDescriptor* _descriptor;
    Handler _handler;
};

// Registers the r4tp protocol once per process (before any server starts).
void RegisterR4tpOnce();

// One request's bytes.
std::string RequestFrame(const std::string& method_full_name, const std::string& text,
                         int sleep_ms = 0);
// Cuts one response from the front of *bytes: its error code and text. False when incomplete.
bool CutResponse(std::string* bytes, int* error_code, std::string* text);

// Collects the log lines made while it lives.
class LogCapture : public logging::LogSink {
public:
    LogCapture() : _previous(logging::SetLogSink(this)) {}
    ~LogCapture() override { logging::SetLogSink(_previous); }
    bool OnLogMessage(int severity, const char*, int, const base::StringPiece& content) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(content.as_string());
        return true;
    }
    // Whether a line holds `text`.
    bool Contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const std::string& line : _lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    logging::LogSink* _previous;
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

}  // namespace r4test
}  // namespace rpc
}  // namespace zelno
