// The kolu and mavo protocols, and kolu tunnelled in native frames: frame cutting, the compress
// maps, our client against our server over loopback, and both against the Python peer written
// from the frame layouts (legacy_pbrpc_peer.py).

#include <endian.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "base/iobuf.h"
#include "proto/zelno/rpc/policy/kolu_pbrpc_meta.pb.h"
#include "proto/zelno/rpc/policy/mavo_pbrpc_meta.pb.h"
#include "proto/zelno/rpc/policy/zelno_rpc_meta.pb.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "testing/cpp/fake_process.h"
#include "testing/cpp/loopback_client.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/input_message_base.h"
#include "zelno-rpc/policy/kolu_pbrpc_controller.h"
#include "zelno-rpc/policy/kolu_pbrpc_protocol.h"
#include "zelno-rpc/policy/mavo_pbrpc_protocol.h"
#include "zelno-rpc/policy/zelno_rpc_protocol.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/legacy_pbrpc_test_support.h"
#include "zelno-rpc/test/server_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using policy::KoluController;
using testing::EchoRequest;
using testing::EchoResponse;
using r4test::LogCapture;
using tovra::testing::LoopbackClient;

const int kTimeoutMs = 5000;

std::string Header(const char* magic, const std::string& little_endian_fields) {
    return std::string(magic, 4) + little_endian_fields;
}

