// The client side of protocol "http": calls through a Channel against our own server and against
// Python's http.server on loopback, the request bytes the client writes, the mapping of answers
// to results and errors, and the channel addresses it accepts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "testing/cpp/fake_process.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/context.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/controller_private_accessor.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/policy/gzip_compress.h"
#include "zelno-rpc/policy/http_common_strings.h"
#include "zelno-rpc/policy/http_rpc_protocol.h"
#include "zelno-rpc/rpc_dump.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/span.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace {

class EchoServiceImpl : public testing::EchoService {
public:
    void Echo(google::protobuf::RpcController* base_cntl, const testing::EchoRequest* req,
              testing::EchoResponse* res, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(base_cntl);
        last_remote_port = cntl->remote_side().port;
        const boost::intrusive_ptr<const Context> context = cntl->context();
        last_tag.clear();
        if (context != nullptr) {
            context->FindValue("tenant", &last_tag);
        }
        const std::string* encoding = cntl->http_request().GetHeader("content-encoding");
        last_request_encoding = encoding != nullptr ? *encoding : "";
        const std::string* client_span = cntl->http_request().GetHeader("x-zl-span-id");
        last_client_span_header = client_span != nullptr ? *client_span : "";
        last_trace_id = cntl->trace_id();
        last_span_id = cntl->span_id();
        last_parent_span_id = cntl->parent_span_id();
        if (req->error_code() != 0) {
            cntl->SetFailed(req->error_code(), "%s", req->error_text().c_str());
        } else {
            res->set_message(req->message());
            cntl->set_response_compress_type(COMPRESS_TYPE_GZIP);
        }
        done->Run();
    }
    std::atomic<int> last_remote_port{0};
    std::string last_request_encoding;
    std::string last_tag;
    std::string last_client_span_header;
    uint64_t last_trace_id = 0;        // of the server's span; 0 when the call had none
    uint64_t last_span_id = 0;
    uint64_t last_parent_span_id = 0;
};

// Runs a Python peer (test/http_peer.py) for the whole test.
std::unique_ptr<tovra::testing::FakeProcess> StartPythonPeer() {
    tovra::testing::FakeProcess::Options options;
    std::string error;
    std::unique_ptr<tovra::testing::FakeProcess> peer =
        tovra::testing::FakeProcess::Start("http_peer.py", options, &error);
    EXPECT_TRUE(peer != nullptr) << error;
    return peer;
}

ChannelOptions HttpOptions(int timeout_ms = 3000) {
    ChannelOptions options;
    options.protocol = "http";
    options.timeout_ms = timeout_ms;
    options.max_retry = 0;
    return options;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalInitializeOrDie();
        ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
        ServerOptions options;
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        address = "127.0.0.1:" + std::to_string(server.listen_address().port);
        ChannelOptions channel_options = HttpOptions();
        ASSERT_EQ(0, channel.Init(address.c_str(), &channel_options));
    }
    void TearDown() override {
        server.Stop(0);
        server.Join();
    }

    EchoServiceImpl echo;
    Server server;
    std::string address;
    Channel channel;
};

TEST_F(HttpClientTest, ProtobufCallsRoundTripAsJsonAndAsProtobuf) {
    testing::EchoService_Stub stub(&channel);
    for (const char* content_type : {"", "application/json", "application/proto"}) {
        Controller cntl;
        if (*content_type != '\0') {
            cntl.http_request().set_content_type(content_type);
        }
        testing::EchoRequest req;
        testing::EchoResponse res;
        req.set_message(std::string("hi ") + content_type);
        stub.Echo(&cntl, &req, &res, nullptr);
        ASSERT_FALSE(cntl.Failed()) << content_type << ": " << cntl.ErrorText();
        EXPECT_EQ(req.message(), res.message());
        EXPECT_EQ(HTTP_METHOD_POST, cntl.http_request().method());
        EXPECT_EQ("/zelno.rpc.testing.EchoService/Echo", cntl.http_request().uri().path());
        EXPECT_EQ(200, cntl.http_response().status_code());
        EXPECT_TRUE(cntl.response_attachment().empty());
    }
}

TEST_F(HttpClientTest, AsynchronousCallRunsDoneOnce) {
    testing::EchoService_Stub stub(&channel);
    Controller cntl;
    testing::EchoRequest req;
    testing::EchoResponse res;
    req.set_message("async");
    std::atomic<int> runs{0};
    struct CountingDone : google::protobuf::Closure {
        explicit CountingDone(std::atomic<int>* n) : runs(n) {}
        void Run() override { runs->fetch_add(1); }
        std::atomic<int>* runs;
    } done(&runs);
    const CallId id = cntl.call_id();
    stub.Echo(&cntl, &req, &res, &done);
    Join(id);
    EXPECT_EQ(1, runs.load());
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("async", res.message());
}

