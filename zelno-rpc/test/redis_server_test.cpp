// RedisRequest bytes against a real redis-server on loopback, and its replies parsed by
// RedisResponse fed whole and byte by byte.

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/cpp/key_value_servers.h"
#include "testing/cpp/loopback_client.h"
#include "zelno-rpc/redis.h"

namespace zelno {
namespace rpc {
namespace {

using tovra::testing::FakeProcess;
using tovra::testing::LoopbackClient;

const char kPassword[] = "pass word\"1";
const int kTimeoutMs = 10000;

class RedisServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tovra::testing::IsProgramInstalled(tovra::testing::kRedisServerProgram)) {
            GTEST_SKIP() << tovra::testing::kRedisServerProgram << " is not installed";
        }
        tovra::testing::RedisServerOptions options;
        options.requirepass = kPassword;
        std::string error;
        _server = tovra::testing::StartRedisServer(options, &error);
        ASSERT_TRUE(_server != nullptr) << error;
        _client = LoopbackClient::Connect(_server->port(), kTimeoutMs, &error);
        ASSERT_TRUE(_client != nullptr) << error;
    }

    // Sends the request and reads until its replies are complete; the bytes read are kept in
    // *raw and the response parsed from them as they arrived is returned in *response.
    void Call(const RedisRequest& request, RedisResponse* response, std::string* raw) {
        base::IOBuf bytes;
        ASSERT_TRUE(request.SerializeTo(&bytes));
        ASSERT_TRUE(_client->WriteAll(bytes.to_string()));
        base::IOBuf input;
        ParseError error = PARSE_ERROR_NOT_ENOUGH_DATA;
        while (error == PARSE_ERROR_NOT_ENOUGH_DATA) {
            std::string chunk;
            ASSERT_GT(_client->ReadSome(&chunk, 65536), 0) << "no complete reply from the server";
            raw->append(chunk);
            input.append(chunk);
            error = response->ConsumePartialIOBuf(input, request.command_size());
        }
        ASSERT_EQ(PARSE_OK, error);
        EXPECT_TRUE(input.empty());
    }

    std::unique_ptr<FakeProcess> _server;
    std::unique_ptr<LoopbackClient> _client;
};

std::string Printed(const RedisResponse& response) {
    std::ostringstream os;
    os << response;
    return os.str();
}

// The same bytes fed whole and one byte at a time give the same replies.
void ExpectSameParsedByteByByte(const std::string& raw, int count,
                                const RedisResponse& expected) {
    RedisResponse whole;
    base::IOBuf all;
    all.append(raw);
    ASSERT_EQ(PARSE_OK, whole.ConsumePartialIOBuf(all, count));
    EXPECT_EQ(Printed(expected), Printed(whole));

    RedisResponse bytewise;
    base::IOBuf input;
    for (size_t i = 0; i < raw.size(); ++i) {
        input.push_back(raw[i]);
        const ParseError error = bytewise.ConsumePartialIOBuf(input, count);
        ASSERT_EQ(i + 1 == raw.size() ? PARSE_OK : PARSE_ERROR_NOT_ENOUGH_DATA, error) << i;
    }
    EXPECT_EQ(Printed(expected), Printed(bytewise));
}

TEST_F(RedisServerTest, CommandsBeforeAuthAreRefused) {
    RedisRequest request;
    ASSERT_TRUE(request.AddCommand("get k"));
    RedisResponse response;
    std::string raw;
    Call(request, &response, &raw);
    ASSERT_EQ(1, response.reply_size());
    EXPECT_TRUE(response.reply(0).is_error());
    EXPECT_EQ(0u, response.reply(0).error_message().find("NOAUTH")) << Printed(response);

    RedisRequest wrong;
    ASSERT_TRUE(wrong.AddCommandWithArgs("auth %s", "not-it"));
    RedisResponse refused;
    raw.clear();
    Call(wrong, &refused, &raw);
    EXPECT_TRUE(refused.reply(0).is_error()) << Printed(refused);
}

TEST_F(RedisServerTest, AuthThenPipelinedCommands) {
    RedisRequest request;
    ASSERT_TRUE(request.AddCommandWithArgs("AUTH %s", kPassword));
    ASSERT_TRUE(request.AddCommandWithArgs("SET %s %b", "key one", "v\0\r\n", (size_t)4));
    ASSERT_TRUE(request.AddCommand("GET 'key one'"));
    ASSERT_TRUE(request.AddCommandWithArgs("INCRBY counter %d", 41));
    ASSERT_EQ(4, request.command_size());
    std::ostringstream printed;
    printed << request;
    EXPECT_EQ(std::string::npos, printed.str().find("pass word")) << printed.str();

    RedisResponse response;
    std::string raw;
    Call(request, &response, &raw);
    ASSERT_EQ(4, response.reply_size());
    EXPECT_EQ("OK", response.reply(0).data());
    EXPECT_EQ("OK", response.reply(1).data());
    EXPECT_EQ(std::string("v\0\r\n", 4), response.reply(2).data());
    EXPECT_EQ(41, response.reply(3).integer());
    ExpectSameParsedByteByByte(raw, 4, response);
}

TEST_F(RedisServerTest, NestedArraysLongValuesNilsAndErrors) {
    const std::string long_value(100000, 'x');
    RedisRequest request;
    ASSERT_TRUE(request.AddCommandWithArgs("AUTH %s", kPassword));
    const base::StringPiece set_long[] = {"SET", "long", long_value};
    ASSERT_TRUE(request.AddCommandByComponents(set_long, 3));
    ASSERT_TRUE(request.AddCommand("RPUSH list a bb '' ccc"));
    ASSERT_TRUE(request.AddCommand("LRANGE list 0 -1"));
    ASSERT_TRUE(request.AddCommand("EVAL \"return {1, {'two', {3}}, 'four'}\" 0"));
    ASSERT_TRUE(request.AddCommand("GET missing"));
    ASSERT_TRUE(request.AddCommand("GET long"));
    ASSERT_TRUE(request.AddCommand("INCR list"));
    ASSERT_TRUE(request.AddCommand("LRANGE missing 0 -1"));

    RedisResponse response;
    std::string raw;
    Call(request, &response, &raw);
    ASSERT_EQ(9, response.reply_size());
    EXPECT_EQ(4, response.reply(2).integer());
    EXPECT_EQ("[\"a\", \"bb\", \"\", \"ccc\"]", [&] {
        std::ostringstream os;
        os << response.reply(3);
        return os.str();
    }());
    const RedisReply& nested = response.reply(4);
    ASSERT_TRUE(nested.is_array());
    EXPECT_EQ(1, nested[0].integer());
    EXPECT_EQ("two", nested[1][0].data());
    EXPECT_EQ(3, nested[1][1][0].integer());
    EXPECT_EQ("four", nested[2].data());
    EXPECT_TRUE(response.reply(5).is_nil());
    EXPECT_EQ(long_value, response.reply(6).data());
    EXPECT_TRUE(response.reply(7).is_error());
    EXPECT_TRUE(response.reply(8).is_array());
    EXPECT_EQ(0u, response.reply(8).size());
    ExpectSameParsedByteByByte(raw, 9, response);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