std::string U32(uint32_t value) {
    value = htole32(value);
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

std::string U64(uint64_t value) {
    value = htole64(value);
    return std::string(reinterpret_cast<const char*>(&value), 8);
}

struct ParseCase {
    const char* name;
    std::string bytes;
    ParseError expected;
    size_t left;  // bytes left in the source afterwards
};

void CheckParse(Protocol::Parse parse, const ParseCase& c) {
    SCOPED_TRACE(c.name);
    base::IOBuf source;
    source.append(c.bytes);
    ParseResult result = parse(&source, nullptr, false, nullptr);
    EXPECT_EQ(c.expected, result.error());
    EXPECT_EQ(c.left, source.size());
    if (result.is_ok()) {
        result.message()->Destroy();
    }
}

TEST(KoluFrameTest, CutsFramesAndRefusesBrokenHeads) {
    const uint64_t saved_max = FLAGS_max_body_size;
    FLAGS_max_body_size = 64;
    const std::string full = Header("KOLU", U32(5) + U32(2)) + "mmabc";
    const ParseCase cases[] = {
        {"magic prefix", "KO", PARSE_ERROR_NOT_ENOUGH_DATA, 2},
        {"other magic prefix", "KX", PARSE_ERROR_TRY_OTHERS, 2},
        {"short header", "KOLU" + std::string(7, '\0'), PARSE_ERROR_NOT_ENOUGH_DATA, 11},
        {"other magic", Header("RERO", U32(0) + U32(0)), PARSE_ERROR_TRY_OTHERS, 12},
        {"short body", full.substr(0, 15), PARSE_ERROR_NOT_ENOUGH_DATA, 15},
        {"whole frame", full + "next", PARSE_OK, 4},
        {"meta equals body", Header("KOLU", U32(3) + U32(3)) + "mmm", PARSE_OK, 0},
        {"body at the limit", Header("KOLU", U32(64) + U32(0)) + std::string(64, 'b'), PARSE_OK,
         0},
        {"body above the limit", Header("KOLU", U32(65) + U32(0)), PARSE_ERROR_TOO_BIG_DATA, 12},
        {"meta beyond body", Header("KOLU", U32(3) + U32(4)) + "abc" + "rest",
         PARSE_ERROR_TRY_OTHERS, 4},
    };
    for (const ParseCase& c : cases) {
        CheckParse(policy::ParseKoluMessage, c);
    }
    FLAGS_max_body_size = saved_max;
}

TEST(MavoFrameTest, CutsFramesAndRefusesBrokenHeads) {
    const uint64_t saved_max = FLAGS_max_body_size;
    FLAGS_max_body_size = 64;
    LogCapture log;
    const ParseCase cases[] = {
        {"magic prefix", "MA", PARSE_ERROR_NOT_ENOUGH_DATA, 2},
        {"other magic prefix", "MB", PARSE_ERROR_TRY_OTHERS, 2},
        {"short header", "MAVO" + std::string(19, '\0'), PARSE_ERROR_NOT_ENOUGH_DATA, 23},
        {"sizes do not add up", Header("MAVO", U32(10) + U64(20) + U64(31)),
         PARSE_ERROR_TRY_OTHERS, 24},
        {"sizes that wrap", Header("MAVO", U32(2) + U64(~0ULL) + U64(1)), PARSE_ERROR_TRY_OTHERS,
         24},
        {"data at the limit", Header("MAVO", U32(1) + U64(64) + U64(65)) + std::string(65, 'd'),
         PARSE_OK, 0},
        {"data above the limit", Header("MAVO", U32(0) + U64(65) + U64(65)),
         PARSE_ERROR_TOO_BIG_DATA, 24},
        {"empty data", Header("MAVO", U32(2) + U64(0) + U64(2)) + "mm" + "next", PARSE_OK, 4},
        {"short body", Header("MAVO", U32(2) + U64(3) + U64(5)) + "mm", PARSE_ERROR_NOT_ENOUGH_DATA,
         26},
    };
    for (const ParseCase& c : cases) {
        CheckParse(policy::ParseMavoMessage, c);
    }
    EXPECT_TRUE(log.Contains("msg_size=31 != meta_size=10 + body_size=20"));
    FLAGS_max_body_size = saved_max;
}

TEST(MavoFrameTest, WriterStoresTheThreeSizesLittleEndian) {
    MavoRpcMeta meta;
    meta.set_type(MavoRpcMeta::REQUEST);
    meta.set_sequence_id(1);
    meta.set_method(std::string(100 - 7, 'm'));  // 4 bytes of fixed fields + 3 of method tag/len
    ASSERT_EQ(100u, meta.ByteSizeLong());
    base::IOBuf frame;
    policy::SerializeMavoHeaderAndMeta(&frame, meta, 1000);
    const std::string bytes = frame.to_string();
    ASSERT_EQ(124u, bytes.size());
    EXPECT_EQ(Header("MAVO", U32(100) + U64(1000) + U64(1100)), bytes.substr(0, 24));
    // method (field 100) takes the two tag bytes 0xA2 0x06.
    EXPECT_NE(std::string::npos, bytes.find("\xA2\x06"));
}

TEST(LegacyCompressMapTest, MapsWhatEachProtocolCanExpress) {
    LogCapture log;
    struct KoluCase {
        int kolu;
        CompressType framework;
    } kolu_in[] = {{0, COMPRESS_TYPE_NONE}, {1, COMPRESS_TYPE_SNAPPY}, {2, COMPRESS_TYPE_GZIP},
                   {3, COMPRESS_TYPE_ZLIB}, {7, COMPRESS_TYPE_NONE}};
    for (const KoluCase& c : kolu_in) {
        EXPECT_EQ(c.framework, policy::Kolu2CompressType(c.kolu)) << c.kolu;
    }
    EXPECT_TRUE(log.Contains("Unknown KoluCompressType=7"));
    EXPECT_EQ(2, policy::CompressType2Kolu(COMPRESS_TYPE_GZIP));
    EXPECT_EQ(0, policy::CompressType2Kolu(COMPRESS_TYPE_LZ4));
    EXPECT_TRUE(log.Contains("Kolu doesn't support LZ4"));
    EXPECT_EQ(0, policy::CompressType2Kolu(static_cast<CompressType>(9)));
    EXPECT_TRUE(log.Contains("Unknown CompressType=9"));

    struct MavoCase {
        MavoCompressType mavo;
        CompressType framework;
    } mavo_both_ways[] = {{MAVO_COMPRESS_TYPE_NONE, COMPRESS_TYPE_NONE},
                          {MAVO_COMPRESS_TYPE_GZIP, COMPRESS_TYPE_GZIP},
                          {MAVO_COMPRESS_TYPE_ZLIB, COMPRESS_TYPE_ZLIB},
                          {MAVO_COMPRESS_TYPE_SNAPPY, COMPRESS_TYPE_SNAPPY}};
    for (const MavoCase& c : mavo_both_ways) {
        EXPECT_EQ(c.framework, policy::Mavo2CompressType(c.mavo));
        EXPECT_EQ(c.mavo, policy::CompressType2Mavo(c.framework));
    }
    EXPECT_EQ(COMPRESS_TYPE_NONE, policy::Mavo2CompressType(MAVO_COMPRESS_TYPE_LZ4));
    EXPECT_TRUE(log.Contains("Unknown MavoCompressType=4"));
    EXPECT_EQ(MAVO_COMPRESS_TYPE_NONE, policy::CompressType2Mavo(COMPRESS_TYPE_LZ4));
    EXPECT_TRUE(log.Contains("mavo-pbrpc does not support LZ4"));
}

// ------------------------------------------------------------------- end to end over loopback

class LegacyPbrpcTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { GlobalInitializeOrDie(); }

    bool is_kolu() const { return strcmp(GetParam(), "kolu_pbrpc") == 0; }
    const char* peer_protocol() const { return is_kolu() ? "kolu" : "mavo"; }

    void StartServer(bool with_echo = true, int max_concurrency = 0) {
        if (with_echo) {
            ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
        } else {
            ASSERT_EQ(0, server.AddService(&other, SERVER_DOESNT_OWN_SERVICE));
        }
        ServerOptions options;
        options.has_builtin_services = false;
        options.max_concurrency = max_concurrency;
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        port = server.listen_address().port;
    }

    // A channel of the protocol under test to 127.0.0.1:port.
    void InitChannel(Channel* channel, int to_port, bool use_rero = false) {
        ChannelOptions options;
        options.protocol = GetParam();
        options.timeout_ms = kTimeoutMs;
        options.max_retry = 0;
        options.use_rero = use_rero;
        ASSERT_EQ(0, channel->Init(("127.0.0.1:" + std::to_string(to_port)).c_str(), &options));
    }

    std::string PythonCall(int to_port, const std::string& args) {
        return legacy_test::PeerCall(peer_protocol(), to_port, args);
    }

    void TearDown() override {
        server.Stop(0);
        server.Join();
    }

    legacy_test::EchoServiceImpl echo;
    // Served instead of echo where the echo method must be missing.
    r4test::TestService other{"r4test.FileService"};
    Server server;
    int port = 0;
};

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 131 + (i >> 12));
    }
    return bytes;
}

