// The ulp protocol: our client against our server and against an independent Python peer, the
// credential in front of a connection's first head, the parser's decisions, and how a server
// admits, refuses or drops requests.

#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "base/rand_util.h"
#include "testing/cpp/loopback_client.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/concurrency_limiter.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/most_common_message.h"
#include "zelno-rpc/policy/ulp_authenticator.h"
#include "zelno-rpc/policy/ulp_protocol.h"
#include "zelno-rpc/quhead_message.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/legacy_frame_peer.h"
#include "zelno-rpc/ulp_message.h"
#include "zelno-rpc/ulp_service.h"

namespace zelno {
namespace rpc {
namespace {

using tovra::testing::LoopbackClient;

const int kTimeoutMs = 5000;

// Answers with the request's body; remembers the error code each request arrived with.
class EchoUlpService : public UlpService {
public:
    void ProcessUlpRequest(const Server&, Controller* cntl, const UlpMessage& request,
                           UlpMessage* response, UlpClosure* done) override {
        ++calls;
        last_error = cntl->ErrorCode();
        memcpy(&last_head, &request.head, sizeof(last_head));
        if (request.body.equals("silent")) {
            done->DoNotRespond();
        }
        response->body = request.body;
        done->Run();
    }
    std::atomic<int> calls{0};
    std::atomic<int> last_error{-1};
    UlpHead last_head;
};

class RefusingLimiter : public ConcurrencyLimiter {
public:
    bool OnRequested(const Controller*) override { return false; }
    void OnResponded(const Controller*) override {}
    int32_t MaxConcurrency() override { return 3; }
};

UlpHead MakeHead(uint64_t from, uint64_t to, uint32_t msg, uint64_t msg_id, int32_t body_len) {
    UlpHead head;
    head.from.addr = from;
    head.to.addr = to;
    head.msg = msg;
    head.msg_id = msg_id;
    head.body_len = body_len;
    return head;
}

std::string HeadBytes(const UlpHead& head) {
    return std::string(reinterpret_cast<const char*>(&head), sizeof(head));
}

std::string Credential() {
    std::string credential;
    policy::UlpAuthenticator().GenerateCredential(&credential);
    return credential;
}

class UlpProtocolTest : public ::testing::Test {
protected:
    void StartServer(UlpService* service, ConcurrencyLimiter* limiter = nullptr) {
        ServerOptions options;
        options.ulp_service = service;
        options.global_concurrency_limiter = limiter;
        ASSERT_EQ(0, _server.Start("127.0.0.1:0", &options));
        _port = _server.listen_address().port;
    }
    void TearDown() override {
        _server.Stop(0);
        _server.Join();
    }

    static void InitChannel(Channel* channel, int port) {
        ChannelOptions options;
        options.protocol = PROTOCOL_ULP;
        options.timeout_ms = kTimeoutMs;
        options.max_retry = 0;
        ASSERT_EQ(0, channel->Init("127.0.0.1", port, &options));
    }

    // Writes bytes on a fresh connection; true when the server closes it without an answer.
    bool ClosesConnectionOn(const std::string& bytes) {
        std::string error;
        std::unique_ptr<LoopbackClient> client = LoopbackClient::Connect(_port, kTimeoutMs, &error);
        EXPECT_TRUE(client != nullptr) << error;
        if (client == nullptr || !client->WriteAll(bytes)) {
            return false;
        }
        std::string answer;
        return client->ReadSome(&answer, 4096) == 0 && answer.empty();
    }

