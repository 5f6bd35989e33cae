#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "base/socket_helpers.h"
#include "testing/cpp/loopback_client.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/test/server_test_support.h"
#include "zelno-rpc/ulp_service.h"
#include "zelno-rpc/zhead_service.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace {

using r4test::LogCapture;
using r4test::TestService;

class ServerStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        r4test::RegisterR4tpOnce();
        options.has_builtin_services = false;
        ASSERT_EQ(0, server.AddService(&echo, SERVER_DOESNT_OWN_SERVICE));
    }

    // A descriptor listening on 127.0.0.1:port, or -1.
    static int Hold(int port) {
        base::EndPoint point;
        base::str2endpoint("127.0.0.1", port, &point);
        return base::tcp_listen(point, false);
    }

    // A run of `count` ports on 127.0.0.1 that are all free right now; its first port.
    static int FreePortRun(int count) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int base_port = 20000 + (rand() % 30000);
            std::vector<int> fds;
            for (int i = 0; i < count; ++i) {
                const int fd = Hold(base_port + i);
                if (fd < 0) {
                    break;
                }
                fds.push_back(fd);
            }
            for (int fd : fds) {
                close(fd);
            }
            if (static_cast<int>(fds.size()) == count) {
                return base_port;
            }
        }
        return -1;
    }

    TestService echo{"r4test.EchoService"};
    ServerOptions options;
    Server server;
};

TEST_F(ServerStartTest, PortZeroReportsTheChosenPort) {
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    const int port = server.listen_address().port;
    EXPECT_GT(port, 0);
    std::string error;
    auto client = tovra::testing::LoopbackClient::Connect(port, 5000, &error);
    ASSERT_NE(nullptr, client) << error;
    ASSERT_TRUE(client->WriteAll(r4test::RequestFrame("r4test.EchoService.Echo", "hi")));
    std::string bytes;
    int code = -1;
    std::string text;
    while (!r4test::CutResponse(&bytes, &code, &text)) {
        ASSERT_GT(client->ReadSome(&bytes, 4096), 0);
    }
    EXPECT_EQ(0, code);
    EXPECT_EQ("hi", text);
    // The per-second pass and the metric variables run under the port's prefix.
    EXPECT_EQ("rpc_server_" + std::to_string(port), server.ServerPrefix());
}

TEST_F(ServerStartTest, RangeSkipsHeldPortsAndFailsWhenAllAreHeld) {
    const int first = FreePortRun(11);
    ASSERT_GT(first, 0);
    int held[11];
    held[0] = Hold(first);
    held[1] = Hold(first + 1);
    ASSERT_GE(held[0], 0);
    ASSERT_GE(held[1], 0);
    ASSERT_EQ(0, server.Start("127.0.0.1", PortRange(first, first + 10), &options));
    EXPECT_EQ(first + 2, server.listen_address().port);
    server.Stop(0);
    server.Join();

    for (int i = 2; i < 11; ++i) {
        held[i] = Hold(first + i);
        ASSERT_GE(held[i], 0);
    }
    const int running_before = RunningServerCount();
    LogCapture log;
    EXPECT_EQ(-1, server.Start("127.0.0.1", PortRange(first, first + 10), &options));
    EXPECT_TRUE(log.Contains("Fail to listen 127.0.0.1:[" + std::to_string(first) + "-" +
                             std::to_string(first + 10) + "]"));
    EXPECT_EQ(Server::READY, server.status());
    EXPECT_EQ(running_before, RunningServerCount());
    for (int fd : held) {
        close(fd);
    }
    EXPECT_EQ(-1, server.Start("127.0.0.1", PortRange(5, 4), &options));
}

TEST_F(ServerStartTest, StartOfARunningServerLeavesItRunning) {
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    const base::EndPoint address = server.listen_address();
    LogCapture log;
    EXPECT_EQ(-1, server.Start("127.0.0.1:0", &options));
    EXPECT_TRUE(log.Contains("is already running on"));
    EXPECT_EQ(Server::RUNNING, server.status());
    std::string error;
    EXPECT_NE(nullptr, tovra::testing::LoopbackClient::Connect(address.port, 5000, &error))
        << error;
}

