// Progressive HTTP bodies: a server method writing its response body piece by piece after it
// answered (chunked on HTTP/1.1, raw until close on HTTP/1.0), and a client reading a body as it
// arrives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/zelno/rpc/testing/echo.pb.h"
#include "testing/cpp/fake_process.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/progressive_attachment.h"
#include "zelno-rpc/progressive_reader.h"
#include "zelno-rpc/server.h"

namespace zelno {
namespace rpc {
namespace {

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

struct CountingClosure : google::protobuf::Closure {
    void Run() override { runs.fetch_add(1); }
    std::atomic<int> runs{0};
};

// message "stream": "hello" before done, then the alphabet and "bye" from a thread, 20 ms apart.
// message "fail": a progressive body on a call that fails; the thread's write must be refused.
class StreamingService : public testing::EchoService {
public:
    ~StreamingService() override { JoinWriters(); }

    void Echo(google::protobuf::RpcController* base_cntl, const testing::EchoRequest* req,
              testing::EchoResponse*, google::protobuf::Closure* done) override {
        Controller* cntl = static_cast<Controller*>(base_cntl);
        boost::intrusive_ptr<ProgressiveAttachment> pa = cntl->CreateProgressiveAttachment();
        if (pa == nullptr) {
            cntl->SetFailed(EINTERNAL, "no progressive attachment");
            done->Run();
            return;
        }
        EXPECT_EQ(nullptr, cntl->CreateProgressiveAttachment().get());
        const bool fails = req->message() == "fail";
        pa->NotifyOnStopped(&stopped);
        CountingClosure second;
        pa->NotifyOnStopped(&second);
        EXPECT_EQ(1, second.runs.load());
        EXPECT_EQ(0, pa->Write("hello", 5));
        EXPECT_EQ(0, pa->Write(nullptr, 0));
        if (fails) {
            cntl->SetFailed(EINTERNAL, "told to fail");
        }
        done->Run();
        std::lock_guard<std::mutex> lock(_mutex);
        _writers.emplace_back([this, pa, fails]() mutable {
            usleep(20 * 1000);
            const int rc = pa->Write(kAlphabet.data(), kAlphabet.size());
            if (fails) {
                refused_errno = rc == -1 ? errno : 0;
            } else {
                EXPECT_EQ(0, rc);
                usleep(20 * 1000);
                EXPECT_EQ(0, pa->Write("bye", 3));
            }
            pa.reset();
        });
    }

    void JoinWriters() {
        std::vector<std::thread> writers;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            writers.swap(_writers);
        }
        for (std::thread& t : writers) {
            t.join();
        }
    }

    std::atomic<int> refused_errno{0};
    // Runs when a body's attachment goes (or its connection fails).
    CountingClosure stopped;

private:
    std::mutex _mutex;
    std::vector<std::thread> _writers;
};

// Reads everything the peer sends until it closes or `timeout_ms` pass.
std::string ReadAll(int fd, int timeout_ms, bool* closed) {
    std::string got;
    *closed = false;
    const int64_t deadline = base::gettimeofday_ms() + timeout_ms;
    while (base::gettimeofday_ms() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            *closed = true;
            break;
        }
        got.append(buf, n);
    }
    return got;
}

// Sends `request` on a new loopback connection and collects the answer for `timeout_ms`.
std::string RawExchange(int port, const std::string& request, int timeout_ms, bool* closed) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        got = ReadAll(fd, timeout_ms, closed);
    }
    close(fd);
    return got;
}

std::string PostStream(const char* version, const std::string& message) {
    const std::string body = "{\"message\":\"" + message + "\"}";
    return std::string("POST /EchoService/Echo ") + version +
           "\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Body(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

class ProgressiveServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalInitializeOrDie();
        ASSERT_EQ(0, server.AddService(&service, SERVER_DOESNT_OWN_SERVICE));
        ServerOptions options;
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        port = server.listen_address().port;
    }
    void TearDown() override {
        service.JoinWriters();
        server.Stop(0);
        server.Join();
    }

    StreamingService service;
    Server server;
    int port = 0;
};

TEST_F(ProgressiveServerTest, Http11PiecesAreChunksAfterTheResponse) {
    bool closed = false;
    const std::string r = RawExchange(port, PostStream("HTTP/1.1", "stream"), 1000, &closed);
    EXPECT_EQ(0u, r.find("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_NE(std::string::npos, r.find("Transfer-Encoding: chunked\r\n")) << r;
    EXPECT_EQ(std::string::npos, r.find("Content-Length")) << r;
    EXPECT_EQ("5\r\nhello\r\n1A\r\n" + kAlphabet + "\r\n3\r\nbye\r\n0\r\n\r\n", Body(r));
    EXPECT_FALSE(closed);
    service.JoinWriters();
    EXPECT_EQ(1, service.stopped.runs.load());
}

TEST_F(ProgressiveServerTest, Http10PiecesAreRawAndTheConnectionCloses) {
    bool closed = false;
    const std::string r = RawExchange(port, PostStream("HTTP/1.0", "stream"), 3000, &closed);
    EXPECT_EQ(0u, r.find("HTTP/1.0 200 OK\r\n")) << r;
    EXPECT_EQ(std::string::npos, r.find("Transfer-Encoding")) << r;
    EXPECT_EQ("hello" + kAlphabet + "bye", Body(r));
    EXPECT_TRUE(closed);
}

TEST_F(ProgressiveServerTest, FailedResponseRefusesLaterPieces) {
    bool closed = false;
    const std::string r = RawExchange(port, PostStream("HTTP/1.1", "fail"), 500, &closed);
    EXPECT_EQ(0u, r.find("HTTP/1.1 500 Internal Server Error\r\n")) << r;
    EXPECT_EQ("[E2001]told to fail", Body(r));
    service.JoinWriters();
    EXPECT_EQ(ECANCELED, service.refused_errno.load());
}

TEST_F(ProgressiveServerTest, CurlReadsTheBodyAsItComes) {
    if (access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "curl is not installed";
    }
    const std::string command = "curl -s -N -m 5 -H 'Content-Type: application/json' -d "
                                "'{\"message\":\"stream\"}' http://127.0.0.1:" +
                                std::to_string(port) + "/EchoService/Echo";
    FILE* f = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, f);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    EXPECT_EQ(0, pclose(f));
    EXPECT_EQ("hello" + kAlphabet + "bye", out);
}

// Collects what a progressive body delivers; every wait is bounded.
class CollectingReader : public ProgressiveReader {
public:
    base::Status OnReadOnePart(const void* data, size_t length) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _parts.emplace_back(static_cast<const char*>(data), length);
        return base::Status::OK();
    }
    void OnEndOfMessage(const base::Status& status) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _ended = true;
        _end_code = status.error_code();
        _end_text = status.error_str();
        _cond.notify_all();
    }
    bool WaitForEnd(int timeout_ms) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return _ended; });
    }
    std::string joined() const {
        std::lock_guard<std::mutex> lock(_mutex);
        std::string all;
        for (const std::string& p : _parts) {
            all += p;
        }
        return all;
    }
    size_t part_count() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _parts.size();
    }
    int end_code() const { return _end_code; }
    const std::string& end_text() const { return _end_text; }

