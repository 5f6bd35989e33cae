// Redis replies parsed incrementally into a response: reply kinds, inline and arena texts,
// resumption, malformed input told apart from input not yet complete, copies and merges.

#include <stdint.h>

#include <memory>
#include <sstream>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/redis.h"

namespace zelno {
namespace rpc {
namespace {

template <typename T>
std::string Printed(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// Parses `input` whole into *response, expecting `count` replies.
ParseError ParseWhole(const std::string& input, int count, RedisResponse* response,
                      size_t* left = nullptr) {
    base::IOBuf buf;
    buf.append(input);
    const ParseError error = response->ConsumePartialIOBuf(buf, count);
    if (left != nullptr) {
        *left = buf.size();
    }
    return error;
}

// Feeds `input` one byte at a time; every call before the last byte must ask for more.
ParseError ParseByteByByte(const std::string& input, int count, RedisResponse* response) {
    base::IOBuf buf;
    for (size_t i = 0; i < input.size(); ++i) {
        buf.push_back(input[i]);
        const ParseError error = response->ConsumePartialIOBuf(buf, count);
        if (error != PARSE_ERROR_NOT_ENOUGH_DATA) {
            EXPECT_EQ(input.size() - 1, i) << "ended early";
            EXPECT_TRUE(buf.empty());
            return error;
        }
    }
    return PARSE_ERROR_NOT_ENOUGH_DATA;
}

TEST(RedisReplyTest, KindsOfReplies) {
    struct Case {
        std::string input;
        RedisReplyType type;
        std::string printed;
    } cases[] = {
        {"+OK\r\n", REDIS_REPLY_STATUS, "OK"},
        {"-ERR bad\r\n", REDIS_REPLY_ERROR, "(error) ERR bad"},
        {":1000\r\n", REDIS_REPLY_INTEGER, "(integer) 1000"},
        {":-5\r\n", REDIS_REPLY_INTEGER, "(integer) -5"},
        {":-9223372036854775808\r\n", REDIS_REPLY_INTEGER, "(integer) -9223372036854775808"},
        {"$-1\r\n", REDIS_REPLY_NIL, "(nil)"},
        {"*-1\r\n", REDIS_REPLY_NIL, "(nil)"},
        {"*0\r\n", REDIS_REPLY_ARRAY, "[]"},
        {"$0\r\n\r\n", REDIS_REPLY_STRING, "\"\""},
        {"$15\r\n123456789012345\r\n", REDIS_REPLY_STRING, "\"123456789012345\""},
        {"$16\r\n1234567890123456\r\n", REDIS_REPLY_STRING, "\"1234567890123456\""},
        {"$4\r\na\r\nb\r\n", REDIS_REPLY_STRING, "\"a\\u000D\\u000Ab\""},
        {"*3\r\n:1\r\n*1\r\n$1\r\nx\r\n$-1\r\n", REDIS_REPLY_ARRAY, "[(integer) 1, [\"x\"], (nil)]"},
        {"+" + std::string(100, 's') + "\r\n", REDIS_REPLY_STATUS, std::string(100, 's')},
    };
    for (const Case& c : cases) {
        for (bool whole : {true, false}) {
            RedisResponse response;
            const ParseError error = whole ? ParseWhole(c.input, 1, &response)
                                           : ParseByteByByte(c.input, 1, &response);
            ASSERT_EQ(PARSE_OK, error) << c.input;
            ASSERT_EQ(1, response.reply_size());
            EXPECT_EQ(c.type, response.reply(0).type()) << c.input;
            EXPECT_EQ(c.printed, Printed(response)) << c.input;
        }
    }
}

TEST(RedisReplyTest, TextsUpToFifteenBytesAreInlineLongerOnesInTheArena) {
    RedisResponse response;
    ASSERT_EQ(PARSE_OK, ParseWhole("$15\r\n123456789012345\r\n$16\r\n1234567890123456\r\n"
                                   "+0123456789abcdefg\r\n",
                                   3, &response));
    const RedisReply& inline_text = response.reply(0);
    const RedisReply& arena_text = response.reply(1);
    EXPECT_EQ(15u, inline_text.size());
    EXPECT_EQ("123456789012345", inline_text.data());
    EXPECT_STREQ("123456789012345", inline_text.c_str());
    // Held in the 24-byte record itself.
    EXPECT_GE(inline_text.c_str(), reinterpret_cast<const char*>(&inline_text));
    EXPECT_LT(inline_text.c_str(), reinterpret_cast<const char*>(&inline_text + 1));
    EXPECT_EQ("1234567890123456", arena_text.data());
    EXPECT_STREQ("1234567890123456", arena_text.c_str());
    EXPECT_TRUE(arena_text.c_str() < reinterpret_cast<const char*>(&arena_text) ||
                arena_text.c_str() >= reinterpret_cast<const char*>(&arena_text + 1));
    EXPECT_STREQ("0123456789abcdefg", response.reply(2).c_str());
}

TEST(RedisReplyTest, IncompleteInputConsumesNothingUntilTheReplyIsThere) {
    RedisResponse response;
    base::IOBuf buf;
    buf.append("$5\r\nhel");
    EXPECT_EQ(PARSE_ERROR_NOT_ENOUGH_DATA, response.ConsumePartialIOBuf(buf, 1));
    EXPECT_EQ(7u, buf.size());
    buf.append("lo\r\n");
    EXPECT_EQ(PARSE_OK, response.ConsumePartialIOBuf(buf, 1));
    EXPECT_EQ("hello", response.reply(0).data());
    EXPECT_TRUE(buf.empty());
}

TEST(RedisReplyTest, AnArrayResumesAfterItsCompleteElements) {
    RedisResponse response;
    base::IOBuf buf;
    buf.append("*2\r\n$1\r\na\r\n");
    EXPECT_EQ(PARSE_ERROR_NOT_ENOUGH_DATA, response.ConsumePartialIOBuf(buf, 1));
    EXPECT_TRUE(buf.empty()) << "the header and the first element are taken";
    buf.append("$1\r\nb\r\n");
    EXPECT_EQ(PARSE_OK, response.ConsumePartialIOBuf(buf, 1));
    const RedisReply& array = response.reply(0);
    ASSERT_TRUE(array.is_array());
    EXPECT_EQ(2u, array.size());
    EXPECT_EQ("a", array[0].data());
    EXPECT_EQ("b", array[1].data());
    EXPECT_TRUE(array[2].is_nil());
    EXPECT_EQ("[\"a\", \"b\"]", Printed(response));
}

TEST(RedisReplyTest, ResponseCountsCompleteRepliesAndAnswersNilBeyondThem) {
    RedisResponse response;
    EXPECT_EQ("<empty response>", Printed(response));
    EXPECT_EQ(PARSE_ERROR_NOT_ENOUGH_DATA, ParseWhole("+OK\r\n:1\r\n", 3, &response));
    EXPECT_EQ(2, response.reply_size());
    EXPECT_TRUE(response.reply(5).is_nil());
    EXPECT_TRUE(response.reply(-1).is_nil());
    EXPECT_EQ(PARSE_OK, ParseWhole("$1\r\nz\r\n", 3, &response));
    EXPECT_EQ("[OK, (integer) 1, \"z\"]", Printed(response));
}

TEST(RedisReplyTest, PipelinedRepliesParseTheSameWholeAndByteByByte) {
    std::string input = "+OK\r\n$-1\r\n:42\r\n-ERR wrong\r\n$300\r\n" + std::string(300, 'v') +
                        "\r\n*4\r\n*2\r\n$1\r\nk\r\n:7\r\n*0\r\n$16\r\nsixteen-bytes-xx\r\n+\r\n";
    RedisResponse whole;
    RedisResponse bytewise;
    ASSERT_EQ(PARSE_OK, ParseWhole(input, 6, &whole));
    ASSERT_EQ(PARSE_OK, ParseByteByByte(input, 6, &bytewise));
    EXPECT_EQ(6, bytewise.reply_size());
    EXPECT_EQ(Printed(whole), Printed(bytewise));
    EXPECT_EQ(300u, whole.reply(4).size());
    EXPECT_EQ(7, whole.reply(5)[0][1].integer());
}

TEST(RedisReplyTest, MalformedInputIsAnErrorNotAWait) {
    gflags::FlagSaver saver;
    FLAGS_max_body_size = 1000;
    std::string deep;
    for (int i = 0; i <= kRedisReplyMaxDepth; ++i) {
        deep += "*1\r\n";
    }
    deep += ":1\r\n";
    struct Case {
        std::string input;
        ParseError error;
        const char* logged;
    } cases[] = {
        {"x", PARSE_ERROR_ABSOLUTELY_WRONG, "Invalid first character=120"},
        {"\xff", PARSE_ERROR_ABSOLUTELY_WRONG, "Invalid first character=-1"},
        {":12a\r\n", PARSE_ERROR_ABSOLUTELY_WRONG, "`12a' is not a valid 64-bit decimal"},
        {":\r\n", PARSE_ERROR_ABSOLUTELY_WRONG, "is not a valid 64-bit decimal"},
        {":99999999999999999999\r\n", PARSE_ERROR_ABSOLUTELY_WRONG, "is not a valid 64-bit decimal"},
        {":1\rx", PARSE_ERROR_ABSOLUTELY_WRONG, "is not a valid 64-bit decimal"},
        {"$3\r\nabcXY", PARSE_ERROR_ABSOLUTELY_WRONG, "Bulk string is not ended with CRLF"},
        {":" + std::string(40, '1'), PARSE_ERROR_ABSOLUTELY_WRONG, "does not end within 31 bytes"},
        {"$1001\r\n", PARSE_ERROR_TOO_BIG_DATA, "bulk string is too long! max length=1000"},
        {"$99999999999\r\n", PARSE_ERROR_TOO_BIG_DATA, "bulk string is too long!"},
        {"*334\r\n", PARSE_ERROR_TOO_BIG_DATA, "Too many sub replies! max count=333"},
        {deep, PARSE_ERROR_ABSOLUTELY_WRONG, "nested deeper than 64"},
        {"*2\r\n:1\r\n$1\r\nab\r\n", PARSE_ERROR_ABSOLUTELY_WRONG, "not ended with CRLF"},
    };
    for (const Case& c : cases) {
        base::LogCapture log;
        RedisResponse response;
        EXPECT_EQ(c.error, ParseWhole(c.input, 1, &response)) << c.input;
        EXPECT_TRUE(log.contains(c.logged)) << c.input << " logged: " << log.text();
    }
    // A status line longer than any message can be.
    RedisResponse response;
    EXPECT_EQ(PARSE_ERROR_TOO_BIG_DATA, ParseWhole("+" + std::string(1001, 'a'), 1, &response));
}

TEST(RedisReplyTest, ArrayElementsAreAllocatedOnlyAsTheirBytesArrive) {
    RedisResponse response;
    base::IOBuf buf;
    buf.append("*100000\r\n:1\r\n");
    // The header alone cannot make the response hold a hundred thousand elements.
    EXPECT_EQ(PARSE_ERROR_NOT_ENOUGH_DATA, response.ConsumePartialIOBuf(buf, 1));
    EXPECT_EQ(13u, buf.size());
    std::string rest;
    for (int i = 0; i < 99999; ++i) {
        rest += ":1\r\n";
    }
    buf.append(rest);
    EXPECT_EQ(PARSE_OK, response.ConsumePartialIOBuf(buf, 1));
    EXPECT_EQ(100000u, response.reply(0).size());
}

TEST(RedisReplyTest, StringPrinterEscapesLikeRedisClient) {
    const std::string text("a\x01\xab\"\\b\0", 7);
    EXPECT_EQ("a\\u0001\\u00AB\\\"\\\\b\\u0000", Printed(RedisStringPrinter(text)));
    RedisResponse response;
    ASSERT_EQ(PARSE_OK, ParseWhole("$3\r\n\x01\xab\"\r\n", 1, &response));
    EXPECT_EQ("\"\\u0001\\u00AB\\\"\"", Printed(response));
    EXPECT_STREQ("array", RedisReplyTypeToString(REDIS_REPLY_ARRAY));
    EXPECT_STREQ("unknown redis type", RedisReplyTypeToString(static_cast<RedisReplyType>(0)));
}

TEST(RedisReplyTest, CopyIntoAnotherArenaCopiesEveryElementAndText) {
    const std::string input = "*3\r\n$20\r\nfirst-long-text-0001\r\n$2\r\nab\r\n$20\r\n"
                              "third-long-text-0003\r\n";
    base::Arena arena;
    RedisReply copy;
    {
        RedisResponse source;
        ASSERT_EQ(PARSE_OK, ParseWhole(input, 1, &source));
        copy.CopyFromDifferentArena(source.reply(0), &arena);
    }
    ASSERT_EQ(3u, copy.size());
    EXPECT_EQ("first-long-text-0001", copy[0].data());
    EXPECT_EQ("ab", copy[1].data());
    EXPECT_EQ("third-long-text-0003", copy[2].data());

    // An array still being parsed copies only its complete elements.
    base::Arena parse_arena;
    RedisReply partial;
    base::IOBuf buf;
    buf.append("*3\r\n:1\r\n:2\r\n:");
    ASSERT_EQ(PARSE_ERROR_NOT_ENOUGH_DATA, partial.ConsumePartialIOBuf(buf, &parse_arena));
    RedisReply partial_copy;
    partial_copy.CopyFromDifferentArena(partial, &arena);
    ASSERT_EQ(3u, partial_copy.size());
    EXPECT_EQ(2, partial_copy[1].integer());
    EXPECT_TRUE(partial_copy[2].is_nil());
}

TEST(RedisReplyTest, MergeCopiesRepliesIntoTheReceivingArena) {
    std::unique_ptr<RedisResponse> source(new RedisResponse);
    ASSERT_EQ(PARSE_OK, ParseWhole("$20\r\n01234567890123456789\r\n*1\r\n+status-longer-than-16\r\n",
                                   2, source.get()));
    RedisResponse empty;
    empty.MergeFrom(*source);
    RedisResponse one;
    ASSERT_EQ(PARSE_OK, ParseWhole(":1\r\n", 1, &one));
    one.MergeFrom(*source);
    RedisResponse copied(*source);
    source.reset();
    EXPECT_EQ("[\"01234567890123456789\", [status-longer-than-16]]", Printed(empty));
    EXPECT_EQ("[(integer) 1, \"01234567890123456789\", [status-longer-than-16]]", Printed(one));
    EXPECT_EQ(Printed(empty), Printed(copied));

    base::LogCapture log;
    one.MergeFrom(one);
    EXPECT_TRUE(log.contains("Check failed: &from != this"));
    EXPECT_EQ(3, one.reply_size());

    RedisResponse swapped;
    swapped.Swap(&one);
    EXPECT_EQ(0, one.reply_size());
    EXPECT_EQ(3, swapped.reply_size());
    swapped.Clear();
    EXPECT_EQ("<empty response>", Printed(swapped));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
