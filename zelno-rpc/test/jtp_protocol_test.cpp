// The jtp protocol: our client against our server (JtpAdaptor) and against an independent Python
// peer, the headers the framework fills, statuses, compression, the route JSON, and requests or
// answers that cannot be read.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "proto/zelno/rpc/jtp_header.pb.h"
#include "proto/zelno/rpc/testing/jtp_echo.pb.h"
#include "testing/cpp/loopback_client.h"
#include "velpack2pb/velpack/reflection_handler.h"
#include "velpack2pb/velpack/velpack2pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/jtp_protocol.h"
#include "zelno-rpc/policy/zhead_protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/legacy_frame_peer.h"
#include "zelno-rpc/zhead_message.h"

namespace zelno {
namespace rpc {
namespace {

using testing::JtpEchoRequest;
using testing::JtpEchoResponse;
using tovra::testing::LoopbackClient;

const velpack::FileHandlersRegisterer s_echo_converters(JtpEchoRequest::descriptor()->file());

const int kTimeoutMs = 5000;

// Echoes text and blob; answers with the request's status when it has one.
class JtpEchoServiceImpl : public testing::JtpEchoService {
public:
    void Echo(google::protobuf::RpcController*, const JtpEchoRequest* request,
              JtpEchoResponse* response, google::protobuf::Closure* done) override {
        last_cmd = request->jtp_request_header().cmd();
        response->set_text(request->text());
        response->set_blob(request->blob());
        if (request->status() != 0) {
            response->mutable_jtp_response_header()->set_status(request->status());
            response->mutable_jtp_response_header()->set_route("service-route");
        }
        done->Run();
    }
    uint32_t last_cmd = 0;
};

class JtpProtocolTest : public ::testing::Test {
protected:
    void StartServer(bool with_service = true) {
        if (with_service) {
            ASSERT_EQ(0, _server.AddService(&_service, SERVER_DOESNT_OWN_SERVICE));
        }
        ServerOptions options;
        options.zhead_service = new JtpAdaptor;
        ASSERT_EQ(0, _server.Start("127.0.0.1:0", &options));
        _port = _server.listen_address().port;
    }
    void TearDown() override {
        _server.Stop(0);
        _server.Join();
    }

    static void InitChannel(Channel* channel, int port) {
        ChannelOptions options;
        options.protocol = PROTOCOL_JTP;
        options.timeout_ms = kTimeoutMs;
        options.max_retry = 0;
        ASSERT_EQ(0, channel->Init("127.0.0.1", port, &options));
    }

    static void Echo(Channel* channel, Controller* cntl, JtpEchoRequest* request,
                     JtpEchoResponse* response) {
        testing::JtpEchoService_Stub stub(channel);
        stub.Echo(cntl, request, response, nullptr);
    }

    // Writes a zhead frame with the given body on a fresh connection; true when the server
    // closes the connection without an answer.
    bool ClosesConnectionOn(const std::string& body) {
        base::IOBuf frame;
        base::IOBuf body_buf;
        body_buf.append(body);
        policy::AppendZheadFrame(&frame, 0, 0, 0, body_buf);
        std::string error;
        std::unique_ptr<LoopbackClient> client = LoopbackClient::Connect(_port, kTimeoutMs, &error);
        EXPECT_TRUE(client != nullptr) << error;
        if (client == nullptr || !client->WriteAll(frame.to_string())) {
            return false;
        }
        std::string answer;
        return client->ReadSome(&answer, 4096) == 0 && answer.empty();
    }

