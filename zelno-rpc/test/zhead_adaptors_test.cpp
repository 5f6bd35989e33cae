// The protobuf protocols on zhead frames, each through its adaptor on the server: vendi (method by
// index, snappy flag), zhead velpack (first method, velpack bodies) and kurpc (velpack envelopes
// with errors travelling back). Each is checked C++ to C++ over loopback, against the Python peer
// of its frame on either side, and with broken or refused requests.

#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/iobuf.h"
#include "base/iobuf_zero_copy_stream.h"
#include "proto/zelno/rpc/testing/zhead_echo.pb.h"
#include "velpack2pb/velpack/reflection_handler.h"
#include "velpack2pb/velpack/serializer.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/kurpc_protocol.h"
#include "zelno-rpc/policy/vendi_protocol.h"
#include "zelno-rpc/policy/zhead_velpack_protocol.h"
#include "zelno-rpc/test/zhead_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using namespace zhead_test;
namespace echo = zelno::rpc::testing;

// The velpack converters of the test messages.
const velpack::FileHandlersRegisterer g_echo_converters(
    echo::ZheadEchoRequest::descriptor()->file());

// Echoes text (reversed by Reverse) and blob and names the method. A request's error_code fails
// the call; the texts "snappy" and "gzip" ask for a compressed response, "result" sets the IDL
// result.
void Answer(const char* method, bool is_reversed, google::protobuf::RpcController* controller,
            const echo::ZheadEchoRequest* request, echo::ZheadEchoResponse* response,
            google::protobuf::Closure* done) {
    ClosureGuard done_guard(done);
    Controller* cntl = static_cast<Controller*>(controller);
    if (request->error_code() != 0) {
        cntl->SetFailed(request->error_code(), "%s", request->error_text().c_str());
        return;
    }
    std::string text = request->text();
    if (is_reversed) {
        std::reverse(text.begin(), text.end());
    }
    response->set_text(text);
    response->set_blob(request->blob());
    response->set_method(method);
    if (request->text() == "snappy") {
        cntl->set_response_compress_type(COMPRESS_TYPE_SNAPPY);
    } else if (request->text() == "gzip") {
        cntl->set_response_compress_type(COMPRESS_TYPE_GZIP);
    } else if (request->text() == "result") {
        cntl->set_idl_result(42);
    }
}

class EchoService : public echo::ZheadEchoService {
public:
    void Echo(google::protobuf::RpcController* cntl, const echo::ZheadEchoRequest* request,
              echo::ZheadEchoResponse* response, google::protobuf::Closure* done) override {
        Answer("Echo", false, cntl, request, response, done);
    }
    void Reverse(google::protobuf::RpcController* cntl, const echo::ZheadEchoRequest* request,
                 echo::ZheadEchoResponse* response, google::protobuf::Closure* done) override {
        Answer("Reverse", true, cntl, request, response, done);
    }
};

class OtherService : public echo::ZheadOtherService {
public:
    void Other(google::protobuf::RpcController* cntl, const echo::ZheadEchoRequest* request,
               echo::ZheadEchoResponse* response, google::protobuf::Closure* done) override {
        Answer("Other", false, cntl, request, response, done);
    }
};

std::string Blob(size_t size) {
    std::string blob(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        blob[i] = static_cast<char>(i * 7 + i / 251);
    }
    return blob;
}

void InitChannel(Channel* channel, const std::string& address, const char* protocol) {
    ChannelOptions options;
    options.protocol = protocol;
    options.connection_type = "pooled";
    options.timeout_ms = kTimeoutMs;
    options.max_retry = 0;
    ASSERT_EQ(0, channel->Init(address.c_str(), &options));
}

// One call of method index 0 (Echo) or 1 (Reverse) of ZheadEchoService through `channel`.
struct CallResult {
    int error_code;
    std::string error_text;
    echo::ZheadEchoResponse response;
    CompressType response_compress_type;
    int64_t idl_result;
};

