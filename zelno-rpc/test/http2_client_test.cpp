// Channels on protocol "h2": calls as streams on one shared connection, against our own server,
// a python3-grpcio server and nghttpd (nghttp2-server). Peers that are not installed make their
// test skip with the reason.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "testing/cpp/fake_process.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/http2_rpc_protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/socket_map.h"
#include "zthread/countdown_event.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace policy {
DECLARE_int32(h2_client_stream_window_size);
DECLARE_int32(h2_client_connection_window_size);
}  // namespace policy

namespace {

// n bytes of a pattern a reader can check: 'a' + (i / 997) % 26 every 997 bytes, else 'x'.
std::string Pattern(size_t n) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; i += 997) {
        s[i] = static_cast<char>('a' + (i / 997) % 26);
    }
    return s;
}

// Echoes the message after sleep_ms; "bytes:N" answers with N bytes of pattern; an error code
// fails the call.
class EchoServiceImpl : public testing::EchoService {
public:
    void Echo(google::protobuf::RpcController* base_cntl, const testing::EchoRequest* req,
              testing::EchoResponse* res, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(base_cntl);
        if (req->sleep_ms() > 0) {
            zthread_usleep(req->sleep_ms() * 1000L);
        }
        if (req->error_code() != 0) {
            cntl->SetFailed(req->error_code(), "%s", req->error_text().c_str());
        } else if (req->message().compare(0, 6, "bytes:") == 0) {
            res->set_message(Pattern(std::stoul(req->message().substr(6))));
        } else {
            res->set_message(req->message());
        }
        done->Run();
    }
};

// The h2 agent connection of the channel's server at `point`, or null.
SocketUniquePtr AgentSocketOf(const base::EndPoint& point) {
    SocketId main_id = INVALID_SOCKET_ID;
    SocketUniquePtr main_socket;
    SocketUniquePtr agent;
    if (SocketMapFind(SocketMapKey(point), &main_id) != 0 ||
        Socket::Address(main_id, &main_socket) != 0 ||
        main_socket->PeekAgentSocket(&agent) != 0) {
        return nullptr;
    }
    return agent;
}

class H2ClientTest : public ::testing::Test {
protected:
    void SetUp() override { GlobalInitializeOrDie(); }

    // A channel on "h2" to 127.0.0.1:port.
    std::unique_ptr<Channel> Connect(int port, int max_retry = 3, int timeout_ms = 10000) {
        ChannelOptions options;
        options.protocol = "h2";
        options.max_retry = max_retry;
        options.timeout_ms = timeout_ms;
        std::unique_ptr<Channel> channel(new Channel);
        EXPECT_EQ(0, channel->Init(("127.0.0.1:" + std::to_string(port)).c_str(), &options));
        return channel;
    }

    // One echo call; the response's message, or the call's error as "E<code> <text>".
    static std::string Echo(Channel* channel, const testing::EchoRequest& req, bool grpc) {
        Controller cntl;
        if (grpc) {
            cntl.http_request().set_content_type("application/grpc");
        }
        testing::EchoResponse res;
        testing::EchoService_Stub(channel).Echo(&cntl, &req, &res, nullptr);
        if (cntl.Failed()) {
            return "E" + std::to_string(cntl.ErrorCode()) + " " + cntl.ErrorText();
        }
        return res.message();
    }
    static testing::EchoRequest Request(const std::string& message, int error_code = 0,
                                        const std::string& error_text = "") {
        testing::EchoRequest req;
        req.set_message(message);
        if (error_code != 0) {
            req.set_error_code(error_code);
            req.set_error_text(error_text);
        }
        return req;
    }

    // `count` echo calls at once; how many came back with their own message.
    static int ConcurrentEchoes(Channel* channel, int count, bool grpc) {
        struct Call {
            Controller cntl;
            testing::EchoRequest req;
            testing::EchoResponse res;
        };
        std::vector<std::unique_ptr<Call>> calls;
        ::zthread::CountdownEvent done_event(count);
        for (int i = 0; i < count; ++i) {
            calls.emplace_back(new Call);
            Call* call = calls.back().get();
            if (grpc) {
                call->cntl.http_request().set_content_type("application/grpc");
            }
            call->req.set_message("m" + std::to_string(i));
            testing::EchoService_Stub(channel).Echo(
                &call->cntl, &call->req, &call->res,
                google::protobuf::NewCallback(&done_event, &::zthread::CountdownEvent::signal, 1));
        }
        EXPECT_EQ(0, done_event.timed_wait(base::seconds_from_now(60)));
        int good = 0;
        for (int i = 0; i < count; ++i) {
            const Call& call = *calls[i];
            EXPECT_FALSE(call.cntl.Failed()) << i << ": " << call.cntl.ErrorText();
            good += !call.cntl.Failed() && call.res.message() == "m" + std::to_string(i);
        }
        return good;
    }
};