TEST_F(HttpClientTest, FailuresOfTheServerBecomeHttpErrors) {
    testing::EchoService_Stub stub(&channel);
    struct Case {
        int server_code;
        const char* status_text;
    };
    const Case cases[] = {
        {ELIMIT, "HTTP/1.1 503 Service Unavailable: "},
        {EREQUEST, "HTTP/1.1 400 Bad Request: "},
        {EINTERNAL, "HTTP/1.1 500 Internal Server Error: "},
    };
    for (const Case& c : cases) {
        Controller cntl;
        testing::EchoRequest req;
        testing::EchoResponse res;
        req.set_message("x");
        req.set_error_code(c.server_code);
        req.set_error_text("told to fail");
        stub.Echo(&cntl, &req, &res, nullptr);
        EXPECT_EQ(EHTTP, cntl.ErrorCode());
        EXPECT_NE(std::string::npos, cntl.ErrorText().find(c.status_text)) << cntl.ErrorText();
        EXPECT_NE(std::string::npos, cntl.ErrorText().find("told to fail")) << cntl.ErrorText();
        EXPECT_EQ(std::to_string(c.server_code),
                  *cntl.http_response().GetHeader("x-zl-error-code"));
    }

    // A method the server does not have: 404 and the server's text.
    Controller cntl;
    cntl.http_request().uri().SetHttpURL("/EchoService/Nope");
    channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    EXPECT_EQ(EHTTP, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find("HTTP/1.1 404 Not Found: "))
        << cntl.ErrorText();
    EXPECT_EQ("1002", *cntl.http_response().GetHeader("x-zl-error-code"));
}