TEST_F(ServerStartTest, InternalPortEqualToMainFailsAndUndoesTheStart) {
    const int port = FreePortRun(1);
    ASSERT_GT(port, 0);
    options.has_builtin_services = true;
    options.internal_port = port;
    const int running_before = RunningServerCount();
    LogCapture log;
    EXPECT_EQ(-1, server.Start(port, &options));
    EXPECT_TRUE(log.Contains("ServerOptions.internal_port=" + std::to_string(port) +
                             " is same with port=" + std::to_string(port) + " to Start()"));
    EXPECT_EQ(Server::READY, server.status());
    EXPECT_EQ(running_before, RunningServerCount());
    // Nothing listens on the port afterwards.
    std::string error;
    EXPECT_EQ(nullptr, tovra::testing::LoopbackClient::Connect(port, 500, &error));
}

TEST_F(ServerStartTest, WrongStatusCallsAreRefused) {
    Server fresh;
    EXPECT_EQ(-1, fresh.Join());
    EXPECT_EQ(-1, fresh.Stop(0));
    EXPECT_EQ(Server::UNINITIALIZED, fresh.status());
    EXPECT_EQ(-1, server.Stop(0));  // READY
    EXPECT_STREQ("UNKNOWN_STATUS", Server::status_str(static_cast<Server::Status>(9)));
}

TEST_F(ServerStartTest, EnabledProtocols) {
    options.enabled_protocols = "toy_absent r4tp";
    LogCapture log;
    EXPECT_EQ(-1, server.Start("127.0.0.1:0", &options));
    EXPECT_TRUE(log.Contains("ServerOptions.enabled_protocols has unknown protocols=`toy_absent '"));
    EXPECT_EQ(Server::READY, server.status());

    Server other;
    TestService plain("PlainService");
    ASSERT_EQ(0, other.AddService(&plain, SERVER_DOESNT_OWN_SERVICE));
    options.enabled_protocols = "r4tp";
    ASSERT_EQ(0, other.Start("127.0.0.1:0", &options));
}

TEST_F(ServerStartTest, NumThreadsIsRaisedToFour) {
    options.num_threads = 1;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    EXPECT_EQ(4, server.options().num_threads);
    EXPECT_GE(zthread_getconcurrency(), 4);
}

TEST_F(ServerStartTest, BuiltinServicesMustStayConsistentAcrossStarts) {
    // The pages are added at the first start only: a restart keeps the same set.
    options.has_builtin_services = true;
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    server.Stop(0);
    server.Join();
    ServerStatistics stat;
    server.GetStat(&stat);
    EXPECT_EQ(1, stat.user_service_count);
    const int builtin_count = stat.builtin_service_count;
    EXPECT_GT(builtin_count, 0);
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    server.Stop(0);
    server.Join();
    server.GetStat(&stat);
    EXPECT_EQ(1, stat.user_service_count);
    EXPECT_EQ(builtin_count, stat.builtin_service_count);
}

// The objects a server owns must really be destroyed with it: their destructors release what
// the user gave them (a deletion through an incomplete type would skip them silently).
class CountedAuthenticator : public Authenticator {
public:
    explicit CountedAuthenticator(int* destroyed) : _destroyed(destroyed) {}
    ~CountedAuthenticator() override { ++*_destroyed; }
    int GenerateCredential(std::string*) const override { return 0; }
    int VerifyCredential(const std::string&, const base::EndPoint&, AuthContext*) const override {
        return 0;
    }

private:
    int* _destroyed;
};

class CountedZheadService : public ZheadService {
public:
    explicit CountedZheadService(int* destroyed) : _destroyed(destroyed) {}
    ~CountedZheadService() override { ++*_destroyed; }
    void ProcessZheadRequest(const Server&, Controller*, const ZheadMessage&, ZheadMessage*,
                             ZheadClosure*) override {}

private:
    int* _destroyed;
};