class H2ClientOwnServerTest : public H2ClientTest {
protected:
    void StartServer(const ServerOptions& options) {
        ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        port = server.listen_address().port;
    }
    void TearDown() override {
        server.Stop(0);
        server.Join();
    }
    EchoServiceImpl echo;
    Server server;
    int port = 0;
};

TEST_F(H2ClientOwnServerTest, CallsShareOneConnectionAndLargeBodiesWaitForWindow) {
    StartServer(ServerOptions());
    std::unique_ptr<Channel> channel = Connect(port);
    EXPECT_EQ("hello", Echo(channel.get(), Request("hello"), false));
    EXPECT_EQ("hello grpc", Echo(channel.get(), Request("hello grpc"), true));
    // 1 MiB each way: beyond the server's 256 KiB stream window and our own.
    const std::string big = Pattern(1 << 20);
    EXPECT_EQ(big, Echo(channel.get(), Request(big), true));
    EXPECT_EQ(Pattern(1 << 20), Echo(channel.get(), Request("bytes:1048576"), false));
    EXPECT_EQ(200, ConcurrentEchoes(channel.get(), 200, true));
    ServerStatistics stat;
    server.GetStat(&stat);
    EXPECT_EQ(1u, stat.connection_count);
}

TEST_F(H2ClientOwnServerTest, FailuresArriveAsControllerErrors) {
    StartServer(ServerOptions());
    // ELIMIT would be retried.
    std::unique_ptr<Channel> channel = Connect(port, /*max_retry=*/0);
    struct Case {
        int server_error;
        bool grpc;
        std::string expected;
    } cases[] = {
        // gRPC: the status and percent-coded message travel in the trailers.
        {ELIMIT, true, "E2004 [E2004][E2004]100% busy"},
        {EPERM, true, "E1 [E1][E1]100% busy"},
        {EEXIST, true, "E2001 [E2001][E17]100% busy"},
        // Plain h2: the HTTP status fails the call.
        {ELIMIT, false, "E1010 [E1010]HTTP/2.0 503 Service Unavailable: [E2004]100% busy"},
    };
    for (const Case& c : cases) {
        const std::string got = Echo(channel.get(), Request("x", c.server_error, "100% busy"), c.grpc);
        EXPECT_EQ(c.expected, got) << c.server_error << " grpc=" << c.grpc;
    }
}

TEST_F(H2ClientOwnServerTest, PeerStreamLimitRefusesTheStreamBeyondIt) {
    ServerOptions options;
    options.h2_settings.max_concurrent_streams = 1;
    StartServer(options);
    std::unique_ptr<Channel> channel = Connect(port, /*max_retry=*/0);
    // The server's SETTINGS arrive with the first answer.
    EXPECT_EQ("warm", Echo(channel.get(), Request("warm"), false));
    testing::EchoRequest slow = Request("slow");
    slow.set_sleep_ms(500);
    Controller slow_cntl;
    testing::EchoResponse slow_res;
    ::zthread::CountdownEvent slow_done(1);
    testing::EchoService_Stub(channel.get())
        .Echo(&slow_cntl, &slow, &slow_res,
              google::protobuf::NewCallback(&slow_done, &::zthread::CountdownEvent::signal, 1));
    zthread_usleep(100 * 1000);
    const std::string refused = Echo(channel.get(), Request("second"), false);
    EXPECT_EQ(0u, refused.find("E2004 ")) << refused;
    EXPECT_NE(std::string::npos, refused.find("Pending Stream count exceeds max concurrent stream"))
        << refused;
    ASSERT_EQ(0, slow_done.timed_wait(base::seconds_from_now(10)));
    EXPECT_FALSE(slow_cntl.Failed()) << slow_cntl.ErrorText();
    EXPECT_EQ("after", Echo(channel.get(), Request("after"), false));
}

TEST_F(H2ClientOwnServerTest, TimedOutCallLeavesTheConnectionUsable) {
    StartServer(ServerOptions());
    std::unique_ptr<Channel> channel = Connect(port, /*max_retry=*/0, /*timeout_ms=*/100);
    testing::EchoRequest slow = Request("slow");
    slow.set_sleep_ms(400);
    const std::string timed_out = Echo(channel.get(), slow, false);
    EXPECT_EQ(0u, timed_out.find("E1008 ")) << timed_out;
    // The late answer meets a stream that was abandoned and removed.
    zthread_usleep(500 * 1000);
    EXPECT_EQ("next", Echo(channel.get(), Request("next"), false));
    ServerStatistics stat;
    server.GetStat(&stat);
    EXPECT_EQ(1u, stat.connection_count);
}

