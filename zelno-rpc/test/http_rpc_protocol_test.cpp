// The server side of protocol "http" against a real server on loopback: JSON and protobuf bodies,
// status codes of failures, keep-alive, gzip from the threshold, 100-continue, a garbled request,
// and the URL-path resolution.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/master.pb.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/policy/gzip_compress.h"
#include "zelno-rpc/policy/http_common_strings.h"
#include "zelno-rpc/policy/http_rpc_protocol.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {
namespace {

class EchoServiceImpl : public testing::EchoService {
public:
    void Echo(google::protobuf::RpcController* base_cntl, const testing::EchoRequest* req,
              testing::EchoResponse* res, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(base_cntl);
        ++calls;
        if (req->message() == "hold") {
            // Held until the test lets go (bounded), so that a second call surely overlaps it.
            const int64_t deadline = base::gettimeofday_ms() + 10000;
            while (!release_hold.load() && base::gettimeofday_ms() < deadline) {
                usleep(1000);
            }
        }
        if (req->sleep_ms() > 0) {
            usleep(req->sleep_ms() * 1000);
        }
        if (req->error_code() != 0) {
            cntl->SetFailed(req->error_code(), "%s", req->error_text().c_str());
        } else {
            res->set_message(req->message());
            if (req->message() == "compress") {
                cntl->set_response_compress_type(COMPRESS_TYPE_GZIP);
            }
        }
        last_unresolved = cntl->http_request().unresolved_path();
        last_log_id = cntl->has_log_id() ? cntl->log_id() : 0;
        done->Run();
    }
    std::atomic<int> calls{0};
    std::atomic<bool> release_hold{false};
    std::string last_unresolved;
    std::atomic<uint64_t> last_log_id{0};
};

// Answers every path; fails when the body says so.
class MasterService : public tovrafs::cluster_status {
public:
    void default_method(google::protobuf::RpcController* base_cntl, const tovrafs::HttpRequest*,
                        tovrafs::HttpResponse*, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(base_cntl);
        if (cntl->request_attachment().to_string() == "fail") {
            cntl->SetFailed(EINTERNAL, "asked to fail");
        } else {
            cntl->response_attachment().append("served " + cntl->http_request().uri().path());
        }
        done->Run();
    }
};

// One HTTP/1.1 exchange over a fresh or kept connection; every wait is bounded.
class RawConnection {
public:
    explicit RawConnection(int port) {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawConnection() { close(_fd); }
    bool connected() const { return _connected; }

    bool Send(const std::string& bytes) {
        return write(_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `enough` says the bytes hold a whole answer, the peer closes or 5 s pass.
    std::string ReadUntil(bool (*enough)(const std::string&), bool* closed = nullptr,
                          int timeout_ms = 5000) {
        std::string got;
        const int64_t deadline = base::gettimeofday_ms() + timeout_ms;
        while (!enough(got) && base::gettimeofday_ms() < deadline) {
            pollfd p = {_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[65536];
            const ssize_t n = read(_fd, buf, sizeof(buf));
            if (n <= 0) {
                if (closed != nullptr) {
                    *closed = true;
                }
                break;
            }
            got.append(buf, n);
        }
        return got;
    }
    // Whether the peer closes the connection within `ms`.
    bool ClosedWithin(int ms) {
        const int64_t deadline = base::gettimeofday_ms() + ms;
        while (base::gettimeofday_ms() < deadline) {
            pollfd p = {_fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char c;
                if (read(_fd, &c, 1) <= 0) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    int _fd;
    bool _connected;
};

// A whole response: headers and a body of content-length bytes.
bool WholeResponse(const std::string& s) {
    const size_t end = s.find("\r\n\r\n");
    if (end == std::string::npos) {
        return false;
    }
    const size_t cl = s.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) {
        return true;
    }
    return s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
}

// Header names as the server writes them: lower case.
bool HasHeader(const std::string& response, const std::string& name_and_value) {
    return response.find(name_and_value) != std::string::npos;
}

bool HeaderEnd(const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }

std::string Body(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string Post(const std::string& path, const std::string& body,
                 const std::string& extra_headers = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalInitializeOrDie();
        ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
        ServerOptions options;
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        port = server.listen_address().port;
    }
    void TearDown() override {
        server.Stop(0);
        server.Join();
    }
    std::string Exchange(const std::string& request) {
        RawConnection conn(port);
        EXPECT_TRUE(conn.connected());
        EXPECT_TRUE(conn.Send(request));
        return conn.ReadUntil(WholeResponse);
    }

    EchoServiceImpl echo;
    Server server;
    int port = 0;
};

TEST_F(HttpServerTest, JsonAndProtobufBodiesReachTheMethod) {
    std::string r = Exchange(Post("/EchoService/Echo", "{\"message\":\"hi\"}",
                                  "Content-Type: application/json\r\n"));
    EXPECT_NE(std::string::npos, r.find("HTTP/1.1 200 OK")) << r;
    EXPECT_NE(std::string::npos, r.find("Content-Type: application/json")) << r;
    EXPECT_EQ("{\"message\":\"hi\"}", Body(r));

    // Full service name and no content type at all: still JSON.
    r = Exchange(Post("/zelno.rpc.testing.EchoService/Echo", "{\"message\":\"full\"}"));
    EXPECT_EQ("{\"message\":\"full\"}", Body(r)) << r;

    testing::EchoRequest req;
    req.set_message("wire");
    r = Exchange(Post("/EchoService/Echo", req.SerializeAsString(),
                      "Content-Type: application/proto\r\n"));
    testing::EchoResponse res;
    ASSERT_TRUE(res.ParseFromString(Body(r))) << r;
    EXPECT_EQ("wire", res.message());
}

TEST_F(HttpServerTest, FailuresBecomeStatusCodesAndPlainText) {
    struct Case {
        std::string request;
        const char* status_line;
        const char* error_code;
        const char* body_part;
    } cases[] = {
        {Post("/EchoService/Nope", "{}"), "HTTP/1.1 404 Not Found", "1002",
         "Fail to find method on `/EchoService/Nope'"},
        {Post("/NoSuchService/Echo", "{}"), "HTTP/1.1 404 Not Found", "1002", "Fail to find"},
        {Post("/EchoService/Echo", "{\"message\":\"x\",\"error_code\":2004,\"error_text\":\"busy\"}"),
         "HTTP/1.1 503", "2004", "busy"},
        {Post("/EchoService/Echo", "{\"message\":"), "HTTP/1.1 400 Bad Request", "1003",
         "Fail to parse http body as zelno.rpc.testing.EchoRequest"},
        {Post("/EchoService/Echo", ""), "HTTP/1.1 400 Bad Request", "1003",
         "needs to be created from a non-empty json, it has required fields."},
        {Post("/EchoService/Echo", "xx", "Content-Encoding: br\r\n"), "HTTP/1.1 400", "1003",
         "Unsupported encoding: br"},
        {Post("/EchoService/Echo", "{\"message\":\"x\",\"error_code\":1004,\"error_text\":\"no\"}"),
         "HTTP/1.1 401", "1004", "no"},
    };
    for (const Case& c : cases) {
        const std::string r = Exchange(c.request);
        EXPECT_EQ(0u, r.find(c.status_line)) << r;
        EXPECT_NE(std::string::npos, r.find(std::string("x-zl-error-code: ") + c.error_code)) << r;
        EXPECT_NE(std::string::npos, r.find("Content-Type: text/plain")) << r;
        EXPECT_NE(std::string::npos, Body(r).find(c.body_part)) << r;
    }
}

TEST_F(HttpServerTest, GzipFromTheThresholdOnlyWhenAccepted) {
    // The reply is {"message":"compress"} plus padding in the request's own field; build bodies
    // around the threshold by the length of the JSON text the server writes.
    const std::string fixed = "{\"message\":\"compress\"}";
    ASSERT_LT(fixed.size(), 511u);
    const int saved = policy::FLAGS_http_body_compress_threshold;
    for (int threshold : {static_cast<int>(fixed.size()), static_cast<int>(fixed.size()) + 1}) {
        policy::FLAGS_http_body_compress_threshold = threshold;
        const std::string r = Exchange(
            Post("/EchoService/Echo", fixed, "Accept-Encoding: deflate, gzip\r\n"));
        const bool compressed = HasHeader(r, "content-encoding: gzip");
        EXPECT_EQ(threshold <= static_cast<int>(fixed.size()), compressed) << r;
        if (compressed) {
            base::IOBuf in, out;
            in.append(Body(r));
            ASSERT_TRUE(policy::GzipDecompress(in, &out));
            EXPECT_EQ(fixed, out.to_string());
        }
    }
    policy::FLAGS_http_body_compress_threshold = fixed.size();
    const std::string r = Exchange(Post("/EchoService/Echo", fixed));
    EXPECT_FALSE(HasHeader(r, "content-encoding")) << r;
    EXPECT_EQ(fixed, Body(r));
    policy::FLAGS_http_body_compress_threshold = saved;
}

TEST_F(HttpServerTest, KeepAliveFollowsTheRequestVersion) {
    {
        RawConnection conn(port);
        ASSERT_TRUE(conn.Send(Post("/EchoService/Echo", "{\"message\":\"a\"}")));
        EXPECT_EQ("{\"message\":\"a\"}", Body(conn.ReadUntil(WholeResponse)));
        // HTTP/1.1 keeps the connection: a second request on it is answered.
        ASSERT_TRUE(conn.Send(Post("/EchoService/Echo", "{\"message\":\"b\"}")));
        EXPECT_EQ("{\"message\":\"b\"}", Body(conn.ReadUntil(WholeResponse)));
    }
    const std::string r10 = Exchange(
        "POST /EchoService/Echo HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 15\r\n\r\n"
        "{\"message\":\"c\"}");
    EXPECT_EQ(0u, r10.find("HTTP/1.0 200")) << r10;
    EXPECT_TRUE(HasHeader(r10, "connection: keep-alive")) << r10;

    const bool saved = policy::FLAGS_http_server_auto_close_connection;
    policy::FLAGS_http_server_auto_close_connection = true;
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(Post("/EchoService/Echo", "{\"message\":\"d\"}", "Connection: close\r\n")));
    const std::string r = conn.ReadUntil(WholeResponse);
    EXPECT_TRUE(HasHeader(r, "connection: close")) << r;
    EXPECT_TRUE(conn.ClosedWithin(3000));
    policy::FLAGS_http_server_auto_close_connection = saved;
}

TEST_F(HttpServerTest, ContinueIsSentOnlyForTheExactExpectation) {
    const bool saved = policy::FLAGS_http_respond_100_continue;
    policy::FLAGS_http_respond_100_continue = true;
    for (const char* expect : {"100-continue", "100-Continue"}) {
        RawConnection conn(port);
        ASSERT_TRUE(conn.Send(std::string("POST /EchoService/Echo HTTP/1.1\r\nExpect: ") + expect +
                              "\r\nContent-Length: 15\r\n\r\n"));
        // The interim answer comes at once or not at all.
        const std::string interim = conn.ReadUntil(HeaderEnd, nullptr, 300);
        if (std::string(expect) == "100-continue") {
            EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", interim);
        } else {
            EXPECT_EQ("", interim);
        }
        ASSERT_TRUE(conn.Send("{\"message\":\"e\"}"));
        EXPECT_EQ("{\"message\":\"e\"}", Body(conn.ReadUntil(WholeResponse)));
    }
    policy::FLAGS_http_respond_100_continue = saved;
}

TEST_F(HttpServerTest, GarbledRequestGetsBareBadRequestAndTheConnectionCloses) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send("GET /x HTTP/1.1\r\nno colon here\r\n\r\n"));
    bool closed = false;
    const std::string r = conn.ReadUntil(WholeResponse, &closed);
    EXPECT_EQ(0u, r.find("HTTP/1.1 400 Bad Request\r\n")) << r;
    EXPECT_TRUE(closed || conn.ClosedWithin(3000));
}

TEST_F(HttpServerTest, MethodLimitAnswersServiceUnavailable) {
    server.MaxConcurrencyOf("zelno.rpc.testing.EchoService.Echo") = 1;
    RawConnection slow(port);
    ASSERT_TRUE(slow.Send(Post("/EchoService/Echo", "{\"message\":\"hold\"}")));
    const int64_t deadline = base::gettimeofday_ms() + 3000;
    while (echo.calls.load() == 0 && base::gettimeofday_ms() < deadline) {
        usleep(1000);
    }
    std::string r = Exchange(Post("/EchoService/Echo", "{\"message\":\"t\"}"));
    EXPECT_EQ(0u, r.find("HTTP/1.1 503")) << r;
    EXPECT_NE(std::string::npos, Body(r).find("max_concurrency=1")) << r;
    echo.release_hold = true;
    EXPECT_EQ("{\"message\":\"hold\"}", Body(slow.ReadUntil(WholeResponse)));
    // The slot is given back after the held answer is written, so the reader may see the
    // answer a moment before a new call is admitted.
    const int64_t admit_deadline = base::gettimeofday_ms() + 3000;
    do {
        r = Exchange(Post("/EchoService/Echo", "{\"message\":\"u\"}"));
    } while (r.find("HTTP/1.1 503") == 0 && base::gettimeofday_ms() < admit_deadline &&
             usleep(1000) == 0);
    EXPECT_EQ("{\"message\":\"u\"}", Body(r)) << r;
}

// What a command prints on its standard output; curl's own timeout bounds the wait.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    pclose(f);
    return out;
}

TEST_F(HttpServerTest, CurlGetsJsonRepliesAndGzip) {
    if (access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "curl is not installed";
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/EchoService/Echo";
    EXPECT_EQ("{\"message\":\"hi\"}",
              RunCommand("curl -s -m 5 -d '{\"message\":\"hi\"}' " + url));
    EXPECT_EQ("{\"message\":\"compress\"}",
              RunCommand("curl -s -m 5 --compressed -d '{\"message\":\"compress\"}' " + url));
    const std::string verbose =
        RunCommand("curl -s -m 5 -o /dev/null -w '%{http_code}' -d '{}' http://127.0.0.1:" +
            std::to_string(port) + "/EchoService/Nope");
    EXPECT_EQ("404", verbose);
}

TEST_F(HttpServerTest, CurlSeesTheInterimContinue) {
    if (access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "curl is not installed";
    }
    gflags::FlagSaver saver;
    policy::FLAGS_http_respond_100_continue = true;
    const std::string verbose = RunCommand(
        "curl -s -v -m 5 -H 'Expect: 100-continue' -d '{\"message\":\"go on\"}' "
        "http://127.0.0.1:" + std::to_string(port) + "/EchoService/Echo 2>&1");
    EXPECT_NE(std::string::npos, verbose.find("< HTTP/1.1 100 Continue")) << verbose;
    EXPECT_NE(std::string::npos, verbose.find("{\"message\":\"go on\"}")) << verbose;
}

TEST_F(HttpServerTest, ProtobufBodyFromPythonRequestsRoundTrips) {
    const std::string command = std::string(TOVRA_PYTHON3) + " " +
                                ZELNO_RPC_HTTP_REQUESTS_CLIENT + " " + std::to_string(port) +
                                " 2>&1";
    EXPECT_EQ("ok\n", RunCommand(command));
}

TEST(HttpSecurityModeTest, UnknownPathsAreEscapedForHtml) {
    GlobalInitializeOrDie();
    EchoServiceImpl echo;
    Server server;
    ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
    ServerOptions options;
    options.has_builtin_services = false;  // a server without built-in pages runs in security mode
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    RawConnection conn(server.listen_address().port);
    ASSERT_TRUE(conn.Send("GET /no'such&thing HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string r = conn.ReadUntil(WholeResponse);
    EXPECT_NE(std::string::npos, r.find("HTTP/1.1 404 Not Found")) << r;
    EXPECT_NE(std::string::npos, Body(r).find("`/no&apos;such&amp;thing'")) << r;
    server.Stop(0);
    server.Join();
}

TEST_F(HttpServerTest, PathResolution) {
    std::string unresolved;
    const Server::MethodProperty* echo_mp =
        server.FindMethodPropertyByFullName("zelno.rpc.testing.EchoService", "Echo");
    ASSERT_NE(nullptr, echo_mp);
    struct Case {
        const char* path;
        const Server::MethodProperty* method;
        const char* unresolved;
    } cases[] = {
        {"/EchoService/Echo", echo_mp, ""},
        {"/zelno.rpc.testing.EchoService/Echo", echo_mp, ""},
        {"//EchoService//Echo//x//y/", echo_mp, "x/y"},
        {"/EchoService/Nope", nullptr, ""},
        {"/Nobody/Echo", nullptr, ""},
    };
    for (const Case& c : cases) {
        unresolved = "stale";
        EXPECT_EQ(c.method, policy::FindMethodPropertyByURI(c.path, &server, &unresolved))
            << c.path;
        if (c.method != nullptr) {
            EXPECT_EQ(c.unresolved, unresolved) << c.path;
        }
    }
}

TEST_F(HttpServerTest, LogIdHeaderFollowsTheRadix) {
    const int saved = FLAGS_http_common_strings_log_id_scale;
    struct Case {
        int radix;
        const char* value;
        uint64_t log_id;
    } cases[] = {{10, "12ab", 0}, {16, "12ab", 0x12ab}, {10, "77", 77}, {10, "", 0}};
    for (const Case& c : cases) {
        FLAGS_http_common_strings_log_id_scale = c.radix;
        const std::string name = policy::get_common_strings()->get_log_id();
        const std::string r = Exchange(Post("/EchoService/Echo", "{\"message\":\"l\"}",
                                            name + ": " + c.value + "\r\n"));
        EXPECT_EQ(0u, r.find("HTTP/1.1 200")) << r;
        EXPECT_EQ(c.log_id, echo.last_log_id.load()) << c.value << " radix " << c.radix;
    }
    FLAGS_http_common_strings_log_id_scale = saved;
}

TEST(HttpMasterServiceTest, EveryPathGoesThereAndOnlyFailuresCountAsErrors) {
    GlobalInitializeOrDie();
    Server server;
    ServerOptions options;
    options.http_master_service = new MasterService;  // the server deletes it
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    const int port = server.listen_address().port;
    auto exchange = [port](const std::string& request) {
        RawConnection conn(port);
        EXPECT_TRUE(conn.Send(request));
        return conn.ReadUntil(WholeResponse);
    };
    const int64_t errors_before = server.nerror().get_value();
    std::string r = exchange(Post("/any/path", "ok"));
    EXPECT_EQ("served /any/path", Body(r)) << r;
    EXPECT_EQ(errors_before, server.nerror().get_value());
    r = exchange(Post("/other", "fail"));
    EXPECT_EQ(0u, r.find("HTTP/1.1 500")) << r;
    EXPECT_EQ(errors_before + 1, server.nerror().get_value());
    server.Stop(0);
    server.Join();
}

TEST(ErrorCode2StatusCodeTest, Table) {
    const std::pair<int, int> table[] = {
        {EPERM, 403},     {EINVAL, 400},    {ETIMEDOUT, 504}, {ENOSERVICE, 404},
        {ENOMETHOD, 404}, {EREQUEST, 400},  {EAUTH, 401},     {ERPCTIMEDOUT, 504},
        {ELOGOFF, 503},   {ELIMIT, 503},    {EINTERNAL, 500}, {12345, 500},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.second, policy::ErrorCode2StatusCode(row.first)) << row.first;
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