CallResult CallEcho(Channel* channel, int method_index, const std::string& text,
                    const std::string& blob = "",
                    const std::function<void(Controller*)>& setup = nullptr) {
    echo::ZheadEchoRequest request;
    request.set_text(text);
    request.set_blob(blob);
    Controller cntl;
    if (setup) {
        setup(&cntl);
    }
    CallResult result;
    channel->CallMethod(echo::ZheadEchoService::descriptor()->method(method_index), &cntl,
                        &request, &result.response, nullptr);
    result.error_code = cntl.ErrorCode();
    result.error_text = cntl.ErrorText();
    result.response_compress_type = cntl.response_compress_type();
    result.idl_result = cntl.idl_result();
    return result;
}

// ---------------------------------------------------------------- vendi

class VendiTest : public ::testing::Test {
protected:
    VendiTest() : _server(new VendiServiceAdaptor, {&_echo, &_other}) {
        InitChannel(&_channel, _server.address(), "vendi_pbrpc");
    }

    EchoService _echo;
    OtherService _other;
    LoopbackServer _server;
    Channel _channel;
};

TEST_F(VendiTest, CallsTheMethodAtItsIndexInTheFirstService) {
    const std::string blob = Blob(200 * 1024);
    CallResult echo = CallEcho(&_channel, 0, "abc", blob);
    ASSERT_EQ(0, echo.error_code) << echo.error_text;
    EXPECT_EQ("Echo", echo.response.method());
    EXPECT_TRUE(blob == echo.response.blob());
    CallResult reverse = CallEcho(&_channel, 1, "abc");
    ASSERT_EQ(0, reverse.error_code) << reverse.error_text;
    EXPECT_EQ("Reverse", reverse.response.method());
    EXPECT_EQ("cba", reverse.response.text());

    // Index 0 of another service still names the first service's first method.
    echo::ZheadEchoRequest request;
    echo::ZheadEchoResponse response;
    Controller cntl;
    _channel.CallMethod(echo::ZheadOtherService::descriptor()->method(0), &cntl, &request,
                        &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("Echo", response.method());
}

TEST_F(VendiTest, CompressTypeMap) {
    struct Case {
        CompressType request;
        const char* text;
        int error_code;
        CompressType response;
    } cases[] = {
        {COMPRESS_TYPE_NONE, "plain", 0, COMPRESS_TYPE_NONE},
        {COMPRESS_TYPE_SNAPPY, "plain", 0, COMPRESS_TYPE_NONE},
        {COMPRESS_TYPE_NONE, "snappy", 0, COMPRESS_TYPE_SNAPPY},
        {COMPRESS_TYPE_SNAPPY, "snappy", 0, COMPRESS_TYPE_SNAPPY},
        // Not expressible in the head: answered plainly after a warning.
        {COMPRESS_TYPE_NONE, "gzip", 0, COMPRESS_TYPE_NONE},
        // Refused before anything is sent.
        {COMPRESS_TYPE_GZIP, "plain", EREQUEST, COMPRESS_TYPE_NONE},
        {COMPRESS_TYPE_ZLIB, "plain", EREQUEST, COMPRESS_TYPE_NONE},
        {COMPRESS_TYPE_LZ4, "plain", EREQUEST, COMPRESS_TYPE_NONE},
    };
    for (const Case& c : cases) {
        CallResult result = CallEcho(&_channel, 0, c.text, Blob(4096), [&](Controller* cntl) {
            cntl->set_request_compress_type(c.request);
        });
        EXPECT_EQ(c.error_code, result.error_code) << c.request << " " << c.text;
        if (c.error_code == 0) {
            EXPECT_EQ(c.response, result.response_compress_type) << c.request << " " << c.text;
            EXPECT_TRUE(Blob(4096) == result.response.blob());
        }
    }
}

TEST_F(VendiTest, ServerFailuresCloseTheConnection) {
    echo::ZheadEchoRequest request;
    request.set_text("x");
    std::string body;
    ASSERT_TRUE(request.SerializeToString(&body));
    const std::string cases[] = {
        Frame(Head(0, 2), body),            // index == method count
        Frame(Head(0, 0xFFFFFFFFu), body),  // -1
        Frame(Head(0, 0), "\xff\xff\xff"),  // does not parse
        Frame(Head(1, 0), body),            // flagged snappy, but plain
    };
    for (const std::string& frame : cases) {
        std::unique_ptr<tovra::testing::LoopbackClient> client = _server.Connect();
        ASSERT_TRUE(client != nullptr);
        ASSERT_TRUE(client->WriteAll(frame));
        EXPECT_TRUE(IsClosedByPeer(client.get()));
    }
    echo::ZheadEchoRequest failing;
    failing.set_error_code(2001);
    failing.set_error_text("no");
    echo::ZheadEchoResponse response;
    Controller cntl;
    _channel.CallMethod(echo::ZheadEchoService::descriptor()->method(0), &cntl, &failing,
                        &response, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_NE(2001, cntl.ErrorCode());
}

TEST_F(VendiTest, PythonPeerOnEitherSide) {
    std::unique_ptr<ZheadPeer> peer = ZheadPeer::Start("vendi");
    ASSERT_TRUE(peer != nullptr);
    rapidjson::Document reply;
    peer->Command("{\"cmd\": \"call\", \"port\": " + std::to_string(_server.port()) +
                      ", \"text\": \"python\", \"blob_hex\": \"0001ff\", \"method_index\": 1}",
                  &reply);
    ASSERT_TRUE(reply["ok"].GetBool());
    ASSERT_FALSE(reply["closed"].GetBool());
    EXPECT_STREQ("nohtyp", reply["response"]["text"].GetString());
    EXPECT_STREQ("0001ff", reply["response"]["blob_hex"].GetString());
    EXPECT_EQ(0, reply["head"]["version"].GetInt());
    EXPECT_EQ(1, reply["head"]["reserved"].GetInt());
    peer->Command("{\"cmd\": \"call\", \"port\": " + std::to_string(_server.port()) +
                      ", \"method_index\": 5}",
                  &reply);
    EXPECT_TRUE(reply["closed"].GetBool());

    Channel channel;
    InitChannel(&channel, peer->address(), "vendi_pbrpc");
    CallResult result = CallEcho(&channel, 1, "to python", Blob(3000), [](Controller* cntl) {
        cntl->set_log_id(0x100000009ULL);
    });
    ASSERT_EQ(0, result.error_code) << result.error_text;
    EXPECT_EQ("Reverse", result.response.method());
    EXPECT_TRUE(Blob(3000) == result.response.blob());
    peer->Command("{\"cmd\": \"requests\"}", &reply);
    ASSERT_TRUE(reply["ok"].GetBool());
    const rapidjson::Value& head = reply["requests"][0];
    EXPECT_EQ(0, head["id"].GetInt());
    EXPECT_EQ(0, head["version"].GetInt());
    EXPECT_EQ(9, head["log_id"].GetInt());
    EXPECT_EQ(1, head["reserved"].GetInt());
    EXPECT_STREQ(std::string(32, '0').c_str(), head["provider"].GetString());
}

// ---------------------------------------------------------------- zhead velpack

class ZheadVelpackTest : public ::testing::Test {
protected:
    ZheadVelpackTest() : _server(new ZheadVelpackAdaptor, {&_other, &_echo}) {
        InitChannel(&_channel, _server.address(), "zhead_velpack");
    }

    OtherService _other;
    EchoService _echo;
    LoopbackServer _server;
    Channel _channel;
};

TEST_F(ZheadVelpackTest, FirstMethodOfTheFirstServiceAnswersEverything) {
    const std::string blob = Blob(100 * 1024);
    CallResult result = CallEcho(&_channel, 1, "abc", blob);
    ASSERT_EQ(0, result.error_code) << result.error_text;
    EXPECT_EQ("Other", result.response.method());
    EXPECT_EQ("abc", result.response.text());
    EXPECT_TRUE(blob == result.response.blob());

    // The server warns and answers plainly.
    CallResult gzip = CallEcho(&_channel, 0, "gzip");
    EXPECT_EQ(0, gzip.error_code) << gzip.error_text;

    CallResult compressed = CallEcho(&_channel, 0, "x", "", [](Controller* cntl) {
        cntl->set_request_compress_type(COMPRESS_TYPE_SNAPPY);
    });
    EXPECT_EQ(EREQUEST, compressed.error_code);
}

TEST_F(ZheadVelpackTest, ServerFailuresCloseTheConnection) {
    base::IOBuf document;
    echo::ZheadEchoRequest failing;
    failing.set_error_code(2001);
    ASSERT_TRUE(velpack::find_message_handler(failing.GetDescriptor()->full_name())
                    .serialize_to_iobuf(failing, &document, velpack::FORMAT_VELPACK_V2));
    const std::string cases[] = {
        Frame(Head(), "not velpack"),
        Frame(Head(), document.to_string() + "trailing"),
        Frame(Head(), document.to_string()),  // the method fails
    };
    for (const std::string& frame : cases) {
        std::unique_ptr<tovra::testing::LoopbackClient> client = _server.Connect();
        ASSERT_TRUE(client != nullptr);
        ASSERT_TRUE(client->WriteAll(frame));
        EXPECT_TRUE(IsClosedByPeer(client.get()));
    }
}

TEST_F(ZheadVelpackTest, PythonPeerOnEitherSide) {
    std::unique_ptr<ZheadPeer> peer = ZheadPeer::Start("velpack");
    ASSERT_TRUE(peer != nullptr);
    rapidjson::Document reply;
    peer->Command("{\"cmd\": \"call\", \"port\": " + std::to_string(_server.port()) +
                      ", \"text\": \"python\", \"blob_hex\": \"00ff10\"}",
                  &reply);
    ASSERT_TRUE(reply["ok"].GetBool()) << reply["error"].GetString();
    ASSERT_FALSE(reply["closed"].GetBool());
    EXPECT_STREQ("python", reply["response"]["text"].GetString());
    EXPECT_STREQ("00ff10", reply["response"]["blob_hex"].GetString());
    EXPECT_STREQ("Other", reply["response"]["method"].GetString());

    Channel channel;
    InitChannel(&channel, peer->address(), "zhead_velpack");
    CallResult result = CallEcho(&channel, 0, "to python", Blob(5000));
    ASSERT_EQ(0, result.error_code) << result.error_text;
    EXPECT_EQ("to python", result.response.text());
    EXPECT_TRUE(Blob(5000) == result.response.blob());
    // Bytes behind the response document close the connection.
    EXPECT_EQ(ECLOSE, CallEcho(&channel, 0, "trailing").error_code);
}

// ---------------------------------------------------------------- kurpc

// One velpack document: the outer object with what `fill` writes into it.
std::string Document(const std::function<void(velpack::Serializer&)>& fill) {
    base::IOBuf buf;
    {
        base::IOBufAsZeroCopyOutputStream zero_copy(&buf);
        velpack::OutputStream stream(&zero_copy);
        velpack::Serializer out(&stream);
        out.begin_object();
        fill(out);
        out.end_object();
        EXPECT_TRUE(out.good());
    }
    return buf.to_string();
}

// content: [{...}] with `fill` writing the item's fields.
std::string Envelope(const std::function<void(velpack::Serializer&)>& fill) {
    return Document([&](velpack::Serializer& out) {
        out.begin_velpack_array("content", velpack::FIELD_OBJECT);
        out.begin_object();
        fill(out);
        out.end_object();
        out.end_array();
    });
}

void EchoParams(velpack::Serializer& out, const char* text) {
    out.begin_object("params");
    out.add_string("text", text);
    out.add_binary("blob", std::string("\x01\x02", 2));
    out.end_object();
}

// The envelope with the count of its content array made 0xffffffff.
std::string WithHugeContentCount(std::string envelope) {
    // Document head (6), field count (4), array head (6), "content\0" (8), then the count.
    const size_t at = 6 + 4 + 6 + 8;
    memset(&envelope[at], 0xff, 4);
    return envelope;
}

class KurpcTest : public ::testing::TestWithParam<const char*> {
protected:
    KurpcTest()
        : _server(new KurpcAdaptor(IsDunpack() ? velpack::FORMAT_DUNPACK
                                               : velpack::FORMAT_VELPACK_V2),
                  {&_echo}) {
        InitChannel(&_channel, _server.address(), GetParam());
    }
    bool IsDunpack() const { return strcmp(GetParam(), "kurpc_dunpack") == 0; }

    // Sends a raw request and reads the answer's envelope into a controller.
    void RawCall(const std::string& body, Controller* cntl, echo::ZheadEchoResponse* response) {
        std::unique_ptr<tovra::testing::LoopbackClient> client = _server.Connect();
        ASSERT_TRUE(client != nullptr);
        ASSERT_TRUE(client->WriteAll(Frame(Head(policy::KURPC_ZHEAD_VERSION), body)));
        zhead_t head;
        std::string answer;
        ASSERT_TRUE(ReadFrame(client.get(), &head, &answer));
        EXPECT_EQ(policy::KURPC_ZHEAD_VERSION, head.version);
        base::IOBuf buf;
        buf.append(answer);
        policy::ParseResponse(cntl, buf, response);
    }

    EchoService _echo;
    LoopbackServer _server;
    Channel _channel;
};

TEST_P(KurpcTest, EchoesUnderIdlNames) {
    const std::string blob = Blob(64 * 1024);
    // A new controller names its messages "req" and "res", the server's included; the request's
    // one field is taken whatever its name.
    for (const char* request_name : {"req", "custom"}) {
        CallResult result = CallEcho(&_channel, 1, "abc", blob, [&](Controller* cntl) {
            cntl->set_idl_names({request_name, "res"});
        });
        ASSERT_EQ(0, result.error_code) << result.error_text;
        EXPECT_EQ("cba", result.response.text());
        EXPECT_EQ("Reverse", result.response.method());
        EXPECT_TRUE(blob == result.response.blob());
        EXPECT_EQ(IDL_VOID_RESULT, result.idl_result);
    }
    EXPECT_EQ(42, CallEcho(&_channel, 0, "result").idl_result);
}

TEST_P(KurpcTest, ServerErrorsTravelBack) {
    echo::ZheadEchoRequest failing;
    failing.set_error_code(2001);
    failing.set_error_text("told to fail");
    echo::ZheadEchoResponse response;
    Controller cntl;
    _channel.CallMethod(echo::ZheadEchoService::descriptor()->method(0), &cntl, &failing,
                        &response, nullptr);
    EXPECT_EQ(2001, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("told to fail")) << cntl.ErrorText();

    Controller unknown;
    _channel.CallMethod(echo::ZheadOtherService::descriptor()->method(0), &unknown, &failing,
                        &response, nullptr);
    EXPECT_EQ(ENOMETHOD, unknown.ErrorCode());
    EXPECT_NE(std::string::npos,
              unknown.ErrorText().find("Fail to find method=ZheadOtherService.Other"))
        << unknown.ErrorText();

    CallResult compressed = CallEcho(&_channel, 0, "x", "", [](Controller* cntl) {
        cntl->set_request_compress_type(COMPRESS_TYPE_SNAPPY);
    });
    EXPECT_EQ(EREQUEST, compressed.error_code);
}

TEST_P(KurpcTest, RequestEnvelopeTable) {
    auto request = [](const std::function<void(velpack::Serializer&)>& fields) {
        return Envelope(fields);
    };
    const std::string good = request([](velpack::Serializer& out) {
        out.add_string("service_name", "ZheadEchoService");
        out.add_string("method", "Echo");
        EchoParams(out, "served");
    });
    struct Case {
        const char* name;
        std::string body;
        int error_code;
    } cases[] = {
        {"without id", good, 0},
        {"huge content count", WithHugeContentCount(good), 0},
        {"not a document", "junk", EREQUEST},
        {"no content", Document([](velpack::Serializer& out) { out.add_int32("x", 1); }),
         EREQUEST},
        {"content not an array",
         Document([](velpack::Serializer& out) { out.add_string("content", "x"); }), EREQUEST},
        {"empty content", Document([](velpack::Serializer& out) {
             out.add_empty_array("content");
         }),
         EREQUEST},
        {"service_name not a string", request([](velpack::Serializer& out) {
             out.add_int32("service_name", 1);
             out.add_string("method", "Echo");
             EchoParams(out, "x");
         }),
         EREQUEST},
        {"id a double", request([](velpack::Serializer& out) {
             out.add_string("service_name", "ZheadEchoService");
             out.add_double("id", 1.5);
             out.add_string("method", "Echo");
             EchoParams(out, "x");
         }),
         ERESPONSE},
        {"no method", request([](velpack::Serializer& out) {
             out.add_string("service_name", "ZheadEchoService");
             EchoParams(out, "x");
         }),
         EREQUEST},
        {"empty params", request([](velpack::Serializer& out) {
             out.add_string("service_name", "ZheadEchoService");
             out.add_string("method", "Echo");
             out.begin_object("params");
             out.end_object();
         }),
         EREQUEST},
        {"unknown method", request([](velpack::Serializer& out) {
             out.add_string("service_name", "ZheadEchoService");
             out.add_string("method", "Nope");
             EchoParams(out, "x");
         }),
         ENOMETHOD},
    };
    for (const Case& c : cases) {
        Controller cntl;
        echo::ZheadEchoResponse response;
        RawCall(c.body, &cntl, &response);
        EXPECT_EQ(c.error_code, cntl.ErrorCode()) << c.name << ": " << cntl.ErrorText();
        if (c.error_code == 0) {
            EXPECT_EQ("served", response.text()) << c.name;
        }
    }
    // A cut envelope never reaches a method, and the connection answers the next request.
    std::unique_ptr<tovra::testing::LoopbackClient> client = _server.Connect();
    ASSERT_TRUE(client != nullptr);
    const std::string frames[] = {Frame(Head(), good.substr(0, good.size() - 3)),
                                  Frame(Head(), good)};
    for (int i = 0; i < 2; ++i) {
        const int expected_error = i == 0 ? EREQUEST : 0;
        ASSERT_TRUE(client->WriteAll(frames[i]));
        zhead_t head;
        std::string answer;
        ASSERT_TRUE(ReadFrame(client.get(), &head, &answer));
        base::IOBuf buf;
        buf.append(answer);
        Controller cntl;
        echo::ZheadEchoResponse response;
        policy::ParseResponse(&cntl, buf, &response);
        EXPECT_EQ(expected_error, cntl.ErrorCode()) << cntl.ErrorText();
    }
}

TEST_P(KurpcTest, PythonPeerOnEitherSide) {
    std::unique_ptr<ZheadPeer> peer = ZheadPeer::Start("kurpc");
    ASSERT_TRUE(peer != nullptr);
    rapidjson::Document reply;
    const std::string port = std::to_string(_server.port());
    peer->Command("{\"cmd\": \"call\", \"port\": " + port +
                      ", \"text\": \"python\", \"blob_hex\": \"00ff\", \"method\": \"Reverse\"}",
                  &reply);
    ASSERT_TRUE(reply["ok"].GetBool()) << reply["error"].GetString();
    EXPECT_EQ(99, reply["response"]["id"].GetInt());
    EXPECT_STREQ("nohtyp", reply["response"]["text"].GetString());
    EXPECT_STREQ("00ff", reply["response"]["blob_hex"].GetString());
    EXPECT_FALSE(reply["response"].HasMember("result"));
    peer->Command("{\"cmd\": \"call\", \"port\": " + port + ", \"method\": \"Nope\"}", &reply);
    ASSERT_TRUE(reply["ok"].GetBool()) << reply["error"].GetString();
    EXPECT_EQ(ENOMETHOD, reply["response"]["code"].GetInt());
    EXPECT_EQ(99, reply["response"]["id"].GetInt());

    Channel channel;
    InitChannel(&channel, peer->address(), GetParam());
    CallResult result = CallEcho(&channel, 0, "to python", Blob(2000));
    ASSERT_EQ(0, result.error_code) << result.error_text;
    EXPECT_EQ("to python", result.response.text());
    EXPECT_TRUE(Blob(2000) == result.response.blob());
    EXPECT_EQ(7, result.idl_result);
    echo::ZheadEchoRequest request;
    echo::ZheadEchoResponse response;
    Controller cntl;
    channel.CallMethod(echo::ZheadOtherService::descriptor()->method(0), &cntl, &request,
                       &response, nullptr);
    EXPECT_EQ(ENOMETHOD, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("no method Other")) << cntl.ErrorText();
}

INSTANTIATE_TEST_SUITE_P(ZheadFamily, KurpcTest,
                         ::testing::Values("kurpc_dunpack", "kurpc_velpack2"));

TEST(KurpcResponseTest, EnvelopeTable) {
    auto result_params = [](velpack::Serializer& out) {
        out.begin_object("result_params");
        out.add_string("text", "ok");
        out.end_object();
    };
    auto error = [](int32_t code, const char* message) {
        return [=](velpack::Serializer& out) {
            out.begin_object("error");
            out.add_int32("code", code);
            if (message != nullptr) {
                out.add_string("message", message);
            }
            out.end_object();
        };
    };
    const std::string good = Envelope([&](velpack::Serializer& out) {
        out.add_int64("id", 1);
        out.add_int64("result", 5);
        result_params(out);
        out.add_string("after", "ignored");
    });
    struct Case {
        const char* name;
        std::string body;
        int error_code;
        const char* text;
    } cases[] = {
        {"result and params", good, 0, ""},
        {"huge content count", WithHugeContentCount(good), 0, ""},
        {"error before params", Envelope([&](velpack::Serializer& out) {
             error(2001, "bad")(out);
             result_params(out);
         }),
         2001, "bad"},
        {"error after params", Envelope([&](velpack::Serializer& out) {
             result_params(out);
             error(2001, "bad")(out);
         }),
         2001, "bad"},
        {"error code 0", Envelope(error(0, "zero")), ERESPONSE,
         "response.content[0].error.code is 0"},
        {"error without message", Envelope(error(2001, nullptr)), ERESPONSE,
         "Fail to find response.content[0].error.message"},
        {"empty content", Document([](velpack::Serializer& out) {
             out.add_empty_array("content");
         }),
         -1, "Fail to parse response.content as array"},
        {"no result_params", Envelope([](velpack::Serializer& out) { out.add_int64("id", 1); }),
         ERESPONSE, "Fail to find response.content[0].result_params"},
        {"result not an integer", Envelope([&](velpack::Serializer& out) {
             out.add_string("result", "5");
             result_params(out);
         }),
         ERESPONSE, "Expect response.content[0].result to be integer, actually"},
        {"not a document", "junk", ERESPONSE, "Response is not a dunpack/velpack2 object"},
    };
    for (const Case& c : cases) {
        Controller cntl;
        cntl.set_idl_names({nullptr, nullptr});
        echo::ZheadEchoResponse response;
        base::IOBuf body;
        body.append(c.body);
        policy::ParseResponse(&cntl, body, &response);
        EXPECT_EQ(c.error_code, cntl.ErrorCode()) << c.name << ": " << cntl.ErrorText();
        EXPECT_NE(std::string::npos, cntl.ErrorText().find(c.text)) << c.name;
        if (c.error_code == 0) {
            EXPECT_EQ("ok", response.text());
            EXPECT_EQ(5, cntl.idl_result());
        }
    }

    Controller named;
    echo::ZheadEchoResponse response;
    base::IOBuf body;
    body.append(good);
    policy::ParseResponse(&named, body, &response);
    EXPECT_EQ(ERESPONSE, named.ErrorCode());
    EXPECT_NE(std::string::npos,
              named.ErrorText().find("Fail to find response.content[0].result_params.res"));

    // The region is followed by more bytes than the body still holds.
    std::string cut = good.substr(0, good.size() - 20);
    Controller short_body;
    short_body.set_idl_names({nullptr, nullptr});
    base::IOBuf cut_body;
    cut_body.append(cut);
    policy::ParseResponse(&short_body, cut_body, &response);
    EXPECT_TRUE(short_body.Failed());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
