// The redis protocol through a channel: against a real redis-server on loopback (single and
// pipelined commands, calls pipelined on one connection, AUTH, a closed server) and against the
// loopback peer for replies that are not RESP.

#include <stdio.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/cpp/key_value_servers.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/redis_protocol.h"
#include "zelno-rpc/redis.h"
#include "zelno-rpc/test/connection_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using tovra::testing::FakeProcess;

const char kPassword[] = "s3cret pass";
const int kTimeoutMs = 5000;

// Sends AUTH with a fixed password as a connection's first command.
class PasswordAuthenticator : public Authenticator {
public:
    explicit PasswordAuthenticator(const std::string& password) : _password(password) {}
    int GenerateCredential(std::string* auth_str) const override {
        RedisRequest request;
        if (!request.AddCommandWithArgs("AUTH %s", _password.c_str())) {
            return -1;
        }
        base::IOBuf bytes;
        if (!request.SerializeTo(&bytes)) {
            return -1;
        }
        *auth_str = bytes.to_string();
        return 0;
    }
    int VerifyCredential(const std::string&, const base::EndPoint&, AuthContext*) const override {
        return 0;
    }

private:
    std::string _password;
};

// Records that it ran.
class Completion : public google::protobuf::Closure {
public:
    void Run() override { ran = true; }
    std::atomic<bool> ran{false};
};

std::unique_ptr<FakeProcess> StartRedis(const std::string& password) {
    tovra::testing::RedisServerOptions options;
    options.requirepass = password;
    std::string error;
    std::unique_ptr<FakeProcess> server = tovra::testing::StartRedisServer(options, &error);
    EXPECT_TRUE(server != nullptr) << error;
    return server;
}

class RedisProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tovra::testing::IsProgramInstalled(tovra::testing::kRedisServerProgram)) {
            GTEST_SKIP() << tovra::testing::kRedisServerProgram << " is not installed";
        }
    }

    // A redis channel to 127.0.0.1:port, with an authenticator when one is given.
    std::unique_ptr<Channel> Connect(int port, const Authenticator* auth = nullptr) {
        ChannelOptions options;
        options.protocol = PROTOCOL_REDIS;
        options.timeout_ms = kTimeoutMs;
        options.max_retry = 0;
        options.auth = auth;
        std::unique_ptr<Channel> channel(new Channel);
        EXPECT_EQ(0, channel->Init("127.0.0.1", port, &options));
        return channel;
    }
};

