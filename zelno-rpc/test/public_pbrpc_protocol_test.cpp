// Public pbrpc: our client against a server whose zhead service is the public pbrpc adaptor, both
// against the Python peer written from the frame layout, and the envelope's fields on the wire.

#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "proto/zelno/rpc/policy/public_pbrpc_meta.pb.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/public_pbrpc_protocol.h"
#include "zelno-rpc/test/legacy_pbrpc_test_support.h"
#include "zelno-rpc/test/server_test_support.h"
#include "zelno-rpc/test/zhead_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using testing::EchoRequest;
using testing::EchoResponse;
using zhead_test::kTimeoutMs;

class PublicPbrpcTest : public ::testing::Test {
protected:
    PublicPbrpcTest() : server(new PublicPbrpcServiceAdaptor, {&echo}) {}

    // A channel of public pbrpc to 127.0.0.1:port.
    void InitChannel(Channel* channel, int port,
                     ConnectionType connection_type = CONNECTION_TYPE_POOLED) {
        ChannelOptions options;
        options.protocol = "public_pbrpc";
        options.connection_type = connection_type;
        options.timeout_ms = kTimeoutMs;
        options.max_retry = 0;
        ASSERT_EQ(0, channel->Init(("127.0.0.1:" + std::to_string(port)).c_str(), &options));
    }

    // One echo call; the controller tells the outcome.
    void Call(Channel* channel, Controller* cntl, EchoRequest* request, EchoResponse* response) {
        testing::EchoService_Stub stub(channel);
        stub.Echo(cntl, request, response, nullptr);
    }

    legacy_test::EchoServiceImpl echo;
    zhead_test::LoopbackServer server;
};

TEST_F(PublicPbrpcTest, EchoesThroughTheAdaptorUncompressedAndSnappy) {
    for (ConnectionType type : {CONNECTION_TYPE_POOLED, CONNECTION_TYPE_SHORT}) {
        Channel channel;
        InitChannel(&channel, server.port(), type);
        for (CompressType compress : {COMPRESS_TYPE_NONE, COMPRESS_TYPE_SNAPPY}) {
            Controller cntl;
            cntl.set_request_compress_type(compress);
            cntl.set_log_id(0x123456789aULL);
            EchoRequest request;
            request.set_message(std::string(5000, 'p') + "payload");
            EchoResponse response;
            Call(&channel, &cntl, &request, &response);
            ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
            EXPECT_EQ(request.message(), response.message());
            EXPECT_EQ("cpp", response.served_by());
            // The service answers in the request's compression.
            EXPECT_EQ(compress, cntl.response_compress_type());
        }
    }
}

TEST_F(PublicPbrpcTest, RefusedCompressionSendsNothing) {
    Channel channel;
    InitChannel(&channel, server.port());
    Controller cntl;
    cntl.set_request_compress_type(COMPRESS_TYPE_GZIP);
    EchoRequest request;
    request.set_message("x");
    EchoResponse response;
    Call(&channel, &cntl, &request, &response);
    EXPECT_EQ(EREQUEST, cntl.ErrorCode());
    EXPECT_NE(std::string::npos,
              cntl.ErrorText().find("public/pbrpc doesn't support compress type=2"));
}

TEST_F(PublicPbrpcTest, ServerFailureAndUnknownMethodReachTheClient) {
    Channel channel;
    InitChannel(&channel, server.port());
    Controller failed;
    EchoRequest request;
    request.set_message("x");
    request.set_error_code(5003);
    request.set_error_text("broken on purpose");
    EchoResponse response;
    Call(&channel, &failed, &request, &response);
    EXPECT_EQ(5003, failed.ErrorCode());
    EXPECT_NE(std::string::npos, failed.ErrorText().find("broken on purpose"));

    // The Python peer names a method index the service does not have.
    rapidjson::Document reply;
    const std::string out = legacy_test::PeerCall("public", server.port(), "x --method-index 3");
    ASSERT_FALSE(reply.Parse(out.c_str()).HasParseError()) << out;
    ASSERT_FALSE(reply.HasMember("error")) << out;
    EXPECT_EQ(ENOMETHOD, reply["error_code"].GetInt()) << out;
    EXPECT_NE(std::string::npos,
              std::string(reply["error_text"].GetString())
                  .find("Fail to find method by service=EchoService method_id=3"))
        << out;
}