TEST_F(H2ClientOwnServerTest, SpentStreamIdsMoveCallsToANewConnection) {
    StartServer(ServerOptions());
    std::unique_ptr<Channel> channel = Connect(port);
    EXPECT_EQ("first", Echo(channel.get(), Request("first"), false));
    SocketUniquePtr agent = AgentSocketOf(server.listen_address());
    ASSERT_NE(nullptr, agent);
    policy::H2Context* ctx = static_cast<policy::H2Context*>(agent->parsing_context());
    ASSERT_NE(nullptr, ctx);
    ctx->core().set_next_client_stream_id_for_test(0x7fffffff);
    EXPECT_EQ("last id", Echo(channel.get(), Request("last id"), false));
    EXPECT_EQ("new connection", Echo(channel.get(), Request("new connection"), false));
    SocketUniquePtr next_agent = AgentSocketOf(server.listen_address());
    ASSERT_NE(nullptr, next_agent);
    EXPECT_NE(agent->id(), next_agent->id());
}

// A raw listener: the first bytes our client writes on a new connection.
TEST_F(H2ClientTest, FirstRequestCarriesThePrefaceAndSettings) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(listener, 4));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    std::unique_ptr<Channel> channel = Connect(ntohs(addr.sin_port), 0, 500);
    std::thread caller([&] { Echo(channel.get(), Request("hi"), false); });
    std::string bytes;
    pollfd pfd = {listener, POLLIN, 0};
    if (poll(&pfd, 1, 5000) == 1) {
        const int conn = accept(listener, nullptr, nullptr);
        pollfd cfd = {conn, POLLIN, 0};
        char buf[4096];
        while (bytes.size() < 24 + 9 && poll(&cfd, 1, 2000) == 1) {
            const ssize_t n = read(conn, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            bytes.append(buf, n);
        }
        caller.join();
        close(conn);
    } else {
        caller.join();
    }
    close(listener);
    ASSERT_GE(bytes.size(), 24u + 9u);
    EXPECT_EQ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", bytes.substr(0, 24));
    EXPECT_EQ(4, bytes[24 + 3]) << "SETTINGS follows the preface";
}