private:
    mutable std::mutex _mutex;
    std::condition_variable _cond;
    std::vector<std::string> _parts;
    bool _ended = false;
    int _end_code = -1;
    std::string _end_text;
};

ChannelOptions HttpOptions() {
    ChannelOptions options;
    options.protocol = "http";
    options.timeout_ms = 3000;
    options.max_retry = 0;
    return options;
}

TEST_F(ProgressiveServerTest, ClientReadsTheBodyProgressively) {
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(("127.0.0.1:" + std::to_string(port)).c_str(), &options));
    for (int round = 0; round < 2; ++round) {
        Controller cntl;
        cntl.response_will_be_read_progressively();
        cntl.http_request().uri().SetHttpURL("/EchoService/Echo");
        cntl.http_request().set_method(HTTP_METHOD_POST);
        cntl.http_request().set_content_type("application/json");
        cntl.request_attachment().append("{\"message\":\"stream\"}");
        channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(200, cntl.http_response().status_code());
        CollectingReader reader;
        cntl.ReadProgressiveAttachmentBy(&reader);
        ASSERT_TRUE(reader.WaitForEnd(3000));
        EXPECT_EQ(0, reader.end_code()) << reader.end_text();
        EXPECT_EQ("hello" + kAlphabet + "bye", reader.joined());

        CollectingReader second;
        cntl.ReadProgressiveAttachmentBy(&second);
        ASSERT_TRUE(second.WaitForEnd(0));
        EXPECT_EQ(EPERM, second.end_code());
        EXPECT_EQ("ReadProgressiveAttachmentBy can't be called more than once",
                  second.end_text());
    }
}

TEST(ProgressiveReaderTest, MisuseEndsTheReaderAtOnce) {
    Controller cntl;
    CollectingReader without_asking;
    cntl.ReadProgressiveAttachmentBy(&without_asking);
    ASSERT_TRUE(without_asking.WaitForEnd(0));
    EXPECT_EQ(EINVAL, without_asking.end_code());

    cntl.response_will_be_read_progressively();
    CollectingReader without_body;
    cntl.ReadProgressiveAttachmentBy(&without_body);
    ASSERT_TRUE(without_body.WaitForEnd(0));
    EXPECT_EQ(EINVAL, without_body.end_code());
    EXPECT_EQ("ReadableProgressiveAttachment is NULL", without_body.end_text());
}

TEST(ProgressiveReaderTest, ChunksOfAPythonServerArriveInParts) {
    GlobalInitializeOrDie();
    tovra::testing::FakeProcess::Options peer_options;
    std::string error;
    std::unique_ptr<tovra::testing::FakeProcess> peer =
        tovra::testing::FakeProcess::Start("http_peer.py", peer_options, &error);
    ASSERT_TRUE(peer != nullptr) << error;
    Channel channel;
    ChannelOptions options = HttpOptions();
    ASSERT_EQ(0, channel.Init(("127.0.0.1:" + std::to_string(peer->port())).c_str(), &options));
    Controller cntl;
    cntl.response_will_be_read_progressively();
    cntl.http_request().uri().SetHttpURL("/slow-chunks");
    channel.CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    CollectingReader reader;
    cntl.ReadProgressiveAttachmentBy(&reader);
    ASSERT_TRUE(reader.WaitForEnd(3000));
    EXPECT_EQ(0, reader.end_code()) << reader.end_text();
    EXPECT_EQ("abcdef", reader.joined());
    EXPECT_GE(reader.part_count(), 2u);
}

TEST(ProgressiveAttachmentTest, WithoutConnectionNotificationsRunAtOnce) {
    struct Flag : google::protobuf::Closure {
        void Run() override { ran = true; }
        bool ran = false;
    };
    SocketUniquePtr none;
    boost::intrusive_ptr<ProgressiveAttachment> pa(new ProgressiveAttachment(none, false));
    Flag first;
    pa->NotifyOnStopped(&first);
    EXPECT_TRUE(first.ran);
    EXPECT_EQ(base::EndPoint(), pa->remote_side());
    pa->MarkRPCAsDone(true);
    errno = 0;
    EXPECT_EQ(-1, pa->Write("x", 1));
    EXPECT_EQ(ECANCELED, errno);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