class CountedUlpService : public UlpService {
public:
    explicit CountedUlpService(int* destroyed)
        : UlpService(UlpServiceOptions(false, 16)), _destroyed(destroyed) {}
    ~CountedUlpService() override { ++*_destroyed; }
    void ProcessUlpRequest(const Server&, Controller*, const UlpMessage&, UlpMessage*,
                           UlpClosure*) override {}

private:
    int* _destroyed;
};

TEST(ServerOwnershipTest, OwnedHandlersAndAuthenticatorDieWithTheServer) {
    r4test::RegisterR4tpOnce();
    int destroyed = 0;
    {
        Server owner;
        ServerOptions owned;
        owned.has_builtin_services = false;
        owned.auth = new CountedAuthenticator(&destroyed);
        owned.server_owns_auth = true;
        owned.zhead_service = new CountedZheadService(&destroyed);
        owned.ulp_service = new CountedUlpService(&destroyed);
        EXPECT_NE(nullptr, owned.zhead_service->status());
        EXPECT_EQ(nullptr, owned.ulp_service->status());
        EXPECT_EQ(16u, owned.ulp_service->additional_space());
        ASSERT_EQ(0, owner.Start("127.0.0.1:0", &owned));
        owner.Stop(0);
        owner.Join();
        EXPECT_EQ(0, destroyed);
    }
    EXPECT_EQ(3, destroyed);
}

class PidFileTest : public ServerStartTest {
protected:
    void SetUp() override {
        ServerStartTest::SetUp();
        char pattern[] = "/tmp/r4_pid_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(command.c_str()));
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    std::string dir;
};

TEST_F(PidFileTest, CreatesDirectoriesAndOverwritesALongerNumber) {
    const std::string path = dir + "/a/b/server.pid";
    {
        Server first;
        TestService plain("PlainService");
        ASSERT_EQ(0, first.AddService(&plain, SERVER_DOESNT_OWN_SERVICE));
        options.pid_file = path;
        ASSERT_EQ(0, first.Start("127.0.0.1:0", &options));
        EXPECT_EQ(std::to_string(getpid()), Read(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 0777);
    }
    // The destructor removed it.
    EXPECT_NE(0, access(path.c_str(), F_OK));
    {
        std::ofstream out(path);
        out << "12345678901234567890";
    }
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    EXPECT_EQ(std::to_string(getpid()), Read(path));
}

TEST_F(PidFileTest, FollowsNoSymbolicLink) {
    const std::string target_dir = dir + "/target";
    ASSERT_EQ(0, mkdir(target_dir.c_str(), 0700));
    ASSERT_EQ(0, symlink(target_dir.c_str(), (dir + "/link").c_str()));
    ASSERT_EQ(0, symlink((target_dir + "/victim").c_str(), (dir + "/file.pid").c_str()));
    {
        Server first;
        TestService plain("PlainService");
        ASSERT_EQ(0, first.AddService(&plain, SERVER_DOESNT_OWN_SERVICE));
        options.pid_file = dir + "/link/server.pid";
        // A pid-file problem never fails the start.
        ASSERT_EQ(0, first.Start("127.0.0.1:0", &options));
        EXPECT_TRUE(first.options().pid_file.empty());
    }
    options.pid_file = dir + "/file.pid";
    ASSERT_EQ(0, server.Start("127.0.0.1:0", &options));
    EXPECT_TRUE(server.options().pid_file.empty());
    EXPECT_NE(0, access((target_dir + "/server.pid").c_str(), F_OK));
    EXPECT_NE(0, access((target_dir + "/victim").c_str(), F_OK));
}

TEST(DummyServerTest, SecondStartNamesTheFirstPort) {
#ifdef TOVRA_SANITIZER_ADDRESS
    GTEST_SKIP() << "the dummy server runs until the process ends, and the leak checker does not "
                    "scan the stack of its metrics zthread";
#endif
    r4test::RegisterR4tpOnce();
    EXPECT_EQ(-1, StartDummyServerAt(70000));
    ASSERT_EQ(0, StartDummyServerAt(0));
    EXPECT_TRUE(IsDummyServerRunning());
    LogCapture log;
    EXPECT_EQ(-1, StartDummyServerAt(0));
    EXPECT_TRUE(log.Contains("Already have dummy_server at port="));
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
