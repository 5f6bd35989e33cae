// Named echo servers on loopback for channel tests: each answers with its own name, can be slowed
// or made to fail on demand, counts its calls, and can be stopped and started again on its port.

#pragma once

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {
namespace echotest {

using testing::EchoRequest;
using testing::EchoResponse;

// Answers with its own name; waits `delay_ms` first and fails with `fail_code` when set.
class NamedEchoService : public testing::EchoService {
public:
    explicit NamedEchoService(const std::string& name) : _name(name) {}
    std::atomic<int> delay_ms{0};
    std::atomic<int> fail_code{0};
    std::atomic<int> calls{0};

    void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
              EchoResponse* response, google::protobuf::Closure* done) override {
        calls.fetch_add(1);
        if (delay_ms.load() > 0) {
            usleep(delay_ms.load() * 1000);
        }
        if (fail_code.load() != 0) {
            static_cast<Controller*>(controller)->SetFailed(fail_code.load(), "%s is failing",
                                                            _name.c_str());
        } else {
            response->set_message(request->message());
            response->set_served_by(_name);
        }
        done->Run();
    }

private:
    std::string _name;
};

// One echo server on loopback that can be stopped and started again on its port.
class EchoServer {
public:
    explicit EchoServer(const std::string& name) : service(name) {}
    ~EchoServer() { Stop(); }

    bool Start(int port = 0) {
        server.reset(new Server);
        if (server->AddService(&service, SERVER_DOESNT_OWN_SERVICE) != 0) {
            return false;
        }
        ServerOptions options;
        options.has_builtin_services = false;
        char address[64];
        snprintf(address, sizeof(address), "127.0.0.1:%d", port);
        if (server->Start(address, &options) != 0) {
            return false;
        }
        _port = server->listen_address().port;
        return true;
    }
    void Stop() {
        if (server != nullptr) {
            server->Stop(0);
            server->Join();
            server.reset();
        }
    }
    int port() const { return _port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(_port); }

    NamedEchoService service;
    std::unique_ptr<Server> server;

private:
    int _port = 0;
};

// One synchronous echo of "hi" through `channel`; the name of the server that answered, or
// "E<code>" when the call failed.
inline std::string CallEcho(google::protobuf::RpcChannel* channel, Controller* cntl) {
    EchoRequest request;
    request.set_message("hi");
    EchoResponse response;
    testing::EchoService_Stub stub(channel);
    stub.Echo(cntl, &request, &response, nullptr);
    return cntl->Failed() ? "E" + std::to_string(cntl->ErrorCode()) : response.served_by();
}

}  // namespace echotest
}  // namespace rpc
}  // namespace zelno
