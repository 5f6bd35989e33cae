// The quhead protocol, client side: calls answered by an independent Python peer of the frame,
// the parser's decisions, and requests that cannot be sent.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/quhead_protocol.h"
#include "zelno-rpc/quhead_message.h"
#include "zelno-rpc/test/legacy_frame_peer.h"

namespace zelno {
namespace rpc {
namespace {

const int kTimeoutMs = 5000;

std::string Head(uint16_t body_len, uint16_t magic_num) {
    quhead_t head = {body_len, magic_num};
    return std::string(reinterpret_cast<const char*>(&head), sizeof(head));
}

class QuheadProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        _peer = LegacyFramePeer::Start("quhead", &error);
        ASSERT_TRUE(_peer != nullptr) << error;
        ChannelOptions options;
        options.protocol = PROTOCOL_QUHEAD;
        options.timeout_ms = kTimeoutMs;
        options.max_retry = 0;
        ASSERT_EQ(0, _channel.Init("127.0.0.1", _peer->port(), &options));
    }

    void Call(Controller* cntl, const std::string& body, QuheadMessage* response) {
        QuheadMessage request;
        request.head = {9999, 77};  // never sent: the protocol writes its own head
        request.body.append(body);
        _channel.CallMethod(nullptr, cntl, &request, response, nullptr);
    }

    std::unique_ptr<LegacyFramePeer> _peer;
    Channel _channel;
};

TEST_F(QuheadProtocolTest, PeerAnswersOurClientByteForByte) {
    for (size_t size : {size_t(0), size_t(5), size_t(65535)}) {
        std::string body(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            body[i] = static_cast<char>(i * 31 + 7);
        }
        QuheadMessage response;
        Controller cntl;
        Call(&cntl, body, &response);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        const std::string expected = ("py:" + body).substr(0, 65535);
        EXPECT_EQ(expected, response.body.to_string());
        EXPECT_EQ(policy::QUHEAD_MAGICNUM, response.head.magic_num);
        EXPECT_EQ(expected.size(), response.head.body_len);
    }
    rapidjson::Document seen;
    ASSERT_TRUE(_peer->Command("{\"cmd\": \"seen\"}", &seen));
    ASSERT_EQ(3u, seen["frames"].Size());
    EXPECT_EQ(5, seen["frames"][1]["head"]["body_len"].GetInt());
    EXPECT_EQ(4, seen["frames"][1]["head"]["magic_num"].GetInt());
}

TEST_F(QuheadProtocolTest, AnAnswerWithoutResponseObjectEndsTheCall) {
    Controller cntl;
    QuheadMessage request;
    request.body.append("fire");
    _channel.CallMethod(nullptr, &cntl, &request, nullptr, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
}

TEST_F(QuheadProtocolTest, RequestsThatCannotBeSentFailAtOnce) {
    QuheadMessage response;
    Controller too_long;
    Call(&too_long, std::string(65536, 'x'), &response);
    EXPECT_EQ(EREQUEST, too_long.ErrorCode());

    Controller single;
    single.set_connection_type(CONNECTION_TYPE_SINGLE);
    Call(&single, "x", &response);
    EXPECT_EQ(EINVAL, single.ErrorCode());
    EXPECT_NE(std::string::npos,
              single.ErrorText().find("quhead protocol can't work with CONNECTION_TYPE_SINGLE"));

    Controller no_request;
    _channel.CallMethod(nullptr, &no_request, nullptr, &response, nullptr);
    EXPECT_EQ(EREQUEST, no_request.ErrorCode());

    rapidjson::Document seen;
    ASSERT_TRUE(_peer->Command("{\"cmd\": \"seen\"}", &seen));
    EXPECT_EQ(0u, seen["frames"].Size());
}

TEST_F(QuheadProtocolTest, BrokenAnswersFailOnlyTheirCall) {
    for (const char* mode : {"bad_mark", "cut"}) {
        rapidjson::Document reply;
        ASSERT_TRUE(_peer->Command(std::string("{\"cmd\": \"mode\", \"mode\": \"") + mode + "\"}",
                                   &reply));
        QuheadMessage response;
        Controller cntl;
        cntl.set_timeout_ms(2000);
        Call(&cntl, "x", &response);
        EXPECT_TRUE(cntl.Failed()) << mode;
    }
    rapidjson::Document reply;
    ASSERT_TRUE(_peer->Command("{\"cmd\": \"mode\", \"mode\": \"echo\"}", &reply));
    QuheadMessage response;
    Controller cntl;
    Call(&cntl, "again", &response);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("py:again", response.body.to_string());
}

TEST(QuheadParseTest, JudgesTheMarkOnlyOnAWholeHead) {
    struct Case {
        const char* name;
        std::string input;
        ParseError expected;
        size_t payload_size;
    } cases[] = {
        {"three bytes of anything", std::string("\xff\xff\xff", 3), PARSE_ERROR_NOT_ENOUGH_DATA, 0},
        {"empty body", Head(0, 4), PARSE_OK, 0},
        {"whole message", Head(2, 4) + "ab", PARSE_OK, 2},
        {"body not all there", Head(3, 4) + "ab", PARSE_ERROR_NOT_ENOUGH_DATA, 0},
        {"other mark", Head(2, 5) + "ab", PARSE_ERROR_TRY_OTHERS, 0},
    };
    for (const Case& c : cases) {
        base::IOBuf source;
        source.append(c.input);
        ParseResult result = policy::ParseQuheadMessage(&source, nullptr, false, nullptr);
        EXPECT_EQ(c.expected, result.error()) << c.name;
        if (result.is_ok()) {
            policy::MostCommonMessage* message =
                static_cast<policy::MostCommonMessage*>(result.message());
            EXPECT_EQ(4u, message->meta.size()) << c.name;
            EXPECT_EQ(c.payload_size, message->payload.size()) << c.name;
            EXPECT_TRUE(source.empty()) << c.name;
            message->Destroy();
        } else {
            EXPECT_EQ(c.input.size(), source.size()) << c.name;
        }
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
