// The zhead and zhead_ext protocols: cutting heads, echo through a channel and a server over
// loopback, the closure's choices (answer, stay silent, close), broken heads from a peer, and the
// Python peer of the frame on either side.

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/input_message_base.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/policy/zhead_protocol.h"
#include "zelno-rpc/span.h"
#include "zelno-rpc/test/server_test_support.h"
#include "zelno-rpc/test/zhead_test_support.h"
#include "zelno-rpc/zhead_service.h"

namespace zelno {
namespace rpc {
namespace {

using namespace zhead_test;

// Answers with the request's body; "silent" gets no answer, "close" closes the connection.
class EchoZheadService : public ZheadService {
public:
    void ProcessZheadRequest(const Server&, Controller* cntl, const ZheadMessage& request,
                             ZheadMessage* response, ZheadClosure* done) override {
        ++calls;
        const std::string text = request.body.to_string();
        if (text == "silent") {
            done->DoNotRespond();
        } else if (text == "close") {
            cntl->CloseConnection("asked to");
        }
        response->body = request.body;
        done->Run();
    }
    std::atomic<int> calls{0};
};

ParseResult Parse(const std::string& bytes, bool is_zhead_ext, size_t* left = nullptr) {
    base::IOBuf source;
    source.append(bytes);
    ParseResult result = is_zhead_ext
                             ? policy::ParseZheadExtMessage(&source, nullptr, false, nullptr)
                             : policy::ParseZheadMessage(&source, nullptr, false, nullptr);
    if (left != nullptr) {
        *left = source.size();
    }
    if (result.is_ok()) {
        policy::MostCommonMessage* message = static_cast<policy::MostCommonMessage*>(
            result.message());
        EXPECT_EQ(sizeof(zhead_t), message->meta.size());
        message->Destroy();
    }
    return result;
}

TEST(ZheadParseTest, CutsOneFrameOrSaysWhyNot) {
    const std::string good = Frame(Head(), "body");
    std::string wrong_magic = good;
    wrong_magic[24] ^= 0x01;
    std::string big = Frame(Head(), "");
    const uint32_t too_big = static_cast<uint32_t>(FLAGS_max_body_size + 1);
    memcpy(&big[32], &too_big, sizeof(too_big));
    std::string at_limit = big;
    const uint32_t limit = static_cast<uint32_t>(FLAGS_max_body_size);
    memcpy(&at_limit[32], &limit, sizeof(limit));
    const std::string marked = Frame(Head(0, 0xAABB0000u), "x");
    const std::string below_mark = Frame(Head(0, 0xAABA0005u), "x");
    struct Case {
        const char* name;
        std::string bytes;
        ParseError zhead;
        ParseError zhead_ext;
    } cases[] = {
        {"27 bytes", good.substr(0, 27), PARSE_ERROR_NOT_ENOUGH_DATA, PARSE_ERROR_NOT_ENOUGH_DATA},
        {"28 bytes, wrong magic", wrong_magic.substr(0, 28), PARSE_ERROR_TRY_OTHERS,
         PARSE_ERROR_TRY_OTHERS},
        {"35 bytes", good.substr(0, 35), PARSE_ERROR_NOT_ENOUGH_DATA, PARSE_ERROR_NOT_ENOUGH_DATA},
        {"head without its body", good.substr(0, 38), PARSE_ERROR_NOT_ENOUGH_DATA,
         PARSE_ERROR_TRY_OTHERS},
        {"whole frame", good, PARSE_OK, PARSE_ERROR_TRY_OTHERS},
        {"empty body", Frame(Head(), ""), PARSE_OK, PARSE_ERROR_TRY_OTHERS},
        {"body_len at max_body_size", at_limit, PARSE_ERROR_NOT_ENOUGH_DATA,
         PARSE_ERROR_TRY_OTHERS},
        {"body_len above max_body_size", big, PARSE_ERROR_TOO_BIG_DATA, PARSE_ERROR_TRY_OTHERS},
        {"ext mark, trace length 0", marked, PARSE_ERROR_TRY_OTHERS, PARSE_OK},
        {"one below the ext mark", below_mark, PARSE_OK, PARSE_ERROR_TRY_OTHERS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.zhead, Parse(c.bytes, false).error()) << c.name;
        EXPECT_EQ(c.zhead_ext, Parse(c.bytes, true).error()) << c.name;
    }
    size_t left = 0;
    EXPECT_TRUE(Parse(good + good, false, &left).is_ok());
    EXPECT_EQ(good.size(), left);
}

TEST(ZheadRegistryTest, FamilyIsRegisteredForPooledAndShortConnections) {
    GlobalInitializeOrDie();
    struct Row {
        ProtocolType type;
        const char* name;
        bool has_server_side;
    } rows[] = {
        {PROTOCOL_VENDI_PBRPC, "vendi_pbrpc", false},
        {PROTOCOL_ZHEAD, "zhead", true},
        {PROTOCOL_ZHEAD_EXT, "zhead_ext", true},
        {PROTOCOL_KURPC_DUNPACK, "kurpc_dunpack", false},
        {PROTOCOL_KURPC_VELPACK2, "kurpc_velpack2", false},
        {PROTOCOL_ZHEAD_VELPACK, "zhead_velpack", false},
    };
    for (const Row& row : rows) {
        const Protocol* protocol = FindProtocol(row.type);
        ASSERT_TRUE(protocol != nullptr) << row.name;
        EXPECT_STREQ(row.name, protocol->name);
        EXPECT_EQ(CONNECTION_TYPE_POOLED_AND_SHORT, protocol->supported_connection_type);
        EXPECT_TRUE(protocol->support_client()) << row.name;
        EXPECT_EQ(row.has_server_side, protocol->support_server()) << row.name;
    }
    EXPECT_EQ(nullptr, FindProtocol(PROTOCOL_ZHEAD_CLIENT));
}

class ZheadProtocolTest : public ::testing::TestWithParam<const char*> {
protected:
    ZheadProtocolTest() : _service(new EchoZheadService), _server(_service) {}