TEST_P(LegacyPbrpcTest, EchoesPayloadAndAttachmentInEveryCompression) {
    StartServer();
    Channel channel;
    InitChannel(&channel, port);
    testing::EchoService_Stub stub(&channel);
    const std::string attachment = Pattern(1 << 20);
    for (CompressType type : {COMPRESS_TYPE_NONE, COMPRESS_TYPE_GZIP, COMPRESS_TYPE_ZLIB,
                              COMPRESS_TYPE_SNAPPY}) {
        SCOPED_TRACE(CompressTypeToCStr(type));
        LogCapture log;
        Controller cntl;
        cntl.set_request_compress_type(type);
        cntl.request_attachment().append(attachment);
        EchoRequest request;
        request.set_message(Pattern(10000));
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(request.message(), response.message());
        EXPECT_EQ("cpp", response.served_by());
        EXPECT_EQ(type, cntl.response_compress_type());
        if (is_kolu()) {
            EXPECT_TRUE(cntl.response_attachment().equals(attachment));
        } else {
            // mavo has no attachments: the sender leaves them out and says so.
            EXPECT_TRUE(cntl.response_attachment().empty());
            EXPECT_TRUE(log.Contains("mavo-pbrpc does not support attachment"));
        }
    }
}

TEST_P(LegacyPbrpcTest, ServerFailureReachesClientWithoutBodyOrAttachment) {
    StartServer();
    Channel channel;
    InitChannel(&channel, port);
    testing::EchoService_Stub stub(&channel);
    Controller cntl;
    EchoRequest request;
    request.set_message("x");
    request.set_error_code(5001);
    request.set_error_text("broken on purpose");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    ASSERT_TRUE(cntl.Failed());
    EXPECT_EQ(5001, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("broken on purpose")) << cntl.ErrorText();
    EXPECT_TRUE(cntl.response_attachment().empty());
}

TEST_P(LegacyPbrpcTest, UnknownMethodGetsNoMethod) {
    StartServer(false);
    Channel channel;
    InitChannel(&channel, port);
    testing::EchoService_Stub stub(&channel);
    Controller cntl;
    EchoRequest request;
    request.set_message("x");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    ASSERT_TRUE(cntl.Failed());
    EXPECT_EQ(ENOMETHOD, cntl.ErrorCode());
    const std::string expected = is_kolu() ? "Fail to find method=0 of service=EchoService"
                                           : "Fail to find method=zelno.rpc.testing.EchoService.Echo";
    EXPECT_NE(std::string::npos, cntl.ErrorText().find(expected)) << cntl.ErrorText();
}