TEST_F(PublicPbrpcTest, PythonPeerIsAnsweredByOurServer) {
    rapidjson::Document reply;
    const std::string out = legacy_test::PeerCall("public", server.port(), "hello-from-python");
    ASSERT_FALSE(reply.Parse(out.c_str()).HasParseError()) << out;
    ASSERT_FALSE(reply.HasMember("error")) << out;
    EXPECT_EQ(0, reply["error_code"].GetInt()) << out;
    EXPECT_STREQ("success", reply["error_text"].GetString());
    EXPECT_STREQ("hello-from-python", reply["message"].GetString());
    EXPECT_STREQ("cpp", reply["served_by"].GetString());
}

TEST_F(PublicPbrpcTest, OurClientIsAnsweredByPythonPeer) {
    std::unique_ptr<tovra::testing::FakeProcess> peer = legacy_test::StartPeerServer("public");
    ASSERT_NE(nullptr, peer);
    Channel channel;
    InitChannel(&channel, peer->port());
    for (int i = 0; i < 3; ++i) {
        Controller cntl;
        EchoRequest request;
        request.set_message("hello-" + std::to_string(i));
        EchoResponse response;
        Call(&channel, &cntl, &request, &response);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(request.message(), response.message());
        EXPECT_EQ("python", response.served_by());
    }
}

TEST_F(PublicPbrpcTest, BrokenEnvelopeClosesOnlyThatConnection) {
    r4test::LogCapture log;
    PublicPbrpcRequest without_body;
    without_body.mutable_requesthead()->set_charset("utf-8");
    const std::string bodies[] = {"\xff\xff\xff", without_body.SerializeAsString()};
    for (const std::string& body : bodies) {
        std::unique_ptr<tovra::testing::LoopbackClient> client = server.Connect();
        ASSERT_NE(nullptr, client);
        ASSERT_TRUE(client->WriteAll(zhead_test::Frame(zhead_test::Head(1000), body)));
        std::string rest;
        EXPECT_EQ(0, client->ReadSome(&rest, 100)) << "a broken envelope was answered";
    }
    Channel channel;
    InitChannel(&channel, server.port());
    Controller cntl;
    EchoRequest request;
    request.set_message("still served");
    EchoResponse response;
    Call(&channel, &cntl, &request, &response);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
}

// The request as the client writes it: the zhead head and the envelope's fields.
TEST(PublicPbrpcPackTest, WritesHeadAndEnvelope) {
    const google::protobuf::MethodDescriptor* method =
        testing::EchoService::descriptor()->method(0);
    Controller cntl;
    cntl.set_log_id(0x1122334455ULL);
    cntl.set_request_compress_type(COMPRESS_TYPE_SNAPPY);
    base::IOBuf body;
    body.append("compressed-request");
    base::IOBuf frame;
    policy::PackPublicPbrpcRequest(&frame, nullptr, 4242, method, &cntl, body, nullptr);
    ASSERT_FALSE(cntl.Failed());
    zhead_t head;
    ASSERT_EQ(sizeof(head), frame.cutn(&head, sizeof(head)));
    EXPECT_EQ(0, head.id);
    EXPECT_EQ(1000, head.version);
    EXPECT_EQ(0x22334455u, head.log_id);
    EXPECT_EQ(0, strncmp("__pbrpc__", head.provider, 16));
    EXPECT_EQ(policy::ZHEAD_MAGICNUM, head.magic_num);
    EXPECT_EQ(0u, head.reserved);
    ASSERT_EQ(head.body_len, frame.size());
    PublicPbrpcRequest request;
    ASSERT_TRUE(request.ParseFromString(frame.to_string()));
    EXPECT_EQ(1u, request.requesthead().content_type());
    EXPECT_TRUE(request.requesthead().connection());
    EXPECT_EQ("utf-8", request.requesthead().charset());
    EXPECT_EQ(14u, request.requesthead().create_time().size());
    EXPECT_EQ(0x1122334455ULL, request.requesthead().log_id());
    EXPECT_EQ(1u, request.requesthead().compress_type());
    EXPECT_FALSE(request.requesthead().has_accept_charset());
    ASSERT_EQ(1, request.requestbody_size());
    EXPECT_EQ("pbrpc=1.0", request.requestbody(0).version());
    EXPECT_EQ("EchoService", request.requestbody(0).service());
    EXPECT_EQ(0u, request.requestbody(0).method_id());
    EXPECT_EQ(4242u, request.requestbody(0).id());
    EXPECT_EQ("compressed-request", request.requestbody(0).serialized_request());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