    void InitChannel(Channel* channel, const char* protocol, const char* connection_type) {
        ChannelOptions options;
        options.protocol = protocol;
        options.connection_type = connection_type;
        options.timeout_ms = kTimeoutMs;
        options.max_retry = 0;
        ASSERT_EQ(0, channel->Init(_server.address().c_str(), &options));
    }

    EchoZheadService* _service;  // owned by the server
    LoopbackServer _server;
};

TEST_P(ZheadProtocolTest, EchoesBodyAndRepeatsHead) {
    const bool is_zhead_ext = strcmp(GetParam(), "zhead_ext") == 0;
    for (const char* connection_type : {"pooled", "short"}) {
        Channel channel;
        InitChannel(&channel, GetParam(), connection_type);
        ZheadMessage request;
        request.head.id = 513;
        request.head.version = 7;
        memcpy(request.head.provider, "sixteen-bytes-id", 16);
        request.head.reserved = 0x1234;
        std::string body(1 << 20, '\0');
        for (size_t i = 0; i < body.size(); ++i) {
            body[i] = static_cast<char>(i * 131);
        }
        request.body.append(body);
        ZheadMessage response;
        Controller cntl;
        cntl.set_log_id(0x500000007ULL);
        channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(body, response.body.to_string());
        EXPECT_EQ(513, response.head.id);
        EXPECT_EQ(7, response.head.version);
        EXPECT_EQ(7u, response.head.log_id);
        EXPECT_EQ(0, memcmp(response.head.provider, "sixteen-bytes-id", 16));
        EXPECT_EQ(policy::ZHEAD_MAGICNUM, response.head.magic_num);
        EXPECT_EQ(is_zhead_ext ? 0xAABB0000u : 0x1234u, response.head.reserved);
        EXPECT_EQ(body.size(), response.head.body_len);

        // Without a log id on the controller the head's own goes out.
        request.head.log_id = 99;
        Controller plain;
        channel.CallMethod(nullptr, &plain, &request, &response, nullptr);
        ASSERT_FALSE(plain.Failed()) << plain.ErrorText();
        EXPECT_EQ(99u, response.head.log_id);
    }
}

TEST_P(ZheadProtocolTest, RefusesSingleConnections) {
    Channel channel;
    InitChannel(&channel, GetParam(), "pooled");
    ZheadMessage request;
    ZheadMessage response;
    Controller cntl;
    cntl.set_connection_type(CONNECTION_TYPE_SINGLE);
    channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
    EXPECT_EQ(EINVAL, cntl.ErrorCode()) << cntl.ErrorText();
    EXPECT_EQ(0, _service->calls.load());
}

// Through native frames the head and the body come back byte for byte, and a service that closes
// the connection fails the call instead of leaving it to its time-out.
TEST_P(ZheadProtocolTest, TunnelledCallIsServedThroughNativeFrames) {
    const bool is_zhead_ext = strcmp(GetParam(), "zhead_ext") == 0;
    Channel channel;
    ChannelOptions options;
    options.protocol = GetParam();
    options.timeout_ms = kTimeoutMs;
    options.max_retry = 0;
    options.use_rero = true;
    ASSERT_EQ(0, channel.Init(_server.address().c_str(), &options));
    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 37 + 11);
    }
    for (int round = 0; round < 2; ++round) {
        ZheadMessage request;
        request.head.id = 4097;
        request.head.version = 3;
        memcpy(request.head.provider, "tunnelled-caller", 16);
        request.head.reserved = 0x4321;
        request.head.log_id = 77;
        request.body.append(body);
        ZheadMessage response;
        Controller cntl;
        channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_TRUE(cntl.is_use_rero());
        EXPECT_EQ(_server.port(), cntl.remote_side().port);
        EXPECT_TRUE(response.body.equals(body));
        EXPECT_EQ(4097, response.head.id);
        EXPECT_EQ(3, response.head.version);
        EXPECT_EQ(77u, response.head.log_id);
        EXPECT_EQ(0, memcmp(response.head.provider, "tunnelled-caller", 16));
        EXPECT_EQ(is_zhead_ext ? 0xAABB0000u : 0x4321u, response.head.reserved);
        EXPECT_EQ(body.size(), response.head.body_len);
    }
    EXPECT_EQ(2, _service->calls.load());

