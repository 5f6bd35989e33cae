#include "zelno-rpc/test/server_test_support.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include "base/clock.h"
#include "base/logging.h"
#include "proto/idl_options.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/details/server_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/input_message_base.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace r4test {

namespace {

const char* const kSchemas[] = {
    R"(name: "r4test/echo.proto" package: "r4test" dependency: "idl_options.proto"
       options { [idl_support]: true }
       message_type { name: "EchoRequest"
         field { name: "text" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
         field { name: "sleep_ms" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 } }
       message_type { name: "EchoResponse"
         field { name: "text" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING } }
       service { name: "EchoService"
         method { name: "Echo" input_type: ".r4test.EchoRequest" output_type: ".r4test.EchoResponse" }
         method { name: "Block" input_type: ".r4test.EchoRequest" output_type: ".r4test.EchoResponse" } }
       service { name: "FileService"
         method { name: "Get" input_type: ".r4test.EchoRequest" output_type: ".r4test.EchoResponse" }
         method { name: "GetMeta" input_type: ".r4test.EchoRequest" output_type: ".r4test.EchoResponse" }
         method { name: "List" input_type: ".r4test.EchoRequest" output_type: ".r4test.EchoResponse" } }
       service { name: "RawService"
         method { name: "Call" input_type: ".r4test.EchoRequest" output_type: ".r4test.EchoResponse" } }
       service { name: "EmptyService" })",
    R"(name: "r4test/other.proto" package: "r4other" dependency: "r4test/echo.proto"
       service { name: "EchoService"
         method { name: "Echo" input_type: ".r4test.EchoRequest" output_type: ".r4test.EchoResponse" } })",
    R"(name: "r4test/plain.proto" dependency: "r4test/echo.proto" dependency: "idl_options.proto"
       options { [idl_support]: true }
       service { name: "PlainService"
         method { name: "Echo" input_type: ".r4test.EchoRequest" output_type: ".r4test.EchoResponse" } })",
};

struct Schemas {
    Schemas() : pool(google::protobuf::DescriptorPool::generated_pool()), factory(&pool) {
        // The extension's type must be known to the text parser.
        idl_support.number();
        for (const char* text : kSchemas) {
            google::protobuf::FileDescriptorProto file;
            google::protobuf::TextFormat::Parser parser;
            parser.AllowUnknownExtension(false);
            if (!parser.ParseFromString(text, &file) || pool.BuildFile(file) == nullptr) {
                LOG(FATAL) << "Fail to build test schema " << file.name();
                abort();
            }
        }
    }
    google::protobuf::DescriptorPool pool;
    google::protobuf::DynamicMessageFactory factory;
};

Schemas* schemas() {
    static Schemas* const instance = new Schemas;
    return instance;
}

const char kMagic[4] = {'R', '4', 'T', 'P'};
const size_t kHeaderSize = 8;

std::string Frame(const std::string& payload) {
    std::string frame(kMagic, sizeof(kMagic));
    const uint32_t size = htonl(static_cast<uint32_t>(payload.size()));
    frame.append(reinterpret_cast<const char*>(&size), sizeof(size));
    frame.append(payload);
    return frame;
}

struct R4tpMessage : public InputMessageBase {
    base::IOBuf payload;
    void DestroyImpl() override { delete this; }
};

ParseResult Parse(base::IOBuf* source, Socket*, bool, const void*) {
    char header[kHeaderSize];
    const size_t n = source->copy_to(header, kHeaderSize);
    if (n < sizeof(kMagic)) {
        return MakeParseError(memcmp(header, kMagic, n) == 0 ? PARSE_ERROR_NOT_ENOUGH_DATA
                                                             : PARSE_ERROR_TRY_OTHERS);
    }
    if (memcmp(header, kMagic, sizeof(kMagic)) != 0) {
        return MakeParseError(PARSE_ERROR_TRY_OTHERS);
    }
    if (n < kHeaderSize) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    uint32_t size;
    memcpy(&size, header + 4, sizeof(size));
    size = ntohl(size);
    if (size > (1u << 24)) {
        return MakeParseError(PARSE_ERROR_TOO_BIG_DATA);
    }
    if (source->size() < kHeaderSize + size) {
        return MakeParseError(PARSE_ERROR_NOT_ENOUGH_DATA);
    }
    R4tpMessage* message = new R4tpMessage;
    source->pop_front(kHeaderSize);
    source->cutn(&message->payload, size);
    return ParseResult(message);
}

void Reply(Socket* socket, int error_code, const std::string& text) {
    base::IOBuf out;
    const std::string frame = Frame(std::to_string(error_code) + ' ' + text);
    out.append(frame);
    socket->Write(&out);
}

