#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "base/socket_helpers.h"
#include "testing/cpp/loopback_client.h"
#include "zelno-rpc/acceptor.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/server_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using r4test::TestService;
using tovra::testing::LoopbackClient;

// The sockets among the open descriptors of the process: other threads of the test process (the
// metric sampler reading /proc, the log) open and close files of their own at any moment.
size_t OpenSocketCount() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    const int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) {
            continue;
        }
        char target[64];
        const ssize_t n = readlinkat(own, entry->d_name, target, sizeof(target) - 1);
        if (n > 0 && strncmp(target, "socket:", 7) == 0) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

class AcceptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        r4test::RegisterR4tpOnce();
        options.has_builtin_services = false;
        ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
    }

    void Start() {
        ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
        port = server.listen_address().port;
    }

    std::unique_ptr<LoopbackClient> Connect(int timeout_ms = 5000) {
        std::string error;
        std::unique_ptr<LoopbackClient> client = LoopbackClient::Connect(port, timeout_ms, &error);
        EXPECT_NE(nullptr, client) << error;
        return client;
    }

    // Sends one echo and waits for its answer.
    static bool Echo(LoopbackClient* client, const std::string& text) {
        if (!client->WriteAll(r4test::RequestFrame("r4test.EchoService.Echo", text))) {
            return false;
        }
        std::string bytes;
        int code = -1;
        std::string reply;
        while (!r4test::CutResponse(&bytes, &code, &reply)) {
            if (client->ReadSome(&bytes, 4096) <= 0) {
                return false;
            }
        }
        return code == 0 && reply == text;
    }

    // Waits (bounded) until the server holds `count` connections.
    bool WaitForConnections(size_t count, int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            ServerStatistics stat;
            server.GetStat(&stat);
            if (stat.connection_count == count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TestService echo{"r4test.EchoService"};
    ServerOptions options;
    Server server;
    int port = 0;
};

TEST(AcceptorStateTest, RefusesABadDescriptorAndIgnoresStopBeforeStart) {
    Acceptor acceptor;
    EXPECT_EQ(-1, acceptor.StartAccept(-1, 0, nullptr));
    EXPECT_EQ(Acceptor::UNINITIALIZED, acceptor.status());
    acceptor.StopAccept(0);
    acceptor.Join();
    EXPECT_EQ(Acceptor::UNINITIALIZED, acceptor.status());
    std::vector<SocketId> ids{1, 2};
    acceptor.ListConnections(&ids, 0);
    EXPECT_TRUE(ids.empty());
}

TEST(AcceptorStateTest, RestartsOnlyAfterStopAndJoin) {
    r4test::RegisterR4tpOnce();
    base::EndPoint any;
    base::str2endpoint("127.0.0.1:0", &any);
    Acceptor acceptor;
    ASSERT_EQ(0, acceptor.StartAccept(base::tcp_listen(any, false), 0, nullptr));
    EXPECT_EQ(Acceptor::RUNNING, acceptor.status());
    const int second = base::tcp_listen(any, false);
    ASSERT_GE(second, 0);
    EXPECT_EQ(-1, acceptor.StartAccept(second, 0, nullptr));
    EXPECT_EQ(-1, fcntl(second, F_GETFD));  // taken over and closed, not leaked
    acceptor.StopAccept(0);
    acceptor.Join();
    EXPECT_EQ(Acceptor::READY, acceptor.status());
    EXPECT_EQ(-1, acceptor.listened_fd());
    ASSERT_EQ(0, acceptor.StartAccept(base::tcp_listen(any, false), 0, nullptr));
}

TEST_F(AcceptorTest, IdleConnectionsCloseAfterTheTimeoutWhileTalkingOnesStay) {
    options.idle_timeout_sec = 5;
    Start();
    std::unique_ptr<LoopbackClient> silent = Connect(8000);
    std::unique_ptr<LoopbackClient> talking = Connect(8000);
    ASSERT_TRUE(Echo(talking.get(), "first"));
    const auto begin = std::chrono::steady_clock::now();
    // Keeps talking every 0.7 s; checks whether the silent one has been closed meanwhile.
    std::thread talker([&] {
        for (int i = 0; i < 11; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            EXPECT_TRUE(Echo(talking.get(), "again")) << "talking connection closed";
        }
    });
    std::string bytes;
    const long n = silent->ReadSome(&bytes, 16);
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    talker.join();
    EXPECT_EQ(0, n) << "the silent connection was not closed";
    EXPECT_GE(elapsed_s, 4.5);
    EXPECT_LE(elapsed_s, 7.0);
}

TEST_F(AcceptorTest, WithoutTimeoutSilenceNeverCloses) {
    options.idle_timeout_sec = 0;
    Start();
    std::unique_ptr<LoopbackClient> silent = Connect(2500);
    std::string bytes;
    EXPECT_EQ(-1, silent->ReadSome(&bytes, 16));  // the read times out: still open
    EXPECT_TRUE(Echo(silent.get(), "still"));
}

TEST_F(AcceptorTest, ManyConnectionsLeaveNoDescriptorBehind) {
    Start();
    {
        // The first connection makes the process-wide descriptors (event dispatchers) appear.
        std::unique_ptr<LoopbackClient> warm_up = Connect();
        ASSERT_TRUE(Echo(warm_up.get(), "warm up"));
    }
    ASSERT_TRUE(WaitForConnections(0, 10000));
    const size_t baseline = OpenSocketCount();
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (int i = 0; i < 100; ++i) {
            clients.push_back(Connect());
            ASSERT_NE(nullptr, clients.back());
        }
        ASSERT_TRUE(Echo(clients.front().get(), "batch"));
    }
    ASSERT_TRUE(WaitForConnections(0, 10000));
    // A socket leaves the connection list just before its descriptor is closed.
    size_t count = OpenSocketCount();
    for (int i = 0; i < 500 && count != baseline; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = OpenSocketCount();
    }
    EXPECT_EQ(baseline, count);
}