TEST_F(HttpClientTest, PropagatedTagsReachTheServersContext) {
    testing::EchoService_Stub stub(&channel);
    boost::intrusive_ptr<Context> context = Context::CreateContext();
    ASSERT_TRUE(context != nullptr);
    PropagatedTags::Tag* tag = context->mutable_propagated_tags()->add_tags();
    tag->set_tag_key("tenant");
    tag->set_tag_value("blue");
    Controller cntl;
    cntl.set_context(context.get());
    testing::EchoRequest req;
    testing::EchoResponse res;
    req.set_message("tagged");
    stub.Echo(&cntl, &req, &res, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("blue", echo.last_tag);
}

TEST_F(HttpClientTest, SampledRequestsAreDumpedWithoutCredentials) {
    char dir[] = "/tmp/http_dump.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    gflags::FlagSaver saver;
    FLAGS_rpc_dump = true;
    FLAGS_rpc_dump_dir = dir;
    testing::EchoService_Stub stub(&channel);
    Controller cntl;
    cntl.http_request().SetHeader("Authorization", "Bearer top-secret");
    cntl.http_request().SetHeader("Cookie", "session=top-secret");
    cntl.http_request().SetHeader("x-marker", "dump-me");
    testing::EchoRequest req;
    testing::EchoResponse res;
    req.set_message("dumped body");
    stub.Echo(&cntl, &req, &res, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    FlushRpcDumps();
    std::map<std::string, std::string> headers;
    std::string body;
    for (int i = 0; i < 60 && headers.empty(); ++i) {
        usleep(100000);
        SampleIterator it(dir);
        while (SampledRequest* sample = it.Next()) {
            EXPECT_EQ(PROTOCOL_HTTP, sample->meta.protocol_type());
            for (const HttpHeaderMap& entry : sample->meta.http_header()) {
                headers[entry.key()] = entry.value();
            }
            body = sample->request.to_string();
            sample->destroy();
        }
    }
    EXPECT_EQ("dump-me", headers["x-marker"]);
    EXPECT_EQ(RedactedHttpHeaderValue(), headers["Authorization"]);
    EXPECT_EQ(RedactedHttpHeaderValue(), headers["Cookie"]);
    EXPECT_EQ("http://" + address + "/zelno.rpc.testing.EchoService/Echo", headers[":uri"]);
    EXPECT_EQ("{\"message\":\"dumped body\"}", body);
    EXPECT_EQ(0, system((std::string("rm -rf ") + dir).c_str()));
}

TEST_F(HttpClientTest, PooledConnectionIsReusedBetweenCalls) {
    testing::EchoService_Stub stub(&channel);
    int first_port = 0;
    for (int i = 0; i < 3; ++i) {
        Controller cntl;
        testing::EchoRequest req;
        testing::EchoResponse res;
        req.set_message("again");
        stub.Echo(&cntl, &req, &res, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        if (i == 0) {
            first_port = echo.last_remote_port;
        } else {
            EXPECT_EQ(first_port, echo.last_remote_port.load());
        }
    }
}

TEST_F(HttpClientTest, GzipBothWaysFromTheThreshold) {
    testing::EchoService_Stub stub(&channel);
    for (const size_t size : {100u, 600u}) {
        Controller cntl;
        cntl.set_request_compress_type(COMPRESS_TYPE_GZIP);
        cntl.http_request().SetHeader("Accept-Encoding", "gzip");
        testing::EchoRequest req;
        testing::EchoResponse res;
        req.set_message(std::string(size, 'z'));
        stub.Echo(&cntl, &req, &res, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(req.message(), res.message());
        const std::string* response_encoding = cntl.http_response().GetHeader("content-encoding");
        if (size < 512) {
            EXPECT_EQ("", echo.last_request_encoding);
            EXPECT_EQ(nullptr, cntl.http_request().GetHeader("content-encoding"));
            EXPECT_EQ(nullptr, response_encoding);
        } else {
            EXPECT_EQ("gzip", echo.last_request_encoding);
            ASSERT_NE(nullptr, response_encoding);
            EXPECT_EQ("gzip", *response_encoding);
        }
    }
}

TEST(HttpClientPythonPeerTest, PlainCallsAndStatusErrors) {
    GlobalInitializeOrDie();
    std::unique_ptr<tovra::testing::FakeProcess> peer = StartPythonPeer();
    ASSERT_TRUE(peer != nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer->port());
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(url.c_str(), &options));

    {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL(url + "/hello");
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ("hello", cntl.response_attachment().to_string());
    }
    {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL("/echo");
        cntl.http_request().set_method(HTTP_METHOD_POST);
        cntl.http_request().set_content_type("application/octet-stream");
        cntl.request_attachment().append("posted bytes");
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ("posted bytes", cntl.response_attachment().to_string());
        EXPECT_EQ("application/octet-stream", cntl.http_response().content_type());
    }
    {
        // A protobuf call goes to the method's path whatever URI was set.
        Controller cntl;
        cntl.http_request().uri().SetHttpURL("/echo");
        testing::EchoRequest req;
        testing::EchoResponse res;
        req.set_message("through json");
        const google::protobuf::MethodDescriptor* echo_method =
            testing::EchoService::descriptor()->FindMethodByName("Echo");
        channel.CallMethod(echo_method, &cntl, &req, &res, nullptr);
        EXPECT_EQ(EHTTP, cntl.ErrorCode());
        EXPECT_NE(std::string::npos, cntl.ErrorText().find("HTTP/1.1 404 Not Found: "));
    }

    struct StatusCase {
        const char* path;
        std::string expected_text;
    };
    const StatusCase cases[] = {
        {"/big404", "[E1010]HTTP/1.1 404 Not Found: " + std::string(2048, 'x')},
        {"/empty500", "[E1010]HTTP/1.1 500 Internal Server Error"},
    };
    for (const StatusCase& c : cases) {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL(c.path);
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        EXPECT_EQ(EHTTP, cntl.ErrorCode()) << c.path;
        EXPECT_NE(std::string::npos, cntl.ErrorText().find(c.expected_text))
            << c.path << ": " << cntl.ErrorText().substr(0, 200);
        EXPECT_EQ(std::string::npos, cntl.ErrorText().find(std::string(2049, 'x')));
    }
}

TEST(HttpClientPythonPeerTest, ConnectionCloseIsHonouredAndTheNextCallReconnects) {
    GlobalInitializeOrDie();
    std::unique_ptr<tovra::testing::FakeProcess> peer = StartPythonPeer();
    ASSERT_TRUE(peer != nullptr);
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(("127.0.0.1:" + std::to_string(peer->port())).c_str(), &options));
    for (const char* path : {"/close", "/hello", "/close", "/hello"}) {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL(path);
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        ASSERT_FALSE(cntl.Failed()) << path << ": " << cntl.ErrorText();
    }
}

TEST(HttpClientPythonPeerTest, UserInfoCredentialsOnlyOverTlsUnlessAllowed) {
    GlobalInitializeOrDie();
    std::unique_ptr<tovra::testing::FakeProcess> peer = StartPythonPeer();
    ASSERT_TRUE(peer != nullptr);
    const std::string host = "127.0.0.1:" + std::to_string(peer->port());
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(host.c_str(), &options));

    Controller refused;
    refused.http_request().uri().SetHttpURL("http://alice:secret@" + host + "/auth");
    channel.CallMethod(nullptr, &refused, nullptr, nullptr, nullptr);
    EXPECT_EQ(EREQUEST, refused.ErrorCode());
    EXPECT_NE(std::string::npos, refused.ErrorText().find("over plain http"));
    EXPECT_EQ(std::string::npos, refused.ErrorText().find("secret"));

    gflags::FlagSaver saver;
    policy::FLAGS_http_allow_user_info_over_plain_http = true;
    Controller allowed;
    allowed.http_request().uri().SetHttpURL("http://alice:secret@" + host + "/auth");
    channel.CallMethod(nullptr, &allowed, nullptr, nullptr, nullptr);
    ASSERT_FALSE(allowed.Failed()) << allowed.ErrorText();
    EXPECT_EQ("Basic YWxpY2U6c2VjcmV0", allowed.response_attachment().to_string());
}

// ------------------------------------------------------------------ request bytes, no network

// Serialises and packs `cntl`'s call as a channel would, without a connection.
std::string PackedRequest(Controller* cntl, const google::protobuf::Message* request,
                          const google::protobuf::MethodDescriptor* method = nullptr) {
    ControllerPrivateAccessor accessor(cntl);
    accessor.set_request_protocol(PROTOCOL_HTTP);
    accessor.set_method(method);
    if (cntl->connection_type() == CONNECTION_TYPE_UNKNOWN) {
        cntl->set_connection_type(CONNECTION_TYPE_POOLED);
    }
    base::IOBuf unused;
    policy::SerializeHttpRequest(&unused, cntl, request);
    if (cntl->Failed()) {
        return std::string();
    }
    base::IOBuf out;
    policy::PackHttpRequest(&out, nullptr, 1, method, cntl, unused, nullptr);
    return out.to_string();
}

TEST(HttpRequestBytesTest, EdgeCases) {
    GlobalInitializeOrDie();
    {
        // A plain GET: the URI as set and no body.
        Controller cntl;
        cntl.http_request().uri().SetHttpURL("/a/b?c=d");
        const std::string bytes = PackedRequest(&cntl, nullptr);
        EXPECT_EQ(0u, bytes.find("GET /a/b?c=d HTTP/1.1\r\n")) << bytes;
        EXPECT_EQ(std::string::npos, bytes.find("Content-Length")) << bytes;
    }
    {
        Controller cntl;
        gflags::FlagSaver saver;
        FLAGS_http_common_strings_log_id_scale = 16;
        cntl.set_log_id(255);
        const std::string bytes = PackedRequest(&cntl, nullptr);
        EXPECT_NE(std::string::npos, bytes.find(": ff\r\n")) << bytes;
    }
    for (const ConnectionType type : {CONNECTION_TYPE_POOLED, CONNECTION_TYPE_SHORT}) {
        Controller cntl;
        cntl.set_connection_type(type);
        cntl.http_request().set_version(1, 0);
        const std::string bytes = PackedRequest(&cntl, nullptr);
        EXPECT_EQ(type == CONNECTION_TYPE_POOLED,
                  bytes.find("connection: keep-alive\r\n") != std::string::npos)
            << bytes;
    }
    {
        Controller cntl;
        cntl.set_connection_type(CONNECTION_TYPE_POOLED);
        cntl.http_request().set_version(1, 0);
        cntl.http_request().SetHeader("Connection", "close");
        const std::string bytes = PackedRequest(&cntl, nullptr);
        EXPECT_EQ(std::string::npos, bytes.find("keep-alive")) << bytes;
    }
    {
        Controller cntl;
        cntl.set_request_compress_type(COMPRESS_TYPE_GZIP);
        cntl.http_request().set_method(HTTP_METHOD_POST);
        cntl.request_attachment().append(std::string(100, 'a'));
        const std::string bytes = PackedRequest(&cntl, nullptr);
        EXPECT_EQ(std::string::npos, bytes.find("content-encoding")) << bytes;
        EXPECT_NE(std::string::npos, bytes.find(std::string(100, 'a')));
    }
    {
        // JSON by default, with the method's path; the content type from the protocol parameter.
        Controller cntl;
        testing::EchoRequest req;
        req.set_message("m");
        const std::string bytes = PackedRequest(
            &cntl, &req, testing::EchoService::descriptor()->FindMethodByName("Echo"));
        EXPECT_EQ(0u, bytes.find("POST /zelno.rpc.testing.EchoService/Echo HTTP/1.1\r\n"));
        EXPECT_NE(std::string::npos, bytes.find("Content-Type: application/json\r\n"));
        EXPECT_NE(std::string::npos, bytes.find("\r\n\r\n{\"message\":\"m\"}"));
    }
}

TEST(HttpRequestBytesTest, FailuresBeforeSending) {
    GlobalInitializeOrDie();
    testing::EchoRequest incomplete;
    testing::EchoRequest complete;
    complete.set_message("m");
    struct Case {
        const char* name;
        std::function<void(Controller*)> prepare;
        const google::protobuf::Message* request;
        const char* text;
    };
    const Case cases[] = {
        {"missing required", [](Controller*) {}, &incomplete,
         "Missing required fields in request: message"},
        {"attachment and request",
         [](Controller* c) { c->request_attachment().append("x"); }, &complete,
         "request_attachment must be empty when request is not NULL"},
        {"unknown content type",
         [](Controller* c) { c->http_request().set_content_type("text/html"); }, &complete,
         "Cannot serialize pb request according to content_type=text/html"},
        {"zlib", [](Controller* c) { c->set_request_compress_type(COMPRESS_TYPE_ZLIB); },
         nullptr, "http does not support zlib"},
        {"single connection",
         [](Controller* c) { c->set_connection_type(CONNECTION_TYPE_SINGLE); }, nullptr,
         "http can't work with CONNECTION_TYPE_SINGLE"},
        {"user info over plain http",
         [](Controller* c) { c->http_request().uri().SetHttpURL("http://u:p@h/x"); }, nullptr,
         "Refuse to send the user information"},
    };
    for (const Case& c : cases) {
        Controller cntl;
        c.prepare(&cntl);
        PackedRequest(&cntl, c.request);
        EXPECT_EQ(EREQUEST, cntl.ErrorCode()) << c.name;
        EXPECT_NE(std::string::npos, cntl.ErrorText().find(c.text))
            << c.name << ": " << cntl.ErrorText();
    }
}

TEST(HttpServerAddressTest, SchemesAndDefaultPorts) {
    GlobalInitializeOrDie();
    struct Case {
        const char* text;
        bool ok;
        int port;
    };
    const Case cases[] = {
        {"https://127.0.0.1", true, 443},      {"http://127.0.0.1", true, 80},
        {"127.0.0.1", true, 80},               {"http://127.0.0.1:8080/path", true, 8080},
        {"https://localhost/x", true, 443},    {"ftp://127.0.0.1", false, 0},
        {"http://no-such-host.invalid", false, 0},
    };
    for (const Case& c : cases) {
        base::EndPoint point;
        EXPECT_EQ(c.ok, policy::ParseHttpServerAddress(&point, c.text)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.port, point.port) << c.text;
        }
    }
}

