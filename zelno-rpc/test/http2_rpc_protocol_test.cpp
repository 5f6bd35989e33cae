// The "h2" protocol on a real server on loopback, driven by outside HTTP/2 peers: curl and
// nghttp (JSON calls, a 1 MiB response through the protocol's default 64 KiB windows), a
// python3-h2 script that sends hand-made frames, and a python3-grpcio client making gRPC calls.
// Peers that are not installed make their test skip with the reason.

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {
namespace {

// Echoes the message; "bytes:N" answers with N bytes of attachment instead; an error code in
// the request fails the call.
class EchoServiceImpl : public testing::EchoService {
public:
    void Echo(google::protobuf::RpcController* base_cntl, const testing::EchoRequest* req,
              testing::EchoResponse* res, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(base_cntl);
        ++calls;
        last_deadline_us = cntl->abstime_us();
        if (req->error_code() != 0) {
            cntl->SetFailed(req->error_code(), "%s", req->error_text().c_str());
        } else if (req->message().compare(0, 6, "bytes:") == 0) {
            const size_t n = std::stoul(req->message().substr(6));
            std::string body(n, 'x');
            for (size_t i = 0; i < n; i += 997) {
                body[i] = static_cast<char>('a' + (i / 997) % 26);
            }
            cntl->response_attachment().append(body);
        } else {
            res->set_message(req->message());
        }
        done->Run();
    }
    std::atomic<int> calls{0};
    std::atomic<int64_t> last_deadline_us{0};
};

// Runs `command` under a time limit; its standard output, and its exit status in *status.
std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    const int rc = pclose(pipe);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

bool HasProgram(const char* name) {
    return system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

bool HasPythonModule(const char* module) {
    return system((std::string(TOVRA_PYTHON3) + " -c 'import " + module + "' >/dev/null 2>&1")
                      .c_str()) == 0;
}

class H2ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalInitializeOrDie();
        ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
        ServerOptions options;
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        port = server.listen_address().port;
        base_url = "http://127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override {
        server.Stop(0);
        server.Join();
    }

    EchoServiceImpl echo;
    Server server;
    int port = 0;
    std::string base_url;
};

TEST_F(H2ServerTest, CurlWithPriorKnowledgeCallsTheMethod) {
    if (!HasProgram("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    int status = 0;
    std::string out = RunCommand("curl -sS --http2-prior-knowledge -H 'content-type: application/json' "
                          "-d '{\"message\":\"over h2\"}' -w '\\n%{http_version} %{http_code}' " +
                              base_url + "/EchoService/Echo",
                          &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("{\"message\":\"over h2\"}\n2 200", out);

    // A failed call keeps its HTTP status and error text.
    out = RunCommand("curl -sS --http2-prior-knowledge -d '{\"message\":\"m\",\"error_code\":2004,"
              "\"error_text\":\"too busy\"}' -w '\\n%{http_code}' " +
                  base_url + "/EchoService/Echo",
              &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("too busy")) << out;
    EXPECT_NE(std::string::npos, out.find("\n503")) << out;

    // A body larger than one DATA frame both ways. (curl 7.88 fails its own reuse of an h2
    // connection, with any server, so every call here has its own connection.)
    const std::string big(40000, 'q');
    out = RunCommand("curl -sS --http2-prior-knowledge -d '{\"message\":\"" + big + "\"}' " +
                         base_url + "/EchoService/Echo",
                     &status);
    EXPECT_EQ(0, status) << out.substr(0, 200);
    EXPECT_EQ("{\"message\":\"" + big + "\"}", out);
}

TEST_F(H2ServerTest, NghttpGetsResponsesThroughDefaultWindows) {
    if (!HasProgram("nghttp")) {
        GTEST_SKIP() << "nghttp (nghttp2-client) is not installed";
    }
    int status = 0;
    // -v shows the frames; the SETTINGS exchange and the response must both be there.
    const std::string prefix = ::testing::TempDir() + "/h2_" + std::to_string(port);
    const std::string body_file = prefix + "_body.json";
    FILE* f = fopen(body_file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("{\"message\":\"nghttp\"}", f);
    fclose(f);
    std::string out = RunCommand("nghttp -v -d " + body_file + " -H 'content-type: application/json' " +
                              base_url + "/EchoService/Echo",
                          &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("recv SETTINGS frame")) << out;
    EXPECT_NE(std::string::npos, out.find(":status: 200")) << out;
    EXPECT_NE(std::string::npos, out.find("{\"message\":\"nghttp\"}")) << out;

    // 1 MiB through windows of 2^16 - 1 bytes: the server waits for every WINDOW_UPDATE.
    const std::string big_file = prefix + "_big.json";
    f = fopen(big_file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("{\"message\":\"bytes:1048576\"}", f);
    fclose(f);
    const std::string saved = prefix + "_big.out";
    out = RunCommand("nghttp -w 16 -W 16 -d " + big_file + " " + base_url + "/EchoService/Echo > " +
                  saved,
              &status);
    EXPECT_EQ(0, status) << out;
    f = fopen(saved.c_str(), "r");
    ASSERT_NE(nullptr, f);
    std::string got;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        got.append(buf, n);
    }
    fclose(f);
    for (const std::string& file : {body_file, big_file, saved}) {
        unlink(file.c_str());
    }
    ASSERT_EQ(1048576u, got.size());
    for (size_t i = 0; i < got.size(); i += 997) {
        ASSERT_EQ(static_cast<char>('a' + (i / 997) % 26), got[i]) << i;
    }
}

// Frame-level cases from a python3-h2 peer; the script prints one line per case.
TEST_F(H2ServerTest, FrameLevelCasesFromPythonH2) {
    if (!HasPythonModule("h2")) {
        GTEST_SKIP() << "python3-h2 is not installed";
    }
    int status = 0;
    const std::string out = RunCommand(std::string(TOVRA_PYTHON3) + " " + ZELNO_RPC_H2_FRAMES_SCRIPT +
                                    " " + std::to_string(port),
                                &status);
    EXPECT_EQ(0, status) << out;
    for (const char* line : {
             "preface split: settings after the second part",
             "http/1 bytes: answered as http/1",
             "ping 8 bytes: ack with the same bytes",
             "ping 7 bytes: goaway FRAME_SIZE_ERROR",
             "window_update 0: goaway PROTOCOL_ERROR",
             "data on unknown stream: rst_stream STREAM_CLOSED",
             "data on stream 0: goaway STREAM_CLOSED",
             "unknown frame type and priority: ignored, call answered",
             "settings ack with payload: goaway PROTOCOL_ERROR",
             "headers on even stream: goaway PROTOCOL_ERROR",
             "continuation: call answered",
                          "goaway: nothing more is read",
         }) {
        EXPECT_NE(std::string::npos, out.find(std::string(line) + "\n")) << line << "\n" << out;
    }
}

TEST(H2ServerOptionsTest, StreamLimitRefusesStreamsAndInvalidSettingsRefuseTheStart) {
    GlobalInitializeOrDie();
    EchoServiceImpl echo;
    Server server;
    ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
    ServerOptions options;
    options.h2_settings.stream_window_size = 0x80000000u;
    EXPECT_EQ(-1, server.Start("127.0.0.1:0", &options));
    options.h2_settings = H2Settings();
    options.h2_settings.max_frame_size = 16383;
    EXPECT_EQ(-1, server.Start("127.0.0.1:0", &options));

    options.h2_settings = H2Settings();
    options.h2_settings.max_concurrent_streams = 1;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    if (HasPythonModule("h2")) {
        int status = 0;
        const std::string out =
            RunCommand(std::string(TOVRA_PYTHON3) + " " + ZELNO_RPC_H2_FRAMES_SCRIPT + " " +
                           std::to_string(server.listen_address().port) + " limited",
                       &status);
        EXPECT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("max_concurrent_streams: second stream REFUSED_STREAM\n"))
            << out;
        EXPECT_NE(std::string::npos, out.find("max_concurrent_streams: first stream answered\n"))
            << out;
        EXPECT_NE(std::string::npos,
                  out.find("max_concurrent_streams: next stream after the first ended answered\n"))
            << out;
    }
    server.Stop(0);
    server.Join();
}

TEST_F(H2ServerTest, GrpcioClientGetsResultsAndStatuses) {
    if (!HasPythonModule("grpc")) {
        GTEST_SKIP() << "python3-grpcio is not installed";
    }
    int status = 0;
    const std::string out =
        RunCommand(std::string(TOVRA_PYTHON3) + " " + ZELNO_RPC_GRPC_PEER_SCRIPT + " client " +
                std::to_string(port),
            &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("unary: hello grpc\n")) << out;
    EXPECT_NE(std::string::npos, out.find("unary x100: ok\n")) << out;
    EXPECT_NE(std::string::npos, out.find("large: 3000000\n")) << out;
    // ELIMIT is RESOURCE_EXHAUSTED; the text arrives percent-decoded.
    EXPECT_NE(std::string::npos, out.find("error: StatusCode.RESOURCE_EXHAUSTED [E2004]100% busy\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("no method: StatusCode.UNIMPLEMENTED")) << out;
    EXPECT_NE(std::string::npos, out.find("deadline set: yes\n")) << out;
    EXPECT_GT(echo.last_deadline_us.load(), 0);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