TEST_F(RedisProtocolTest, SetGetAndPipelinedCommandsInOneCall) {
    std::unique_ptr<FakeProcess> server = StartRedis("");
    ASSERT_TRUE(server != nullptr);
    std::unique_ptr<Channel> channel = Connect(server->port());

    RedisRequest set;
    ASSERT_TRUE(set.AddCommand("SET greeting hello"));
    RedisResponse set_response;
    Controller cntl;
    channel->CallMethod(nullptr, &cntl, &set, &set_response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(1, set_response.reply_size());
    EXPECT_EQ(REDIS_REPLY_STATUS, set_response.reply(0).type());
    EXPECT_EQ("OK", set_response.reply(0).data());

    RedisRequest pipelined;
    ASSERT_TRUE(pipelined.AddCommand("GET greeting"));
    ASSERT_TRUE(pipelined.AddCommand("INCRBY counter 7"));
    ASSERT_TRUE(pipelined.AddCommand("GET missing"));
    RedisResponse response;
    cntl.Reset();
    channel->CallMethod(nullptr, &cntl, &pipelined, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(3, response.reply_size());
    EXPECT_EQ("hello", response.reply(0).data());
    EXPECT_EQ(REDIS_REPLY_INTEGER, response.reply(1).type());
    EXPECT_EQ(7, response.reply(1).integer());
    EXPECT_EQ(REDIS_REPLY_NIL, response.reply(2).type());

    // An error reply of redis is the caller's to read, not a failed call.
    RedisRequest wrong;
    ASSERT_TRUE(wrong.AddCommand("INCR greeting"));
    cntl.Reset();
    response.Clear();
    channel->CallMethod(nullptr, &cntl, &wrong, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(1, response.reply_size());
    EXPECT_EQ(REDIS_REPLY_ERROR, response.reply(0).type());

    // A call without a response object completes once its replies are in.
    cntl.Reset();
    channel->CallMethod(nullptr, &cntl, &set, nullptr, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
}

TEST_F(RedisProtocolTest, CallsOnOneConnectionGetTheirRepliesInWriteOrder) {
    std::unique_ptr<FakeProcess> server = StartRedis("");
    ASSERT_TRUE(server != nullptr);
    std::unique_ptr<Channel> channel = Connect(server->port());
    const int kCalls = 16;
    RedisRequest requests[kCalls];
    RedisResponse responses[kCalls];
    Controller cntls[kCalls];
    Completion done[kCalls];
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(requests[i].AddCommandWithArgs("SET key%d value%d", i, i));
        ASSERT_TRUE(requests[i].AddCommandWithArgs("GET key%d", i));
        channel->CallMethod(nullptr, &cntls[i], &requests[i], &responses[i], &done[i]);
    }
    for (int i = 0; i < kCalls; ++i) {
        Join(cntls[i].call_id());
        ASSERT_TRUE(done[i].ran);
        ASSERT_FALSE(cntls[i].Failed()) << cntls[i].ErrorText();
        ASSERT_EQ(2, responses[i].reply_size());
        EXPECT_EQ("value" + std::to_string(i), responses[i].reply(1).data());
    }
}

TEST_F(RedisProtocolTest, AuthIsSentFirstAndItsReplySwallowed) {
    std::unique_ptr<FakeProcess> server = StartRedis(kPassword);
    ASSERT_TRUE(server != nullptr);
    PasswordAuthenticator right(kPassword);
    std::unique_ptr<Channel> channel = Connect(server->port(), &right);
    RedisRequest request;
    ASSERT_TRUE(request.AddCommand("SET k v"));
    ASSERT_TRUE(request.AddCommand("GET k"));
    RedisResponse response;
    Controller cntl;
    channel->CallMethod(nullptr, &cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(2, response.reply_size());
    EXPECT_EQ("OK", response.reply(0).data());
    EXPECT_EQ("v", response.reply(1).data());
    // Later calls reuse the authenticated connection.
    cntl.Reset();
    response.Clear();
    channel->CallMethod(nullptr, &cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(2, response.reply_size());

    PasswordAuthenticator wrong("not the password");
    std::unique_ptr<Channel> refused = Connect(server->port(), &wrong);
    cntl.Reset();
    response.Clear();
    const int64_t begin_ms = base::gettimeofday_ms();
    refused->CallMethod(nullptr, &cntl, &request, &response, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_NE(ERPCTIMEDOUT, cntl.ErrorCode()) << cntl.ErrorText();
    EXPECT_LT(base::gettimeofday_ms() - begin_ms, kTimeoutMs / 2);
    EXPECT_EQ(0, response.reply_size());

    // Without any credential the server refuses the commands with error replies.
    std::unique_ptr<Channel> anonymous = Connect(server->port());
    cntl.Reset();
    response.Clear();
    anonymous->CallMethod(nullptr, &cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(2, response.reply_size());
    EXPECT_EQ(REDIS_REPLY_ERROR, response.reply(0).type());
}

TEST_F(RedisProtocolTest, ClosedServerGivesTheConnectError) {
    std::unique_ptr<FakeProcess> server = StartRedis("");
    ASSERT_TRUE(server != nullptr);
    const int port = server->port();
    server.reset();
    std::unique_ptr<Channel> channel = Connect(port);
    RedisRequest request;
    ASSERT_TRUE(request.AddCommand("PING"));
    RedisResponse response;
    Controller cntl;
    channel->CallMethod(nullptr, &cntl, &request, &response, nullptr);
    ASSERT_TRUE(cntl.Failed());
    EXPECT_EQ(ECONNREFUSED, cntl.ErrorCode()) << cntl.ErrorText();
}

TEST_F(RedisProtocolTest, VerboseMasksAuthArguments) {
    std::unique_ptr<FakeProcess> server = StartRedis(kPassword);
    ASSERT_TRUE(server != nullptr);
    std::unique_ptr<Channel> channel = Connect(server->port());
    RedisRequest request;
    ASSERT_TRUE(request.AddCommandWithArgs("AUTH %s", kPassword));
    ASSERT_TRUE(request.AddCommand("ECHO shown"));
    RedisResponse response;
    Controller cntl;
    FLAGS_redis_verbose = true;
    ::testing::internal::CaptureStderr();
    channel->CallMethod(nullptr, &cntl, &request, &response, nullptr);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    FLAGS_redis_verbose = false;
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_NE(std::string::npos, printed.find("[REDIS REQUEST] ")) << printed;
    EXPECT_NE(std::string::npos, printed.find("[REDIS RESPONSE] ")) << printed;
    EXPECT_NE(std::string::npos, printed.find("shown")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("s3cret")) << printed;
}

// Replies that can never be RESP fail the call at once, not at its timeout.
TEST(RedisProtocolGarbageTest, MalformedReplyFailsTheConnectionAtOnce) {
    std::unique_ptr<LoopbackPeer> peer = LoopbackPeer::Start();
    ASSERT_TRUE(peer != nullptr);
    ChannelOptions options;
    options.protocol = PROTOCOL_REDIS;
    options.timeout_ms = 10000;
    options.max_retry = 0;
    Channel channel;
    ASSERT_EQ(0, channel.Init("127.0.0.1", peer->port(), &options));
    RedisRequest request;
    ASSERT_TRUE(request.AddCommand("GET key"));
    RedisResponse response;
    Controller cntl;
    Completion done;
    const int64_t begin_ms = base::gettimeofday_ms();
    channel.CallMethod(nullptr, &cntl, &request, &response, &done);
    ASSERT_TRUE(WaitUntil([&] { return peer->Stat("received_bytes") > 0; }, 5000));
    // No reply starts with "?".
    ASSERT_NE("", peer->Command("{\"cmd\": \"send\", \"connection\": 0, \"hex\": \"3f780d0a\"}"));
    Join(cntl.call_id());
    EXPECT_TRUE(done.ran);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_NE(ERPCTIMEDOUT, cntl.ErrorCode()) << cntl.ErrorText();
    EXPECT_LT(base::gettimeofday_ms() - begin_ms, 5000);
}

TEST(RedisProtocolRecordTest, SerializeRefusesWhatIsNotARedisRequest) {
    struct Case {
        const google::protobuf::Message* request;
        const char* text;
    };
    RedisRequest poisoned;
    EXPECT_FALSE(poisoned.AddCommand(""));
    RedisResponse not_a_request;
    const Case cases[] = {
        {nullptr, "request is NULL"},
        {&not_a_request, "The request is not a RedisRequest"},
        {&poisoned, "Fail to serialize RedisRequest"},
    };
    for (const Case& c : cases) {
        Controller cntl;
        base::IOBuf buf;
        policy::SerializeRedisRequest(&buf, &cntl, c.request);
        EXPECT_EQ(EREQUEST, cntl.ErrorCode()) << c.text;
        EXPECT_NE(std::string::npos, cntl.ErrorText().find(c.text)) << cntl.ErrorText();
    }
    EXPECT_EQ("redis-server", policy::GetRedisMethodName(nullptr, nullptr));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
