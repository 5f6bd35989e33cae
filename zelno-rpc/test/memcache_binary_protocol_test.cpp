// The memcache protocol through a channel: batches against a real memcached on loopback, and
// responses the loopback peer sends by hand (a dropped quiet response, a broken head).

#include <stdio.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/cpp/key_value_servers.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/memcache.h"
#include "zelno-rpc/policy/memcache_binary_protocol.h"
#include "zelno-rpc/test/connection_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using tovra::testing::FakeProcess;

const int kTimeoutMs = 5000;

void InitChannel(Channel* channel, int port, int timeout_ms) {
    ChannelOptions options;
    options.protocol = PROTOCOL_MEMCACHE;
    options.timeout_ms = timeout_ms;
    options.max_retry = 0;
    ASSERT_EQ(0, channel->Init("127.0.0.1", port, &options));
}

class MemcacheProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tovra::testing::IsProgramInstalled(tovra::testing::kMemcachedProgram)) {
            GTEST_SKIP() << tovra::testing::kMemcachedProgram << " is not installed";
        }
        std::string error;
        _server = tovra::testing::StartMemcached(&error);
        ASSERT_TRUE(_server != nullptr) << error;
        InitChannel(&_channel, _server->port(), kTimeoutMs);
    }

    std::unique_ptr<FakeProcess> _server;
    Channel _channel;
};

TEST_F(MemcacheProtocolTest, SetGetDeleteIncrementInOneBatch) {
    MemcacheRequest request;
    ASSERT_TRUE(request.Set("key", "value", 7, 0, 0));
    ASSERT_TRUE(request.Get("key"));
    ASSERT_TRUE(request.Increment("counter", 2, 40, 0));
    ASSERT_TRUE(request.Increment("counter", 2, 40, 0));
    ASSERT_TRUE(request.Delete("key"));
    ASSERT_TRUE(request.Get("key"));
    MemcacheResponse response;
    Controller cntl;
    _channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();

    ASSERT_TRUE(response.PopSet(nullptr)) << response.LastError();
    std::string value;
    uint32_t flags = 0;
    ASSERT_TRUE(response.PopGet(&value, &flags, nullptr)) << response.LastError();
    EXPECT_EQ("value", value);
    EXPECT_EQ(7u, flags);
    uint64_t counter = 0;
    ASSERT_TRUE(response.PopIncrement(&counter, nullptr)) << response.LastError();
    EXPECT_EQ(40u, counter);
    ASSERT_TRUE(response.PopIncrement(&counter, nullptr)) << response.LastError();
    EXPECT_EQ(42u, counter);
    ASSERT_TRUE(response.PopDelete()) << response.LastError();
    // A miss is the caller's to read, not a failed call.
    EXPECT_FALSE(response.PopGet(&value, &flags, nullptr));
    EXPECT_NE(std::string::npos, response.LastError().find("Not found")) << response.LastError();
    EXPECT_TRUE(response.raw_buffer().empty());
}

TEST_F(MemcacheProtocolTest, TooLargeValueIsRefusedByTheServer) {
    MemcacheRequest request;
    ASSERT_TRUE(request.Set("big", std::string(2 << 20, 'x'), 0, 0, 0));
    ASSERT_TRUE(request.Set("small", "fits", 0, 0, 0));
    MemcacheResponse response;
    Controller cntl;
    _channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_FALSE(response.PopSet(nullptr));
    EXPECT_NE(std::string::npos, response.LastError().find("Too large")) << response.LastError();
    EXPECT_TRUE(response.PopSet(nullptr)) << response.LastError();
}