TEST_F(AcceptorTest, ListsConnectionsInBatchesEachOnce) {
    Start();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 300; ++i) {
        clients.push_back(Connect());
        ASSERT_NE(nullptr, clients.back());
    }
    ASSERT_TRUE(WaitForConnections(300, 10000));
    std::vector<SocketId> ids;
    server.acceptor()->ListConnections(&ids);
    EXPECT_EQ(300u, ids.size());
    EXPECT_EQ(300u, std::set<SocketId>(ids.begin(), ids.end()).size());
    server.acceptor()->ListConnections(&ids, 10);
    EXPECT_EQ(10u, ids.size());
}

TEST_F(AcceptorTest, StopClosesConnectionsAndJoinWaitsForThem) {
    Start();
    std::unique_ptr<LoopbackClient> client = Connect();
    ASSERT_TRUE(Echo(client.get(), "before"));
    ASSERT_EQ(0, server.Stop(0));
    ASSERT_EQ(0, server.Join());
    EXPECT_EQ(0u, server.acceptor()->ConnectionCount());
    std::string bytes;
    EXPECT_EQ(0, client->ReadSome(&bytes, 16));
    // The acceptor is reused by the next start.
    Start();
    std::unique_ptr<LoopbackClient> again = Connect();
    EXPECT_TRUE(Echo(again.get(), "after"));
}


// CPU seconds this process used so far.
double ProcessCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST_F(AcceptorTest, RunningOutOfDescriptorsBacksOffInsteadOfSpinning) {
#if defined(TOVRA_SANITIZER_ADDRESS) || defined(TOVRA_SANITIZER_THREAD)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    Start();
    {
        std::unique_ptr<LoopbackClient> warm_up = Connect();
        ASSERT_TRUE(Echo(warm_up.get(), "warm up"));
    }
    // The client's socket is made first; then the limit leaves no descriptor for accept().
    const int client_fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client_fd, 0);
    rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old_limit));
    rlimit low = old_limit;
    const int next_free = dup(client_fd);
    ASSERT_GE(next_free, 0);
    close(next_free);
    low.rlim_cur = static_cast<rlim_t>(next_free);  // no number left for accept()
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = connect(client_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    const double cpu_before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu_used = ProcessCpuSeconds() - cpu_before;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old_limit));
    ASSERT_EQ(0, rc);
    // A spinning accept loop burns a whole core; backing off uses a small fraction of one.
    EXPECT_LT(cpu_used, 0.5);
    // Once descriptors are back the pending connection is accepted and served.
    ASSERT_TRUE(WaitForConnections(1, 5000));
    close(client_fd);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