    // Declared before the server: the server's last answers may still reach it while it stops.
    RefusingLimiter _refusing_limiter;
    Server _server;
    int _port = 0;
};

TEST_F(UlpProtocolTest, OurClientAndServerEchoHeadAndBody) {
    EchoUlpService* service = new EchoUlpService;
    StartServer(service);
    Channel channel;
    InitChannel(&channel, _port);
    for (size_t size : {size_t(0), size_t(1), size_t(300000)}) {
        UlpMessage request;
        request.head = MakeHead(0x1122334455667788ULL, 42, 0, 9000 + size, -7);
        std::string body(size, '\0');
        base::RandBytes(&body[0], size);
        request.body.append(body);
        UlpMessage response;
        Controller cntl;
        channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(body, response.body.to_string());
        EXPECT_EQ(0x1122334455667788ULL, response.head.from.addr);
        EXPECT_EQ(42u, response.head.to.addr);
        EXPECT_EQ(9000 + size, response.head.msg_id);
        EXPECT_EQ(static_cast<int32_t>(size), response.head.body_len);
        // The credential is dropped before the head, and the head keeps the real length.
        EXPECT_EQ(static_cast<int32_t>(size), service->last_head.body_len);
        EXPECT_EQ(0x1122334455667788ULL, service->last_head.from.addr);
    }
    EXPECT_EQ(3, service->calls.load());
}

TEST_F(UlpProtocolTest, NonZeroMsgFailsTheCallButHandsTheAnswerOver) {
    StartServer(new EchoUlpService);
    Channel channel;
    InitChannel(&channel, _port);
    UlpMessage request;
    request.head = MakeHead(1, 2, 3, 4, 0);
    request.body.append("payload");
    UlpMessage response;
    Controller cntl;
    channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
    EXPECT_EQ(ENOENT, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("ulp response head msg != 0"));
    EXPECT_EQ(3u, response.head.msg);
    EXPECT_EQ("payload", response.body.to_string());
}

TEST_F(UlpProtocolTest, WrongMessageTypesAreRefused) {
    StartServer(new EchoUlpService);
    Channel channel;
    InitChannel(&channel, _port);
    UlpMessage ulp;
    Controller no_request;
    channel.CallMethod(nullptr, &no_request, nullptr, &ulp, nullptr);
    EXPECT_EQ(EREQUEST, no_request.ErrorCode());
    UlpMessage request;
    QuheadMessage wrong_response;
    Controller wrong;
    channel.CallMethod(nullptr, &wrong, &request, &wrong_response, nullptr);
    EXPECT_EQ(EINVAL, wrong.ErrorCode());
    EXPECT_NE(std::string::npos, wrong.ErrorText().find("Type of response must be UlpMessage"));
}

TEST_F(UlpProtocolTest, DoNotRespondWritesNothingButCountsTheCall) {
    EchoUlpService* service = new EchoUlpService;
    StartServer(service);
    Channel channel;
    InitChannel(&channel, _port);
    UlpMessage request;
    request.body.append("silent");
    UlpMessage response;
    Controller cntl;
    cntl.set_timeout_ms(300);
    channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
    EXPECT_EQ(ERPCTIMEDOUT, cntl.ErrorCode());
    EXPECT_EQ(1, service->calls.load());
}

TEST_F(UlpProtocolTest, PythonPeerAnswersOurClient) {
    std::string error;
    std::unique_ptr<LegacyFramePeer> peer = LegacyFramePeer::Start("ulp", &error);
    ASSERT_TRUE(peer != nullptr) << error;
    Channel channel;
    InitChannel(&channel, peer->port());
    for (int i = 0; i < 2; ++i) {
        UlpMessage request;
        request.head = MakeHead(5, 6, 0, 77 + i, 0);
        request.body.append("hello " + std::to_string(i));
        UlpMessage response;
        Controller cntl;
        channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ("py:hello " + std::to_string(i), response.body.to_string());
        EXPECT_EQ(77u + i, response.head.msg_id);
    }
    rapidjson::Document seen;
    ASSERT_TRUE(peer->Command("{\"cmd\": \"seen\"}", &seen));
    const rapidjson::Value& frames = seen["frames"];
    ASSERT_EQ(2u, frames.Size());
    // One connection: the credential comes only in front of its first request.
    EXPECT_TRUE(frames[0]["credential"].IsTrue());
    EXPECT_TRUE(frames[1]["credential"].IsFalse());
    EXPECT_EQ(5u, frames[0]["head"]["from"].GetUint64());
    EXPECT_EQ(6u, frames[0]["head"]["to"].GetUint64());
    EXPECT_EQ(ToHex("hello 0"), frames[0]["body_hex"].GetString());
}

TEST_F(UlpProtocolTest, OurServerAnswersPythonPeer) {
    StartServer(new EchoUlpService);
    std::string error;
    std::unique_ptr<LegacyFramePeer> peer = LegacyFramePeer::Start("ulp", &error);
    ASSERT_TRUE(peer != nullptr) << error;
    rapidjson::Document reply;
    ASSERT_TRUE(peer->Command("{\"cmd\": \"call\", \"port\": " + std::to_string(_port) +
                                  ", \"head\": {\"from\": 11, \"to\": 12, \"msg_id\": 13}, "
                                  "\"body_hex\": \"" + ToHex("from python") + "\"}",
                              &reply));
    EXPECT_EQ(ToHex("from python"), reply["body_hex"].GetString());
    EXPECT_EQ(11u, reply["head"]["from"].GetUint64());
    EXPECT_EQ(13u, reply["head"]["msg_id"].GetUint64());
    EXPECT_EQ(11, reply["head"]["body_len"].GetInt());
}

TEST(UlpParseTest, CutsHeadsAndCredentialsOnlyWhenWhole) {
    const std::string head3 = HeadBytes(MakeHead(1, 2, 0, 3, 3)) + "abc";
    const std::string huge = HeadBytes(MakeHead(1, 2, 0, 3, -1));
    const std::string credential = Credential();
    struct Case {
        const char* name;
        std::string input;
        ParseError expected;
        size_t payload_size;
        size_t left;  // bytes left in the source
    } cases[] = {
        {"credential then request", credential + head3, PARSE_OK, 3, 0},
        {"request alone", head3, PARSE_OK, 3, 0},
        {"empty body", HeadBytes(MakeHead(0, 0, 0, 0, 0)), PARSE_OK, 0, 0},
        {"six mark bytes wait", credential.substr(0, 6), PARSE_ERROR_NOT_ENOUGH_DATA, 0, 6},
        {"seven mark bytes wait", credential.substr(0, 7), PARSE_ERROR_NOT_ENOUGH_DATA, 0, 7},
        {"half a head", head3.substr(0, 20), PARSE_ERROR_NOT_ENOUGH_DATA, 0, 20},
        {"body not all there", head3.substr(0, 34), PARSE_ERROR_NOT_ENOUGH_DATA, 0, 34},
        {"credential then half a head", credential + head3.substr(0, 20),
         PARSE_ERROR_NOT_ENOUGH_DATA, 0, 20},
        {"huge body without credential", huge, PARSE_ERROR_TRY_OTHERS, 0, 32},
        {"huge body after credential", credential + huge, PARSE_ERROR_TOO_BIG_DATA, 0, 32},
    };
    for (const Case& c : cases) {
        base::IOBuf source;
        source.append(c.input);
        ParseResult result = policy::ParseUlpMessage(&source, nullptr, false, nullptr);
        EXPECT_EQ(c.expected, result.error()) << c.name;
        EXPECT_EQ(c.left, source.size()) << c.name;
        if (result.is_ok()) {
            policy::MostCommonMessage* message =
                static_cast<policy::MostCommonMessage*>(result.message());
            EXPECT_EQ(32u, message->meta.size()) << c.name;
            EXPECT_EQ(c.payload_size, message->payload.size()) << c.name;
            message->Destroy();
        }
    }
}

TEST(UlpParseTest, ServerWithoutUlpServiceLeavesInputToOthers) {
    Server server;
    base::IOBuf source;
    source.append(HeadBytes(MakeHead(1, 2, 0, 3, 0)));
    ParseResult result = policy::ParseUlpMessage(&source, nullptr, false, &server);
    EXPECT_EQ(PARSE_ERROR_TRY_OTHERS, result.error());
    EXPECT_EQ(32u, source.size());
}

TEST(UlpAuthenticatorTest, CredentialIsTheMarkAndProvesNothing) {
    const std::string credential = Credential();
    ASSERT_EQ(policy::ULP_CREDENTIAL_SIZE, credential.size());
    EXPECT_EQ(0, memcmp(credential.data(), policy::ulp_magicnum(), policy::ulp_magicnum_len()));
    EXPECT_EQ(std::string(2, '\0'), credential.substr(6));
    // Used as a server's authenticator it must not admit anyone.
    base::EndPoint peer;
    EXPECT_NE(0, policy::global_ulp_authenticator()->VerifyCredential(credential, peer, nullptr));
    EXPECT_NE(0, policy::global_ulp_authenticator()->VerifyCredential("", peer, nullptr));
}

TEST_F(UlpProtocolTest, AdmissionFailuresReachTheServiceWhichStillAnswers) {
    EchoUlpService* service = new EchoUlpService;
    StartServer(service, &_refusing_limiter);
    Channel channel;
    InitChannel(&channel, _port);
    UlpMessage request;
    request.body.append("x");
    UlpMessage response;
    Controller cntl;
    channel.CallMethod(nullptr, &cntl, &request, &response, nullptr);
    // ulp has no error field: the client sees whatever the service answered.
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("x", response.body.to_string());
    EXPECT_EQ(ELIMIT, service->last_error.load());
}

TEST_F(UlpProtocolTest, BrokenInputClosesOnlyItsConnection) {
    EchoUlpService* service = new EchoUlpService;
    StartServer(service);
    EXPECT_TRUE(ClosesConnectionOn(Credential() + HeadBytes(MakeHead(1, 1, 0, 0, -1))));
    EXPECT_TRUE(ClosesConnectionOn(HeadBytes(MakeHead(1, 1, 0, 0, 0x7fffffff))));
    EXPECT_EQ(0, service->calls.load());
    // The server goes on serving other connections.
    std::string error;
    std::unique_ptr<LoopbackClient> client = LoopbackClient::Connect(_port, kTimeoutMs, &error);
    ASSERT_TRUE(client != nullptr) << error;
    ASSERT_TRUE(client->WriteAll(Credential() + HeadBytes(MakeHead(1, 2, 0, 3, 2)) + "ok"));
    std::string answer;
    ASSERT_TRUE(client->ReadExactly(&answer, 34));
    EXPECT_EQ("ok", answer.substr(32));
}

TEST_F(UlpProtocolTest, ServerWithoutUlpServiceClosesTheConnection) {
    StartServer(nullptr);
    EXPECT_TRUE(ClosesConnectionOn(HeadBytes(MakeHead(1, 1, 0, 0, 1)) + "z"));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