    ZheadMessage request;
    request.body.append("close");
    ZheadMessage response;
    Controller cntl;
    channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_NE(ERPCTIMEDOUT, cntl.ErrorCode()) << cntl.ErrorText();
}

INSTANTIATE_TEST_SUITE_P(ZheadForms, ZheadProtocolTest, ::testing::Values("zhead", "zhead_ext"));

class ZheadServerTest : public ::testing::Test {
protected:
    ZheadServerTest() : _service(new EchoZheadService), _server(_service) {}

    EchoZheadService* _service;  // owned by the server
    LoopbackServer _server;
};

TEST_F(ZheadServerTest, SilentServiceKeepsTheConnectionAndClosingOneEndsIt) {
    std::unique_ptr<tovra::testing::LoopbackClient> client = _server.Connect(500);
    ASSERT_TRUE(client != nullptr);
    ASSERT_TRUE(client->WriteAll(Frame(Head(), "silent")));
    std::string bytes;
    EXPECT_EQ(-1, client->ReadSome(&bytes, 4096));
    ASSERT_TRUE(client->WriteAll(Frame(Head(), "after")));
    zhead_t head;
    std::string body;
    ASSERT_TRUE(ReadFrame(client.get(), &head, &body));
    EXPECT_EQ("after", body);
    ASSERT_TRUE(client->WriteAll(Frame(Head(), "close")));
    EXPECT_TRUE(IsClosedByPeer(client.get()));
}

// A native request frame that carries zhead_frame, as a native-only proxy sends it.
std::string TunnelledFrame(int64_t correlation_id, const std::string& zhead_frame) {
    RpcMeta meta;
    meta.mutable_request()->set_service_name("rero_service");
    meta.mutable_request()->set_method_name("rero_method");
    meta.mutable_request()->set_protocol_type(PROTOCOL_ZHEAD);
    meta.set_correlation_id(correlation_id);
    base::IOBuf frame;
    policy::SerializeRpcHeaderAndMeta(&frame, meta, static_cast<int>(zhead_frame.size()));
    frame.append(zhead_frame);
    return frame.to_string();
}

// A zhead request tunnelled by a native-only proxy comes back as a native response whose payload
// is the zhead answer, and the connection serves the next one.
TEST_F(ZheadServerTest, TunnelledRequestIsAnsweredInANativeFrame) {
    std::unique_ptr<tovra::testing::LoopbackClient> client = _server.Connect();
    ASSERT_TRUE(client != nullptr);
    for (int64_t correlation_id : {5, 6}) {
        zhead_t head = Head(9, 0x77);
        head.id = 12;
        const std::string body = "carried " + std::to_string(correlation_id);
        ASSERT_TRUE(client->WriteAll(TunnelledFrame(correlation_id, Frame(head, body))));

        std::string bytes;
        ASSERT_TRUE(client->ReadExactly(&bytes, 12));
        base::IOBuf source;
        source.append(bytes);
        uint32_t body_size = 0;
        uint32_t meta_size = 0;
        ASSERT_EQ(PARSE_ERROR_NOT_ENOUGH_DATA,
                  policy::PeekFrameHeader(source, "RERO", &body_size, &meta_size));
        std::string frame_body;
        ASSERT_TRUE(client->ReadExactly(&frame_body, body_size));
        source.append(frame_body);
        ParseResult result = policy::ParseRpcMessage(&source, nullptr, false, nullptr);
        ASSERT_TRUE(result.is_ok());
        policy::MostCommonMessage* answer =
            static_cast<policy::MostCommonMessage*>(result.message());
        RpcMeta answer_meta;
        ASSERT_TRUE(ParsePbFromIOBuf(&answer_meta, answer->meta));
        const std::string payload = answer->payload.to_string();
        answer->Destroy();
        EXPECT_EQ(correlation_id, answer_meta.correlation_id());
        EXPECT_EQ(0, answer_meta.response().error_code());
        EXPECT_EQ(_server.port(), answer_meta.response().real_remote_port());
        EXPECT_EQ(Frame(head, body), payload);
    }
    EXPECT_EQ(2, _service->calls.load());
}

TEST_F(ZheadServerTest, BrokenHeadsFailOnlyTheirConnection) {
    r4test::LogCapture log;
    std::string wrong_magic = Frame(Head(), "abc");
    wrong_magic[26] = 'X';
    std::string too_big = Frame(Head(), "");
    const uint32_t huge = 0xFFFFFFFFu;
    memcpy(&too_big[32], &huge, sizeof(huge));
    const std::string cases[] = {wrong_magic, too_big, std::string(40, '\xff')};
    for (const std::string& bytes : cases) {
        std::unique_ptr<tovra::testing::LoopbackClient> bad = _server.Connect();
        ASSERT_TRUE(bad != nullptr);
        ASSERT_TRUE(bad->WriteAll(bytes));
        EXPECT_TRUE(IsClosedByPeer(bad.get()));
    }
    {
        // A head cut short by the peer's close.
        std::unique_ptr<tovra::testing::LoopbackClient> truncated = _server.Connect();
        ASSERT_TRUE(truncated != nullptr);
        ASSERT_TRUE(truncated->WriteAll(Frame(Head(), "abc").substr(0, 20)));
    }
    std::unique_ptr<tovra::testing::LoopbackClient> good = _server.Connect();
    ASSERT_TRUE(good != nullptr);
    ASSERT_TRUE(good->WriteAll(Frame(Head(), "still served")));
    zhead_t head;
    std::string body;
    ASSERT_TRUE(ReadFrame(good.get(), &head, &body));
    EXPECT_EQ("still served", body);
    EXPECT_FALSE(log.Contains("Check failed"));
}

struct StoredSpan {
    ProtocolType protocol;
    int request_size;
    int response_size;
    std::string name;
};
std::mutex g_spans_mutex;
std::vector<StoredSpan> g_spans;

void StoreSpan(Span* span) {
    std::lock_guard<std::mutex> lock(g_spans_mutex);
    g_spans.push_back({span->protocol(), span->request_size(), span->response_size(),
                       span->full_method_name()});
}

TEST_F(ZheadServerTest, SampledRequestGetsAServerSpan) {
    gflags::FlagSaver saver;
    FLAGS_enable_rpcz = true;
    SetSpanStore(StoreSpan);
    std::unique_ptr<tovra::testing::LoopbackClient> client = _server.Connect();
    ASSERT_TRUE(client != nullptr);
    bool is_stored = false;
    for (int i = 0; i < 100 && !is_stored; ++i) {
        ASSERT_TRUE(client->WriteAll(Frame(Head(), "traced")));
        zhead_t head;
        std::string body;
        ASSERT_TRUE(ReadFrame(client.get(), &head, &body));
        usleep(50 * 1000);
        std::lock_guard<std::mutex> lock(g_spans_mutex);
        for (const StoredSpan& span : g_spans) {
            if (span.protocol == PROTOCOL_ZHEAD) {
                EXPECT_EQ(36 + 6, span.request_size);
                EXPECT_EQ(36 + 6, span.response_size);
                EXPECT_NE(std::string::npos, span.name.find("EchoZheadService")) << span.name;
                is_stored = true;
            }
        }
    }
    SetSpanStore(nullptr);
    EXPECT_TRUE(is_stored);
}

TEST(ZheadExtServerTest, TraceLongerThanTheBodyIsStillServed) {
    LoopbackServer server(new EchoZheadService);
    std::unique_ptr<tovra::testing::LoopbackClient> client = server.Connect();
    ASSERT_TRUE(client != nullptr);
    ASSERT_TRUE(client->WriteAll(Frame(Head(0, policy::ZHEAD_EXT_MAGICNUM | 16), "abc")));
    zhead_t head;
    std::string body;
    ASSERT_TRUE(ReadFrame(client.get(), &head, &body));
    EXPECT_EQ("abc", body);
    EXPECT_EQ(policy::ZHEAD_EXT_MAGICNUM | 16, head.reserved);
}

TEST(ZheadServerWithoutServiceTest, ClosesTheConnection) {
    LoopbackServer server(nullptr);
    std::unique_ptr<tovra::testing::LoopbackClient> client = server.Connect();
    ASSERT_TRUE(client != nullptr);
    ASSERT_TRUE(client->WriteAll(Frame(Head(), "anyone?")));
    EXPECT_TRUE(IsClosedByPeer(client.get()));
}

// Each tunnelled request closes its connection unanswered and gives its server-wide unit back:
// with a limit of one, a kept unit would make the native layer answer the next with ELIMIT.
TEST(ZheadServerWithoutServiceTest, ClosesTunnelledConnectionsAndKeepsNoCapacity) {
    LoopbackServer server(nullptr, {}, 1);
    for (int64_t correlation_id : {1, 2, 3}) {
        std::unique_ptr<tovra::testing::LoopbackClient> client = server.Connect();
        ASSERT_TRUE(client != nullptr);
        ASSERT_TRUE(client->WriteAll(TunnelledFrame(correlation_id, Frame(Head(), "anyone?"))));
        EXPECT_TRUE(IsClosedByPeer(client.get())) << "request " << correlation_id;
    }
}

TEST_F(ZheadServerTest, PythonPeerOnEitherSide) {
    std::unique_ptr<ZheadPeer> peer = ZheadPeer::Start("zhead");
    ASSERT_TRUE(peer != nullptr);

    rapidjson::Document reply;
    peer->Command("{\"cmd\": \"call\", \"port\": " + std::to_string(_server.port()) +
                      ", \"text\": \"from python\", \"blob_hex\": \"00ff\"}",
                  &reply);
    ASSERT_TRUE(reply["ok"].GetBool());
    ASSERT_FALSE(reply["closed"].GetBool());
    EXPECT_STREQ("66726f6d20707974686f6e00ff", reply["response"]["body_hex"].GetString());
    EXPECT_EQ(7, reply["head"]["id"].GetInt());
    EXPECT_EQ(3, reply["head"]["version"].GetInt());
    EXPECT_EQ(42, reply["head"]["log_id"].GetInt());
    EXPECT_EQ(9, reply["head"]["reserved"].GetInt());

    Channel channel;
    ChannelOptions options;
    options.protocol = "zhead";
    options.connection_type = "pooled";
    options.timeout_ms = kTimeoutMs;
    ASSERT_EQ(0, channel.Init(peer->address().c_str(), &options));
    ZheadMessage request;
    request.head.id = 77;
    request.body.append("to python");
    ZheadMessage response;
    Controller cntl;
    channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("to python", response.body.to_string());
    EXPECT_EQ(77, response.head.id);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
