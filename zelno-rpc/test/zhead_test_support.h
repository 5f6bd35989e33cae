// Test support of the zhead family: a server with a zhead service on a loopback port, raw zhead
// frames, and the Python peer of the frame layouts (zhead_peer.py) run as a fake.

#pragma once

#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "testing/cpp/fake_process.h"
#include "testing/cpp/loopback_client.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/zhead_protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/zhead_message.h"

namespace zelno {
namespace rpc {
namespace zhead_test {

const int kTimeoutMs = 5000;

// One zhead frame: the head with magic and body_len filled in, then the body.
inline std::string Frame(zhead_t head, const std::string& body) {
    head.magic_num = policy::ZHEAD_MAGICNUM;
    head.body_len = static_cast<uint32_t>(body.size());
    std::string out(reinterpret_cast<const char*>(&head), sizeof(head));
    return out + body;
}

inline zhead_t Head(uint16_t version = 0, uint32_t reserved = 0) {
    zhead_t head;
    memset(&head, 0, sizeof(head));
    head.version = version;
    head.reserved = reserved;
    return head;
}

// A server on a loopback port whose zhead service is `service` (owned by the server), with the
// protobuf services given (not owned) in the order they are added; max_concurrency 0 is no limit.
class LoopbackServer {
public:
    LoopbackServer(ZheadService* service,
                   std::initializer_list<google::protobuf::Service*> services = {},
                   int max_concurrency = 0) {
        GlobalInitializeOrDie();
        for (google::protobuf::Service* pb_service : services) {
            EXPECT_EQ(0, _server.AddService(pb_service, SERVER_DOESNT_OWN_SERVICE));
        }
        ServerOptions options;
        options.zhead_service = service;
        options.max_concurrency = max_concurrency;
        EXPECT_EQ(0, _server.Start(0, &options));
    }
    ~LoopbackServer() {
        _server.Stop(0);
        _server.Join();
    }
    int port() const { return _server.listen_address().port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    Server& server() { return _server; }

    // A raw connection to the server.
    std::unique_ptr<tovra::testing::LoopbackClient> Connect(int timeout_ms = kTimeoutMs) const {
        std::string error;
        std::unique_ptr<tovra::testing::LoopbackClient> client =
            tovra::testing::LoopbackClient::Connect(port(), timeout_ms, &error);
        EXPECT_TRUE(client != nullptr) << error;
        return client;
    }

private:
    Server _server;
};

// Reads one response frame; false when the connection closed or nothing came in time.
inline bool ReadFrame(tovra::testing::LoopbackClient* client, zhead_t* head, std::string* body) {
    std::string bytes;
    if (!client->ReadExactly(&bytes, sizeof(zhead_t))) {
        return false;
    }
    memcpy(head, bytes.data(), sizeof(*head));
    body->clear();
    return client->ReadExactly(body, head->body_len);
}

// Whether the server closed the connection (rather than leaving it silent).
inline bool IsClosedByPeer(tovra::testing::LoopbackClient* client) {
    std::string bytes;
    return client->ReadSome(&bytes, 4096) == 0;
}

// The Python peer serving one kind of frame ("zhead", "vendi", "velpack", "kurpc").
class ZheadPeer {
public:
    static std::unique_ptr<ZheadPeer> Start(const std::string& kind) {
        tovra::testing::FakeProcess::Options options;
        options.args = {"--kind", kind};
        std::string error;
        std::unique_ptr<tovra::testing::FakeProcess> process =
            tovra::testing::FakeProcess::Start(ZELNO_RPC_ZHEAD_PEER_SCRIPT, options, &error);
        if (process == nullptr) {
            ADD_FAILURE() << "Fail to start the zhead peer: " << error;
            return nullptr;
        }
        return std::unique_ptr<ZheadPeer>(new ZheadPeer(std::move(process)));
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(_process->port()); }

    // Sends a command; the parsed reply (an object with "ok" false when anything failed).
    void Command(const std::string& json, rapidjson::Document* reply) {
        std::string line;
        if (!_process->Command(json, &line, 15000) || reply->Parse(line.c_str()).HasParseError() ||
            !reply->IsObject()) {
            reply->Parse("{\"ok\": false}");
            ADD_FAILURE() << "No reply of the zhead peer to " << json << ": " << line;
        }
    }

private:
    explicit ZheadPeer(std::unique_ptr<tovra::testing::FakeProcess> process)
        : _process(std::move(process)) {}
    std::unique_ptr<tovra::testing::FakeProcess> _process;
};

}  // namespace zhead_test
}  // namespace rpc
}  // namespace zelno