TEST_F(MemcacheProtocolTest, ConcurrentBatchesOnOneConnectionStayApart) {
    const int kCalls = 16;
    MemcacheRequest requests[kCalls];
    MemcacheResponse responses[kCalls];
    Controller cntls[kCalls];
    for (int i = 0; i < kCalls; ++i) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_TRUE(requests[i].Set(key, "v" + std::to_string(i), 0, 0, 0));
        ASSERT_TRUE(requests[i].Get(key));
        _channel.CallMethod(nullptr, &cntls[i], &requests[i], &responses[i],
                            google::protobuf::NewCallback([] {}));
    }
    for (int i = 0; i < kCalls; ++i) {
        Join(cntls[i].call_id());
        ASSERT_FALSE(cntls[i].Failed()) << cntls[i].ErrorText();
        ASSERT_TRUE(responses[i].PopSet(nullptr)) << responses[i].LastError();
        std::string value;
        ASSERT_TRUE(responses[i].PopGet(&value, nullptr, nullptr)) << responses[i].LastError();
        EXPECT_EQ("v" + std::to_string(i), value);
    }
}

// A successful response without key as memcached writes it, in hex, with a zero body.
std::string ResponseHex(uint8_t command, uint8_t extras_length, uint32_t total_body_length) {
    char head[49];
    // magic, opcode, key length, extras length, data type, status, body length, opaque, cas
    snprintf(head, sizeof(head), "81%02x0000%02x000000%08x000000000000000000000000",
             static_cast<unsigned>(command), static_cast<unsigned>(extras_length),
             static_cast<unsigned>(total_body_length));
    return std::string(head, 48) + std::string(2 * total_body_length, '0');
}

class MemcachePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        _peer = LoopbackPeer::Start();
        ASSERT_TRUE(_peer != nullptr);
        InitChannel(&_channel, _peer->port(), 10000);
    }

    // Starts a one-operation call and waits until the peer has its bytes.
    void StartCall() {
        ASSERT_TRUE(_request.Delete("key"));
        _channel.CallMethod(nullptr, &_cntl, &_request, &_response,
                            google::protobuf::NewCallback([] {}));
        ASSERT_TRUE(WaitUntil([&] { return _peer->Stat("received_bytes") > 0; }, 5000));
    }

    void Send(const std::string& hex) {
        ASSERT_NE("", _peer->Command("{\"cmd\": \"send\", \"connection\": 0, \"hex\": \"" + hex +
                                     "\"}"));
    }

    std::unique_ptr<LoopbackPeer> _peer;
    Channel _channel;
    MemcacheRequest _request;
    MemcacheResponse _response;
    Controller _cntl;
};

TEST_F(MemcachePeerTest, QuietResponseIsDroppedAndTheNextOneCounts) {
    StartCall();
    // Both in one write: the dropped one must not hold back the one after it.
    Send(ResponseHex(9 /* GETQ */, 0, 0) + ResponseHex(4 /* DELETE */, 0, 0));
    Join(_cntl.call_id());
    ASSERT_FALSE(_cntl.Failed()) << _cntl.ErrorText();
    EXPECT_TRUE(_response.PopDelete()) << _response.LastError();
}

TEST_F(MemcachePeerTest, BrokenHeadFailsTheCallAtOnce) {
    StartCall();
    const int64_t begin_ms = base::gettimeofday_ms();
    // Eight bytes of extras in a body of four.
    Send(ResponseHex(4, 8, 4));
    Join(_cntl.call_id());
    EXPECT_TRUE(_cntl.Failed());
    EXPECT_NE(ERPCTIMEDOUT, _cntl.ErrorCode()) << _cntl.ErrorText();
    EXPECT_LT(base::gettimeofday_ms() - begin_ms, 5000);
}

TEST(MemcacheProtocolRecordTest, SerializeRefusesWhatIsNotAMemcacheRequest) {
    MemcacheResponse not_a_request;
    const struct {
        const google::protobuf::Message* request;
        const char* text;
    } cases[] = {{nullptr, "request is NULL"}, {&not_a_request, "Must be MemcacheRequest"}};
    for (const auto& c : cases) {
        Controller cntl;
        base::IOBuf buf;
        policy::SerializeMemcacheRequest(&buf, &cntl, c.request);
        EXPECT_EQ(EREQUEST, cntl.ErrorCode()) << c.text;
        EXPECT_NE(std::string::npos, cntl.ErrorText().find(c.text)) << cntl.ErrorText();
    }
    EXPECT_EQ("memcached", policy::GetMemcacheMethodName(nullptr, nullptr));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
