// Test support of the kolu, mavo and public pbrpc protocols: the echo service their servers run and
// the Python peer written from their frame layouts (legacy_pbrpc_peer.py).

#pragma once

#include <stdio.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "testing/cpp/fake_process.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/policy/kolu_pbrpc_controller.h"

namespace zelno {
namespace rpc {
namespace legacy_test {

// Echoes message and attachment in the request's compression, or fails as the request asks (a
// failed call also sets an attachment, which must not arrive); a KoluController answers its
// request fields changed ("-back", +1).
class EchoServiceImpl : public testing::EchoService {
public:
    void Echo(google::protobuf::RpcController* controller, const testing::EchoRequest* request,
              testing::EchoResponse* response, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(controller);
        if (request->error_code() != 0) {
            cntl->SetFailed(request->error_code(), "%s", request->error_text().c_str());
            cntl->response_attachment().append("must not arrive");
        } else {
            response->set_message(request->message());
            response->set_served_by("cpp");
            cntl->response_attachment().swap(cntl->request_attachment());
            cntl->set_response_compress_type(cntl->request_compress_type());
        }
        policy::KoluController* kolu = dynamic_cast<policy::KoluController*>(cntl);
        if (kolu != nullptr) {
            kolu->set_response_user_data(kolu->request_user_data() + "-back");
            kolu->set_response_source_addr(kolu->request_source_addr() + 1);
        }
        done->Run();
    }
};

// Runs the peer as a client of 127.0.0.1:port for `protocol` ("kolu", "mavo", "public") with
// `args` (message, attachment, --method-index N); its JSON line, empty when it could not run.
inline std::string PeerCall(const char* protocol, int port, const std::string& args) {
    const std::string command = std::string("timeout 60 ") + TOVRA_PYTHON3 + " " +
                                ZELNO_RPC_LEGACY_PBRPC_PEER + " call " + protocol + " " +
                                std::to_string(port) + " " + args;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::string();
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    pclose(pipe);
    return out;
}

// The peer as a server of `protocol`; null with a test failure when it does not start.
inline std::unique_ptr<tovra::testing::FakeProcess> StartPeerServer(const char* protocol) {
    tovra::testing::FakeProcess::Options options;
    options.args = {"serve", protocol};
    std::string error;
    std::unique_ptr<tovra::testing::FakeProcess> peer =
        tovra::testing::FakeProcess::Start(ZELNO_RPC_LEGACY_PBRPC_PEER, options, &error);
    EXPECT_TRUE(peer != nullptr) << error;
    return peer;
}

}  // namespace legacy_test
}  // namespace rpc
}  // namespace zelno