TEST_P(LegacyPbrpcTest, PythonPeerIsAnsweredByOurServer) {
    StartServer();
    rapidjson::Document reply;
    const std::string out = PythonCall(port, "hello-from-python tail-bytes");
    ASSERT_FALSE(reply.Parse(out.c_str()).HasParseError()) << out;
    ASSERT_FALSE(reply.HasMember("error")) << out;
    EXPECT_EQ(0, reply["error_code"].GetInt()) << out;
    EXPECT_STREQ("hello-from-python", reply["message"].GetString());
    EXPECT_STREQ("cpp", reply["served_by"].GetString());
    EXPECT_STREQ(is_kolu() ? "tail-bytes" : "", reply["attachment"].GetString());

    const std::string unknown = PythonCall(port, "x --method-index 5");
    ASSERT_FALSE(reply.Parse(unknown.c_str()).HasParseError()) << unknown;
    EXPECT_EQ(ENOMETHOD, reply["error_code"].GetInt()) << unknown;
    const char* expected = is_kolu() ? "Fail to find method=5 of service=EchoService"
                                     : "Fail to find method=zelno.rpc.testing.EchoService.Nope";
    EXPECT_NE(std::string::npos, std::string(reply["error_text"].GetString()).find(expected))
        << unknown;
}

TEST_P(LegacyPbrpcTest, OurClientIsAnsweredByPythonPeer) {
    std::unique_ptr<tovra::testing::FakeProcess> peer = legacy_test::StartPeerServer(peer_protocol());
    ASSERT_NE(nullptr, peer);
    Channel channel;
    InitChannel(&channel, peer->port());
    testing::EchoService_Stub stub(&channel);
    for (int i = 0; i < 3; ++i) {
        Controller cntl;
        if (is_kolu()) {
            cntl.request_attachment().append(Pattern(100000));
        }
        EchoRequest request;
        request.set_message("hello-" + std::to_string(i));
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(request.message(), response.message());
        EXPECT_EQ("python", response.served_by());
        if (is_kolu()) {
            EXPECT_TRUE(cntl.response_attachment().equals(Pattern(100000)));
        }
    }
}