TEST_F(H2ClientTest, GrpcioServerAnswersUnaryCalls) {
    if (system((std::string(TOVRA_PYTHON3) + " -c 'import grpc' >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "python3-grpcio is not installed";
    }
    tovra::testing::FakeProcess::Options fake_options;
    fake_options.args = {"server"};
    std::string error;
    std::unique_ptr<tovra::testing::FakeProcess> peer =
        tovra::testing::FakeProcess::Start(ZELNO_RPC_GRPC_PEER_SCRIPT, fake_options, &error);
    ASSERT_NE(nullptr, peer) << error;
    std::unique_ptr<Channel> channel = Connect(peer->port(), /*max_retry=*/0);
    EXPECT_EQ("hello grpc", Echo(channel.get(), Request("hello grpc"), true));
    EXPECT_EQ(Pattern(1 << 20), Echo(channel.get(), Request("bytes:1048576"), true));
    const std::string big = Pattern(1 << 20);
    EXPECT_EQ(big, Echo(channel.get(), Request(big), true));
    // gRPC statuses become error codes; grpc-message arrives percent-decoded.
    EXPECT_EQ("E2004 [E2004]100% busy", Echo(channel.get(), Request("x", 8, "100% busy"), true));
    EXPECT_EQ("E1002 [E1002]no such", Echo(channel.get(), Request("x", 12, "no such"), true));
    EXPECT_EQ(100, ConcurrentEchoes(channel.get(), 100, true));
}

class H2ClientMisbehavingPeerTest : public H2ClientTest {
protected:
    // Starts h2_client_peer.py with `peer_case`; false (test skipped) without python3-h2.
    void StartPeer(const std::string& peer_case) {
        if (system((std::string(TOVRA_PYTHON3) + " -c 'import h2' >/dev/null 2>&1").c_str()) != 0) {
            GTEST_SKIP() << "python3-h2 is not installed";
        }
        tovra::testing::FakeProcess::Options fake_options;
        fake_options.args = {peer_case};
        std::string error;
        peer = tovra::testing::FakeProcess::Start(ZELNO_RPC_H2_CLIENT_PEER_SCRIPT, fake_options,
                                                  &error);
        ASSERT_NE(nullptr, peer) << error;
    }
    std::unique_ptr<tovra::testing::FakeProcess> peer;
};

TEST_F(H2ClientMisbehavingPeerTest, GoAwayCutsOffTheStreamsAboveItsLastId) {
    StartPeer("goaway");
    if (peer == nullptr) {
        return;
    }
    std::unique_ptr<Channel> channel = Connect(peer->port(), /*max_retry=*/0);
    struct Call {
        Controller cntl;
        testing::EchoRequest req;
        testing::EchoResponse res;
    } calls[4];
    ::zthread::CountdownEvent done_event(4);
    for (Call& call : calls) {
        call.req.set_message("m");
        testing::EchoService_Stub(channel.get())
            .Echo(&call.cntl, &call.req, &call.res,
                  google::protobuf::NewCallback(&done_event, &::zthread::CountdownEvent::signal, 1));
    }
    ASSERT_EQ(0, done_event.timed_wait(base::seconds_from_now(20)));
    std::multiset<std::string> outcomes;
    for (const Call& call : calls) {
        outcomes.insert(call.cntl.Failed() ? "E" + std::to_string(call.cntl.ErrorCode()) + " " +
                                                 call.cntl.ErrorText()
                                           : call.res.message());
    }
    const std::string cut_off = "E1010 [E1010]HTTP/2.0 503 Service Unavailable";
    EXPECT_EQ((std::multiset<std::string>{"s1", "s3", cut_off, cut_off}), outcomes);
}

TEST_F(H2ClientMisbehavingPeerTest, ResetStreamsCompleteTheirCalls) {
    StartPeer("reset");
    if (peer == nullptr) {
        return;
    }
    std::unique_ptr<Channel> channel = Connect(peer->port(), /*max_retry=*/0);
    struct Case {
        const char* reset;
        int expected_error;
    } cases[] = {{"CANCEL: 503", EHTTP}, {"NO_ERROR: what arrived, 200", 0}};
    for (const Case& c : cases) {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL("/any");
        channel->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        EXPECT_EQ(c.expected_error, cntl.ErrorCode()) << c.reset << ": " << cntl.ErrorText();
        EXPECT_EQ(c.expected_error == 0 ? 200 : 503, cntl.http_response().status_code()) << c.reset;
    }
}

// nghttpd serves a folder; plain HTTP calls (no method) over h2 read its files.
TEST_F(H2ClientTest, NghttpdServesFilesThroughDefaultSizeWindows) {
    if (system("command -v nghttpd >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
    }
    char dir_template[] = "/tmp/h2_client_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    const std::string dir = dir_template;
    const std::string body = Pattern(1 << 20);
    std::ofstream(dir + "/big") << body;
    std::ofstream(dir + "/small") << "small file";
    // A free port: bind, read it, let it go for nghttpd.
    int port = 0;
    {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        close(probe);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execlp("nghttpd", "nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", dir.c_str(),
               std::to_string(port).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    struct Cleanup {
        pid_t pid;
        std::string dir;
        ~Cleanup() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            system(("rm -rf " + dir).c_str());
        }
    } cleanup{pid, dir};
    // Our receiving windows at the protocol's default size: the 1 MiB file needs 16 updates.
    const int32_t saved_stream = policy::FLAGS_h2_client_stream_window_size;
    const int32_t saved_connection = policy::FLAGS_h2_client_connection_window_size;
    policy::FLAGS_h2_client_stream_window_size = 65535;
    policy::FLAGS_h2_client_connection_window_size = 65535;
    std::unique_ptr<Channel> channel = Connect(port);
    auto get = [&](const std::string& path, std::string* out) {
        Controller cntl;
        cntl.http_request().uri().SetHttpURL("/" + path);
        channel->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        *out = cntl.response_attachment().to_string();
        return cntl.Failed() ? cntl.ErrorCode() : cntl.http_response().status_code();
    };
    std::string got;
    int status = 0;
    // nghttpd starts listening shortly after the fork.
    for (int i = 0; i < 50; ++i) {
        status = get("small", &got);
        if (status == 200) {
            break;
        }
        zthread_usleep(100 * 1000);
    }
    EXPECT_EQ(200, status);
    EXPECT_EQ("small file", got);
    EXPECT_EQ(200, get("big", &got));
    EXPECT_TRUE(got == body) << got.size();
    EXPECT_EQ(EHTTP, get("missing", &got));
    policy::FLAGS_h2_client_stream_window_size = saved_stream;
    policy::FLAGS_h2_client_connection_window_size = saved_connection;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