// The server side of one request, in the order every protocol follows.
void ProcessRequest(InputMessageBase* base_message) {
    std::unique_ptr<R4tpMessage> message(static_cast<R4tpMessage*>(base_message));
    const Server* server = static_cast<const Server*>(message->arg());
    const std::string payload = message->payload.to_string();
    const size_t nul = payload.find('\0');
    Socket* socket = message->socket();
    if (nul == std::string::npos) {
        Reply(socket, EREQUEST, "no method name");
        return;
    }
    const std::string method_name = payload.substr(0, nul);
    Controller cntl;
    if (!server->IsRunning()) {
        Reply(socket, ELOGOFF, "Server is stopping");
        return;
    }
    ServerPrivateAccessor accessor(server);
    if (!accessor.AddConcurrency(&cntl)) {
        Reply(socket, ELIMIT,
              "Reached server's max_concurrency=" + std::to_string(accessor.MaxConcurrency()));
        return;
    }
    ScopedRemoveConcurrency remove_concurrency(server, &cntl);
    const Server::MethodProperty* mp = server->FindMethodPropertyByFullName(method_name);
    if (mp == nullptr) {
        Reply(socket, ENOMETHOD, "Fail to find method=" + method_name);
        return;
    }
    const int64_t start_us = base::cpuwide_time_us();
    if (!mp->status->OnRequested()) {
        mp->status->OnResponded(false, base::cpuwide_time_us() - start_us);
        Reply(socket, ELIMIT,
              "Reached " + method_name + "'s max_concurrency=" +
                  std::to_string(mp->status->max_concurrency()));
        return;
    }
    std::unique_ptr<google::protobuf::Message> request(
        mp->service->GetRequestPrototype(mp->method).New());
    std::unique_ptr<google::protobuf::Message> response(
        mp->service->GetResponsePrototype(mp->method).New());
    if (!request->ParseFromString(payload.substr(nul + 1))) {
        mp->status->OnResponded(false, base::cpuwide_time_us() - start_us);
        Reply(socket, EREQUEST, "Fail to parse request");
        return;
    }
    struct Done : public google::protobuf::Closure {
        void Run() override {}
    } done;
    mp->service->CallMethod(mp->method, &cntl, request.get(), response.get(), &done);
    mp->status->OnResponded(!cntl.Failed(), base::cpuwide_time_us() - start_us);
    Reply(socket, cntl.ErrorCode(), cntl.Failed() ? cntl.ErrorText() : GetText(*response));
}

void SerializeNothing(base::IOBuf*, Controller*, const google::protobuf::Message*) {}
void PackNothing(base::IOBuf*, SocketMessage**, uint64_t, const google::protobuf::MethodDescriptor*,
                 Controller*, const base::IOBuf&, const Authenticator*) {}
void ProcessNothing(InputMessageBase* message) { message->Destroy(); }

void RegisterImpl() {
    Protocol protocol = {};
    protocol.parse = Parse;
    protocol.serialize_request = SerializeNothing;
    protocol.pack_request = PackNothing;
    protocol.process_request = ProcessRequest;
    protocol.process_response = ProcessNothing;
    protocol.supported_connection_type = CONNECTION_TYPE_ALL;
    protocol.name = "r4tp";
    ProtocolProperty property;
    property.is_raw_method = [](const google::protobuf::MethodDescriptor* method) {
        return method->service()->name() == "RawService";
    };
    if (RegisterProtocol(PROTOCOL_R4TP, protocol, &property) != 0) {
        abort();
    }
}

}  // namespace

const google::protobuf::ServiceDescriptor* FindServiceDescriptor(const std::string& full_name) {
    return schemas()->pool.FindServiceByName(full_name);
}

std::string GetText(const google::protobuf::Message& message) {
    const google::protobuf::FieldDescriptor* field =
        message.GetDescriptor()->FindFieldByName("text");
    return message.GetReflection()->GetString(message, field);
}

void SetText(google::protobuf::Message* message, const std::string& text) {
    const google::protobuf::FieldDescriptor* field =
        message->GetDescriptor()->FindFieldByName("text");
    message->GetReflection()->SetString(message, field, text);
}

TestService::TestService(const std::string& full_name, Handler handler)
    : _descriptor(FindServiceDescriptor(full_name)), _handler(std::move(handler)) {
    if (_descriptor == nullptr) {
        LOG(FATAL) << "No test service " << full_name;
        abort();
    }
}

void TestService::CallMethod(const google::protobuf::MethodDescriptor* method,
                             google::protobuf::RpcController* controller,
                             const google::protobuf::Message* request,
                             google::protobuf::Message* response,
                             google::protobuf::Closure* done) {
    if (_handler) {
        _handler(method, static_cast<Controller*>(controller), *request, response);
    } else {
        SetText(response, GetText(*request));
    }
    done->Run();
}

const google::protobuf::Message& TestService::GetRequestPrototype(
    const google::protobuf::MethodDescriptor* method) const {
    return *schemas()->factory.GetPrototype(method->input_type());
}

const google::protobuf::Message& TestService::GetResponsePrototype(
    const google::protobuf::MethodDescriptor* method) const {
    return *schemas()->factory.GetPrototype(method->output_type());
}

void RegisterR4tpOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        GlobalInitializeOrDie();
        RegisterImpl();
    });
}

std::string RequestFrame(const std::string& method_full_name, const std::string& text,
                         int sleep_ms) {
    const google::protobuf::Descriptor* type =
        schemas()->pool.FindMessageTypeByName("r4test.EchoRequest");
    std::unique_ptr<google::protobuf::Message> request(
        schemas()->factory.GetPrototype(type)->New());
    SetText(request.get(), text);
    request->GetReflection()->SetInt32(request.get(), type->FindFieldByName("sleep_ms"), sleep_ms);
    std::string payload = method_full_name;
    payload.push_back('\0');
    payload.append(request->SerializeAsString());
    return Frame(payload);
}

bool CutResponse(std::string* bytes, int* error_code, std::string* text) {
    if (bytes->size() < kHeaderSize) {
        return false;
    }
    uint32_t size;
    memcpy(&size, bytes->data() + 4, sizeof(size));
    size = ntohl(size);
    if (bytes->size() < kHeaderSize + size) {
        return false;
    }
    const std::string payload = bytes->substr(kHeaderSize, size);
    bytes->erase(0, kHeaderSize + size);
    const size_t blank = payload.find(' ');
    *error_code = atoi(payload.substr(0, blank).c_str());
    *text = blank == std::string::npos ? std::string() : payload.substr(blank + 1);
    return true;
}

}  // namespace r4test
}  // namespace rpc
}  // namespace zelno