TEST_P(LegacyPbrpcTest, BrokenHeadFailsOnlyThatConnection) {
    StartServer();
    LogCapture log;
    // A meta that is not a meta, and a head cut short before the peer goes.
    const std::string bad_meta =
        is_kolu() ? Header("KOLU", U32(3) + U32(3)) + "\xff\xff\xff"
                  : Header("MAVO", U32(3) + U64(0) + U64(3)) + "\xff\xff\xff";
    std::string error;
    std::unique_ptr<LoopbackClient> broken = LoopbackClient::Connect(port, kTimeoutMs, &error);
    ASSERT_NE(nullptr, broken) << error;
    ASSERT_TRUE(broken->WriteAll(bad_meta));
    std::string rest;
    EXPECT_EQ(0, broken->ReadSome(&rest, 100)) << "the server answered a broken meta";
    std::unique_ptr<LoopbackClient> truncated = LoopbackClient::Connect(port, kTimeoutMs, &error);
    ASSERT_NE(nullptr, truncated) << error;
    ASSERT_TRUE(truncated->WriteAll(bad_meta.substr(0, 7)));
    truncated.reset();

    Channel channel;
    InitChannel(&channel, port);
    testing::EchoService_Stub stub(&channel);
    Controller cntl;
    EchoRequest request;
    request.set_message("still served");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("still served", response.message());
    EXPECT_TRUE(log.Contains(is_kolu() ? "Fail to parse KoluRpcRequestMeta"
                                       : "Fail to parse MavoRpcMeta"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, LegacyPbrpcTest,
                         ::testing::Values("kolu_pbrpc", "mavo_pbrpc"));

// ----------------------------------------------------------------------- kolu-only behaviour

class KoluTest : public LegacyPbrpcTest {};

TEST_F(KoluTest, KoluControllerFieldsTravelBothWays) {
    StartServer();
    Channel channel;
    ChannelOptions options;
    options.protocol = "kolu_pbrpc";
    options.timeout_ms = kTimeoutMs;
    ASSERT_EQ(0, channel.Init(("127.0.0.1:" + std::to_string(port)).c_str(), &options));
    testing::EchoService_Stub stub(&channel);
    KoluController cntl;
    cntl.set_request_user_data(std::string("user\0data", 9));
    cntl.set_request_source_addr(41);
    EchoRequest request;
    request.set_message("x");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(std::string("user\0data", 9) + "-back", cntl.response_user_data());
    EXPECT_EQ(42, cntl.response_source_addr());
    cntl.Reset();
    EXPECT_TRUE(cntl.request_user_data().empty());
    EXPECT_EQ(0, cntl.response_source_addr());
}

// A frame with no attachment carries no user_message_size; with one, it says where the message
// ends and the body holds both.
TEST(KoluPackTest, UserMessageSizeOnlyWithAttachment) {
    const google::protobuf::MethodDescriptor* method =
        testing::EchoService::descriptor()->method(0);
    for (bool with_attachment : {false, true}) {
        KoluController cntl;
        if (with_attachment) {
            cntl.request_attachment().append("ATT");
        }
        base::IOBuf body;
        body.append("body!");
        base::IOBuf frame;
        policy::PackKoluRequest(&frame, nullptr, 99, method, &cntl, body, nullptr);
        ASSERT_FALSE(cntl.Failed());
        ParseResult result = policy::ParseKoluMessage(&frame, nullptr, false, nullptr);
        ASSERT_TRUE(result.is_ok());
        policy::MostCommonMessage* message =
            static_cast<policy::MostCommonMessage*>(result.message());
        KoluRpcRequestMeta meta;
        ASSERT_TRUE(ParsePbFromIOBuf(&meta, message->meta));
        EXPECT_EQ("EchoService", meta.service_name());
        EXPECT_EQ(0, meta.method_index());
        EXPECT_EQ(99, meta.correlation_id());
        EXPECT_FALSE(meta.has_user_data());
        EXPECT_FALSE(meta.has_user_defined_source_addr());
        EXPECT_EQ(with_attachment, meta.has_user_message_size());
        EXPECT_EQ(with_attachment ? "body!ATT" : "body!", message->payload.to_string());
        if (with_attachment) {
            EXPECT_EQ(5, meta.user_message_size());
        }
        message->Destroy();
    }
}

// ------------------------------------------------------------------------------ tunnelling

TEST_F(KoluTest, TunnelledCallIsServedThroughNativeFrames) {
    StartServer();
    Channel channel;
    ChannelOptions options;
    options.protocol = "kolu_pbrpc";
    options.timeout_ms = kTimeoutMs;
    options.use_rero = true;
    ASSERT_EQ(0, channel.Init(("127.0.0.1:" + std::to_string(port)).c_str(), &options));
    testing::EchoService_Stub stub(&channel);
    const std::string attachment = Pattern(300000);
    for (CompressType type : {COMPRESS_TYPE_NONE, COMPRESS_TYPE_SNAPPY}) {
        // The server's controller of a tunnelled call is the native layer's: no kolu fields.
        KoluController cntl;
        cntl.set_request_compress_type(type);
        cntl.set_request_user_data("through");
        cntl.request_attachment().append(attachment);
        EchoRequest request;
        request.set_message("tunnelled");
        EchoResponse response;
        stub.Echo(&cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_TRUE(cntl.is_use_rero());
        EXPECT_EQ("tunnelled", response.message());
        EXPECT_TRUE(cntl.response_attachment().equals(attachment));
        EXPECT_EQ("", cntl.response_user_data());
        EXPECT_EQ(port, cntl.remote_side().port);
    }
    // A failure inside the tunnel comes back in the native meta.
    Controller cntl;
    EchoRequest request;
    request.set_message("x");
    request.set_error_code(5002);
    request.set_error_text("inner failure");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(5002, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("inner failure"));
}

TEST(TunnelPackTest, WrapsTheInnerFrameAndRefusesAnUnparsableAnswer) {
    GlobalInitializeOrDie();
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    Channel channel;
    ChannelOptions options;
    options.protocol = "kolu_pbrpc";
    options.timeout_ms = kTimeoutMs;
    options.max_retry = 0;
    options.use_rero = true;
    ASSERT_EQ(0, channel.Init(("127.0.0.1:" + std::to_string(ntohs(address.sin_port))).c_str(),
                              &options));
    testing::EchoService_Stub stub(&channel);
    Controller cntl;
    cntl.request_attachment().append("ATTACH");
    EchoRequest request;
    request.set_message("m");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, DoNothing());
    timeval timeout = {5, 0};
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string bytes;
    char buf[4096];
    while (bytes.size() < 12) {
        const ssize_t n = read(peer, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        bytes.append(buf, n);
    }
    base::IOBuf source;
    source.append(bytes);
    uint32_t body_size = 0;
    uint32_t meta_size = 0;
    while (policy::PeekFrameHeader(source, "RERO", &body_size, &meta_size) ==
           PARSE_ERROR_NOT_ENOUGH_DATA) {
        const ssize_t n = read(peer, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        source.append(buf, n);
    }
    ParseResult result = policy::ParseRpcMessage(&source, nullptr, false, nullptr);
    ASSERT_TRUE(result.is_ok());
    policy::MostCommonMessage* message = static_cast<policy::MostCommonMessage*>(result.message());
    RpcMeta meta;
    ASSERT_TRUE(ParsePbFromIOBuf(&meta, message->meta));
    EXPECT_EQ("rero_service", meta.request().service_name());
    EXPECT_EQ("rero_method", meta.request().method_name());
    EXPECT_EQ(PROTOCOL_KOLU_PBRPC, meta.request().protocol_type());
    EXPECT_FALSE(meta.has_attachment_size());
    EXPECT_EQ("KOLU", message->payload.to_string().substr(0, 4));
    EXPECT_EQ("ATTACH", message->payload.to_string().substr(message->payload.size() - 6));
    message->Destroy();

    // An answer whose payload is no kolu frame fails the call instead of leaving it waiting.
    RpcMeta answer;
    answer.mutable_response()->set_error_code(0);
    answer.set_correlation_id(meta.correlation_id());
    base::IOBuf reply;
    policy::SerializeRpcHeaderAndMeta(&reply, answer, 7);
    reply.append("garbage");
    const std::string reply_bytes = reply.to_string();
    ASSERT_EQ(static_cast<ssize_t>(reply_bytes.size()),
              write(peer, reply_bytes.data(), reply_bytes.size()));
    Join(cntl.call_id());
    EXPECT_EQ(ERESPONSE, cntl.ErrorCode());
    EXPECT_NE(std::string::npos,
              cntl.ErrorText().find("Fail to parse response message, response_size=7"))
        << cntl.ErrorText();
    close(peer);
    close(listener);
}

// A native frame that names a protocol which cannot be tunnelled, or whose payload is not a frame
// of the protocol it names, closes that connection unanswered and keeps no server capacity.
TEST_F(KoluTest, BadTunnelledFramesCloseTheConnection) {
    StartServer(true, 1);
    LogCapture log;
    struct Case {
        int protocol_type;
        std::string payload;
        const char* logged;
    } cases[] = {
        {PROTOCOL_MAVO_PBRPC, "MAVO", "Unknown protocol=4"},
        {PROTOCOL_KOLU_PBRPC, "not kolu at all", "Fail to parse payload from"},
        {PROTOCOL_KOLU_PBRPC, Header("KOLU", U32(10) + U32(2)) + "xy", "Fail to parse payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        RpcMeta meta;
        meta.mutable_request()->set_service_name("rero_service");
        meta.mutable_request()->set_method_name("rero_method");
        meta.mutable_request()->set_protocol_type(static_cast<ProtocolType>(c.protocol_type));
        meta.set_correlation_id(5);
        base::IOBuf frame;
        policy::SerializeRpcHeaderAndMeta(&frame, meta, static_cast<int>(c.payload.size()));
        frame.append(c.payload);
        std::string error;
        std::unique_ptr<LoopbackClient> client = LoopbackClient::Connect(port, kTimeoutMs, &error);
        ASSERT_NE(nullptr, client) << error;
        ASSERT_TRUE(client->WriteAll(frame.to_string()));
        std::string rest;
        EXPECT_EQ(0, client->ReadSome(&rest, 100));
        EXPECT_TRUE(log.Contains(c.logged));
    }
    Channel channel;
    ChannelOptions options;
    options.protocol = "kolu_pbrpc";
    options.timeout_ms = kTimeoutMs;
    options.use_rero = true;
    ASSERT_EQ(0, channel.Init(("127.0.0.1:" + std::to_string(port)).c_str(), &options));
    testing::EchoService_Stub stub(&channel);
    Controller cntl;
    EchoRequest request;
    request.set_message("room left");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