// A call made while a span is current gets a client span of the same trace, whose ids travel in
// the trace headers; the server's span takes them, and the method sees them on its controller.
TEST_F(HttpClientTest, TracedCallsCarryTheirSpanToTheServer) {
    testing::EchoService_Stub stub(&channel);
    testing::EchoRequest req;
    testing::EchoResponse res;
    req.set_message("untraced");
    {
        Controller cntl;
        stub.Echo(&cntl, &req, &res, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(0u, echo.last_trace_id);
        EXPECT_EQ("", echo.last_client_span_header);
    }

    Span* root = Span::CreateServerSpan("test.Root/Call", 12345, 0, 0,
                                        base::gettimeofday_us() - base::cpuwide_time_us());
    ASSERT_TRUE(root != nullptr);
    root->AsParent();
    req.set_message("traced");
    Controller cntl;
    cntl.set_span_tag("who", "test");
    stub.Echo(&cntl, &req, &res, nullptr);
    Span::ClearParent(root);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(12345u, echo.last_trace_id);
    ASSERT_FALSE(echo.last_client_span_header.empty());
    // The server's span is the other side of the client span, which hangs from the root.
    EXPECT_EQ(strtoull(echo.last_client_span_header.c_str(), nullptr, 10), echo.last_span_id);
    EXPECT_EQ(root->span_id(), echo.last_parent_span_id);
    EXPECT_EQ(1u, root->CountClientSpans());
    EXPECT_EQ(0u, cntl.trace_id());  // submitted with the end of the call
    Span::Submit(root, base::cpuwide_time_us());
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