    JtpEchoServiceImpl _service;
    Server _server;
    int _port = 0;
};

TEST_F(JtpProtocolTest, OurClientAndServerEchoUnderEveryCompression) {
    StartServer();
    Channel channel;
    InitChannel(&channel, _port);
    std::string blob(200000, '\0');
    for (size_t i = 0; i < blob.size(); ++i) {
        blob[i] = static_cast<char>(i % 251);
    }
    for (CompressType type : {COMPRESS_TYPE_NONE, COMPRESS_TYPE_ZLIB, COMPRESS_TYPE_SNAPPY}) {
        JtpEchoRequest request;
        request.mutable_jtp_request_header()->set_cmd(7);
        request.set_text("hello");
        request.set_blob(blob);
        JtpEchoResponse response;
        Controller cntl;
        cntl.set_request_compress_type(type);
        Echo(&channel, &cntl, &request, &response);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ("hello", response.text());
        EXPECT_TRUE(response.blob() == blob) << type;
        EXPECT_EQ(7u, _service.last_cmd);
        // The framework's header fields, on both sides.
        EXPECT_EQ(policy::CompressType2Jtp(type), request.jtp_request_header().compress_type());
        EXPECT_GT(request.jtp_request_header().user_pack_size(), blob.size());
        EXPECT_EQ(0u, response.jtp_response_header().status());
        EXPECT_EQ(policy::DefaultJtpRoute(), response.jtp_response_header().route());
        EXPECT_EQ(0u, response.jtp_response_header().compress_type());
    }
}

TEST_F(JtpProtocolTest, NonZeroStatusFailsTheCallWithItsNameButFillsTheResponse) {
    StartServer();
    Channel channel;
    InitChannel(&channel, _port);
    JtpEchoRequest request;
    request.mutable_jtp_request_header()->set_cmd(1);
    request.set_text("late");
    request.set_status(210);
    JtpEchoResponse response;
    Controller cntl;
    Echo(&channel, &cntl, &request, &response);
    EXPECT_EQ(EJTP, cntl.ErrorCode());
    EXPECT_NE(std::string::npos,
              cntl.ErrorText().find("zelno.rpc.testing.JtpEchoResponse.status=210 "
                                    "(JTP_NET_DEFAULT_TIMEOUT)"))
        << cntl.ErrorText();
    EXPECT_EQ("late", response.text());
    EXPECT_EQ("service-route", response.jtp_response_header().route());
}

TEST_F(JtpProtocolTest, RequestsThatCannotBeWrittenFailAtOnce) {
    StartServer();
    Channel channel;
    InitChannel(&channel, _port);
    {
        JtpEchoRequest request;  // its header lacks the required cmd
        JtpEchoResponse response;
        Controller cntl;
        Echo(&channel, &cntl, &request, &response);
        EXPECT_EQ(EREQUEST, cntl.ErrorCode());
        EXPECT_NE(std::string::npos,
                  cntl.ErrorText().find(
                      "Fail to serialize zelno.rpc.testing.JtpEchoRequest.jtp_request_header"))
            << cntl.ErrorText();
        // The header is back in the request, with what the framework set.
        EXPECT_TRUE(request.has_jtp_request_header());
        EXPECT_TRUE(request.jtp_request_header().has_user_pack_size());
    }
    {
        JtpEchoRequest request;
        request.mutable_jtp_request_header()->set_cmd(1);
        JtpEchoResponse response;
        Controller cntl;
        cntl.set_connection_type(CONNECTION_TYPE_SINGLE);
        Echo(&channel, &cntl, &request, &response);
        EXPECT_EQ(EINVAL, cntl.ErrorCode());
        EXPECT_NE(std::string::npos,
                  cntl.ErrorText().find("JTP can't work with CONNECTION_TYPE_SINGLE"));
    }
    {
        testing::JtpHeaderlessRequest request;
        JtpEchoResponse response;
        Controller cntl;
        channel.CallMethod(testing::JtpEchoService::descriptor()->method(0), &cntl, &request,
                           &response, nullptr);
        EXPECT_EQ(EREQUEST, cntl.ErrorCode());
        EXPECT_NE(std::string::npos,
                  cntl.ErrorText().find(
                      "No field `jtp_request_header' in zelno.rpc.testing.JtpHeaderlessRequest"))
            << cntl.ErrorText();
    }
}

TEST_F(JtpProtocolTest, PythonPeerAnswersOurClient) {
    std::string error;
    std::unique_ptr<LegacyFramePeer> peer = LegacyFramePeer::Start("jtp", &error);
    ASSERT_TRUE(peer != nullptr) << error;
    Channel channel;
    InitChannel(&channel, peer->port());
    for (CompressType type : {COMPRESS_TYPE_NONE, COMPRESS_TYPE_ZLIB}) {
        JtpEchoRequest request;
        request.mutable_jtp_request_header()->set_cmd(9);
        request.set_text("from c++");
        JtpEchoResponse response;
        Controller cntl;
        cntl.set_request_compress_type(type);
        Echo(&channel, &cntl, &request, &response);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ("py:from c++", response.text());
        EXPECT_EQ("py-route", response.jtp_response_header().route());
    }
    rapidjson::Document seen;
    ASSERT_TRUE(peer->Command("{\"cmd\": \"seen\"}", &seen));
    ASSERT_EQ(2u, seen["frames"].Size());
    EXPECT_EQ(9, seen["frames"][0]["header"]["cmd"].GetInt());
    EXPECT_EQ(1, seen["frames"][1]["header"]["compress_type"].GetInt());
    EXPECT_STREQ("from c++", seen["frames"][1]["message"]["text"].GetString());

    rapidjson::Document reply;
    ASSERT_TRUE(peer->Command("{\"cmd\": \"mode\", \"mode\": \"status 302\"}", &reply));
    JtpEchoRequest request;
    request.mutable_jtp_request_header()->set_cmd(9);
    JtpEchoResponse response;
    Controller cntl;
    Echo(&channel, &cntl, &request, &response);
    EXPECT_EQ(EJTP, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("(JTP_INTERFACE_PARAM_ERROR)"));
}

TEST_F(JtpProtocolTest, OurServerAnswersPythonPeer) {
    StartServer();
    std::string error;
    std::unique_ptr<LegacyFramePeer> peer = LegacyFramePeer::Start("jtp", &error);
    ASSERT_TRUE(peer != nullptr) << error;
    rapidjson::Document reply;
    ASSERT_TRUE(peer->Command("{\"cmd\": \"call\", \"port\": " + std::to_string(_port) +
                                  ", \"body_hex\": \"" + ToHex("from python") + "\"}",
                              &reply));
    EXPECT_STREQ("from python", reply["message"]["text"].GetString());
    EXPECT_EQ(0, reply["header"]["status"].GetInt());
    EXPECT_EQ(policy::DefaultJtpRoute(), reply["header"]["route"].GetString());
    // The answer's zhead head is the request's, with its own length.
    EXPECT_EQ(1, reply["head"]["id"].GetInt());
    EXPECT_EQ(3, reply["head"]["log_id"].GetInt());
    EXPECT_EQ(7u, _service.last_cmd);
}

TEST_F(JtpProtocolTest, ServerWithoutServiceOrWithBrokenBodiesClosesOnlyThatConnection) {
    StartServer();
    JtpRequestHeader header;
    header.set_cmd(1);
    base::IOBuf header_bytes;
    ASSERT_TRUE(velpack::find_message_handler("zelno.rpc.JtpRequestHeader")
                    .serialize_to_iobuf(header, &header_bytes, velpack::FORMAT_DUNPACK));
    EXPECT_TRUE(ClosesConnectionOn("not velpack at all"));
    EXPECT_TRUE(ClosesConnectionOn(header_bytes.to_string() + "garbage"));
    EXPECT_TRUE(ClosesConnectionOn(header_bytes.to_string().substr(0, 9)));
    header.set_compress_type(7);
    header_bytes.clear();
    ASSERT_TRUE(velpack::find_message_handler("zelno.rpc.JtpRequestHeader")
                    .serialize_to_iobuf(header, &header_bytes, velpack::FORMAT_DUNPACK));
    EXPECT_TRUE(ClosesConnectionOn(header_bytes.to_string()));
    // Other connections are served.
    Channel channel;
    InitChannel(&channel, _port);
    JtpEchoRequest request;
    request.mutable_jtp_request_header()->set_cmd(1);
    request.set_text("still here");
    JtpEchoResponse response;
    Controller cntl;
    Echo(&channel, &cntl, &request, &response);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("still here", response.text());
}

TEST_F(JtpProtocolTest, ServerWithoutServiceClosesTheConnection) {
    StartServer(false);
    Channel channel;
    InitChannel(&channel, _port);
    JtpEchoRequest request;
    request.mutable_jtp_request_header()->set_cmd(1);
    JtpEchoResponse response;
    Controller cntl;
    Echo(&channel, &cntl, &request, &response);
    EXPECT_TRUE(cntl.Failed());
}

TEST(JtpTablesTest, StatusTexts) {
    const struct {
        uint32_t status;
        const char* text;
    } cases[] = {
        {0, "JTP_OK"},
        {100, "JTP_DEFAULT_ERROR"},
        {101, "JTP_READ_ERROR"},
        {102, "JTP_WRITE_ERROR"},
        {200, "JTP_NET_DEFAULT_ERROR"},
        {201, "JTP_NET_CONNECT_ERROR"},
        {202, "JTP_NET_WRITE_ERROR"},
        {203, "JTP_NET_READ_ERROR"},
        {210, "JTP_NET_DEFAULT_TIMEOUT"},
        {211, "JTP_NET_CONNECT_TIMEOUT"},
        {212, "JTP_NET_WRITE_TIMEOUT"},
        {213, "JTP_NET_READ_TIMEOUT"},
        {300, "JTP_INTERFACE_DEFAULT_ERROR"},
        {301, "JTP_INTERFACE_CMD_ERROR"},
        {302, "JTP_INTERFACE_PARAM_ERROR"},
        {400, "JTP_INTERNAL_DEFAULT_ERROR"},
        {1, "Unknown JTP Status"},
        {214, "Unknown JTP Status"},
        {0xffffffffu, "Unknown JTP Status"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, policy::JtpStatusStr(c.status)) << c.status;
    }
}

TEST(JtpTablesTest, CompressNumbers) {
    EXPECT_EQ(0u, policy::CompressType2Jtp(COMPRESS_TYPE_NONE));
    EXPECT_EQ(2u, policy::CompressType2Jtp(COMPRESS_TYPE_SNAPPY));
    EXPECT_EQ(0u, policy::CompressType2Jtp(COMPRESS_TYPE_GZIP));
    EXPECT_EQ(1u, policy::CompressType2Jtp(COMPRESS_TYPE_ZLIB));
    EXPECT_EQ(0u, policy::CompressType2Jtp(COMPRESS_TYPE_LZ4));
    EXPECT_EQ(0u, policy::CompressType2Jtp(static_cast<CompressType>(99)));
}

TEST(JtpRouteTest, EscapesModuleAndAddressAndAppendsExtraTexts) {
    std::string route;
    const base::StringPiece extra[] = {"{\"MOD\":\"next\"}"};
    policy::BuildJtpRoute(&route, "mod", "10.0.0.1", extra, 1);
    EXPECT_EQ("[{\"MOD\":\"mod\",\"IP\":\"10.0.0.1\"},{\"MOD\":\"next\"}]", route);
    policy::BuildJtpRoute(&route, "a\"b\\c\n", "1\"", nullptr, 0);
    EXPECT_EQ("[{\"MOD\":\"a\\\"b\\\\c\\n\",\"IP\":\"1\\\"\"}]", route);
    EXPECT_EQ('[', policy::DefaultJtpRoute().front());
    EXPECT_NE(std::string::npos, policy::DefaultJtpRoute().find("\"IP\":\""));
}

// A peer's array count is no reason to reserve room: a header claiming two billion exp_ids in a
// few bytes is refused without trying to hold them.
TEST(JtpHeaderTest, ArrayCountsFromAPeerDoNotDriveAllocation) {
    JtpRequestHeader header;
    header.set_cmd(3);
    header.mutable_ovlexp()->add_exp_ids("only");
    base::IOBuf bytes;
    const velpack::MessageHandler handler =
        velpack::find_message_handler("zelno.rpc.JtpRequestHeader");
    ASSERT_TRUE(handler.serialize_to_iobuf(header, &bytes, velpack::FORMAT_DUNPACK));
    std::string document = bytes.to_string();
    // The array's count word sits right before its one item: "only\0" is its last bytes.
    const size_t item = document.rfind(std::string("only\0", 5));
    ASSERT_NE(std::string::npos, item);
    const size_t array_value = document.rfind(std::string("exp_ids\0", 8)) + 8;
    ASSERT_LT(array_value, item);
    const uint32_t huge = 0x7fffffff;
    memcpy(&document[array_value], &huge, sizeof(huge));
    JtpRequestHeader parsed;
    handler.parse_from_array(&parsed, document.data(), static_cast<int>(document.size()));
    EXPECT_LE(parsed.ovlexp().exp_ids_size(), 1);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
