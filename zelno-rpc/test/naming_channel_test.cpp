// Channels on naming URLs end to end: several loopback echo servers of our own behind "list://"
// and "file://" URLs, spread by each policy, with servers stopped, revived and churned while calls
// run; retries and backup requests sent to other servers; the shared load balancers of a cache;
// and the channel's call metrics.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "proto/zelno/rpc/testing/echo.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/shared_object_cache.h"
#include "zelno-rpc/test/echo_server_fixture.h"
#include "zelno-rpc/test/server_test_support.h"
#include "zvar/variable.h"

namespace zelno {
namespace rpc {

DECLARE_int32(health_check_interval);
namespace {

using testing::EchoRequest;
using testing::EchoResponse;
using echotest::EchoServer;

// A server-list file for "file://" channels, replaced whole on every write (written aside and
// renamed over, as an editor does) and removed at the end.
class ServerListFile {
public:
    ServerListFile() {
        char path[] = "/tmp/naming_channel_test_XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        _path = path;
    }
    ~ServerListFile() { unlink(_path.c_str()); }

    void Write(const std::vector<std::string>& addresses) {
        const std::string aside = _path + ".new";
        FILE* file = fopen(aside.c_str(), "w");
        ASSERT_NE(nullptr, file);
        for (const std::string& address : addresses) {
            fprintf(file, "%s\n", address.c_str());
        }
        fclose(file);
        ASSERT_EQ(0, rename(aside.c_str(), _path.c_str()));
    }
    const std::string& path() const { return _path; }
    std::string url() const { return "file://" + _path; }

private:
    std::string _path;
};

class NamingChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GlobalInitializeOrDie();
        // Stopped servers come back within a test's patience.
        FLAGS_health_check_interval = 1;
    }

    void StartServers(int count) {
        for (int i = 0; i < count; ++i) {
            servers.emplace_back(new EchoServer(std::string(1, static_cast<char>('A' + i))));
            ASSERT_TRUE(servers.back()->Start());
        }
    }
    std::string ListUrl() const {
        std::string url = "list://";
        for (size_t i = 0; i < servers.size(); ++i) {
            url += (i == 0 ? "" : ",") + servers[i]->address();
        }
        return url;
    }
    // One synchronous echo; the name of the server that answered, or "E<code>".
    std::string Call(Channel* channel, uint64_t code = 0, bool has_code = false,
                     Controller* cntl_out = nullptr) {
        Controller local;
        Controller* cntl = cntl_out != nullptr ? cntl_out : &local;
        if (has_code) {
            cntl->set_request_code(code);
        }
        return echotest::CallEcho(channel, cntl);
    }
    // Calls until `name` answers, for at most `seconds`.
    bool WaitUntilServed(Channel* channel, const std::string& name, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Call(channel) == name) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::vector<std::unique_ptr<EchoServer>> servers;
};

TEST_F(NamingChannelTest, RoundRobinSpreadsEvenlyOverThreeServers) {
    StartServers(3);
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 2000;
    ASSERT_EQ(0, channel.Init(ListUrl().c_str(), "rr", &options));
    EXPECT_EQ(3, channel.Weight());
    EXPECT_EQ(0, channel.CheckHealth());
    std::map<std::string, int> counts;
    for (int i = 0; i < 300; ++i) {
        ++counts[Call(&channel)];
    }
    EXPECT_EQ(100, counts["A"]);
    EXPECT_EQ(100, counts["B"]);
    EXPECT_EQ(100, counts["C"]);
}

TEST_F(NamingChannelTest, EveryPolicyServesAllServers) {
    StartServers(3);
    for (const char* lb : {"random", "wr", "wrr", "c_md5"}) {
        Channel channel;
        ChannelOptions options;
        // Only who answers matters here: leave a loaded machine room for a slow first connect.
        options.timeout_ms = 10000;
        // The weighted policies read weights from tags: give every server one.
        std::string url = "list://";
        for (size_t i = 0; i < servers.size(); ++i) {
            url += (i == 0 ? "" : ",") + servers[i]->address() + " weight:" +
                   std::to_string(i + 1);
        }
        ASSERT_EQ(0, channel.Init(url.c_str(), lb, &options)) << lb;
        std::set<std::string> seen;
        for (int i = 0; i < 200 && seen.size() < 3; ++i) {
            const std::string who = Call(&channel, static_cast<uint64_t>(i) * 21474836u, true);
            ASSERT_NE('E', who[0]) << lb << " " << who;
            seen.insert(who);
        }
        EXPECT_EQ(3u, seen.size()) << lb;
    }
}

TEST_F(NamingChannelTest, ConsistentHashingKeepsCodesAndMovesOnlyTheStoppedServers) {
    StartServers(3);
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 2000;
    ASSERT_EQ(0, channel.Init(ListUrl().c_str(), "c_murmurhash", &options));
    std::map<uint64_t, std::string> owner;
    for (uint64_t code = 0; code < 60; ++code) {
        const uint64_t request_code = code * 71582788u;
        owner[request_code] = Call(&channel, request_code, true);
        EXPECT_EQ(owner[request_code], Call(&channel, request_code, true));
    }
    servers[1]->Stop();
    int moved = 0;
    for (const auto& entry : owner) {
        const std::string now = Call(&channel, entry.first, true);
        ASSERT_NE('E', now[0]) << now;
        if (entry.second == "B") {
            EXPECT_NE("B", now);
            ++moved;
        } else {
            EXPECT_EQ(entry.second, now) << entry.first;
        }
    }
    EXPECT_GT(moved, 0);
}

TEST_F(NamingChannelTest, StoppedServerIsSkippedAndRevived) {
    StartServers(3);
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 2000;
    ASSERT_EQ(0, channel.Init(ListUrl().c_str(), "rr", &options));
    const int port = servers[1]->port();
    servers[1]->Stop();
    for (int i = 0; i < 60; ++i) {
        const std::string who = Call(&channel);
        EXPECT_TRUE(who == "A" || who == "C") << who;
    }
    ASSERT_TRUE(servers[1]->Start(port));
    EXPECT_TRUE(WaitUntilServed(&channel, "B", 10));
}

TEST_F(NamingChannelTest, RetriesAvoidTheServerThatFailed) {
    StartServers(3);
    servers[0]->service.fail_code = ELIMIT;
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 2000;
    options.max_retry = 3;
    ASSERT_EQ(0, channel.Init(ListUrl().c_str(), "c_murmurhash", &options));
    int retried = 0;
    for (uint64_t code = 0; code < 40; ++code) {
        Controller cntl;
        // Without the excluded servers, the same code would lead every retry back to A.
        const std::string who = Call(&channel, code * 107374182u, true, &cntl);
        EXPECT_TRUE(who == "B" || who == "C") << who << " " << cntl.ErrorText();
        EXPECT_LE(cntl.retried_count(), 1);
        retried += cntl.retried_count();
    }
    EXPECT_GT(retried, 0);
}

TEST_F(NamingChannelTest, BackupRequestGoesToAnotherServerAndAnswersFirst) {
    StartServers(2);
    servers[0]->service.delay_ms = 400;
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 3000;
    options.backup_request_ms = 30;
    options.max_retry = 1;
    ASSERT_EQ(0, channel.Init(ListUrl().c_str(), "rr", &options));
    int backed_up = 0;
    for (int i = 0; i < 6; ++i) {
        Controller cntl;
        // A answers only after 400 ms: B answering means the backup went there and won.
        EXPECT_EQ("B", Call(&channel, 0, false, &cntl));
        backed_up += cntl.has_backup_request() ? 1 : 0;
    }
    EXPECT_GT(backed_up, 0);
}

TEST_F(NamingChannelTest, CallsSurviveServerChurnInTheFile) {
    StartServers(3);
    ServerListFile list;
    auto write_list = [&](const std::vector<int>& which) {
        std::vector<std::string> addresses;
        for (int i : which) {
            addresses.push_back(servers[i]->address());
        }
        list.Write(addresses);
    };
    write_list({0, 1, 2});
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 2000;
    ASSERT_EQ(0, channel.Init(list.url().c_str(), "rr", &options));
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 200 : 12;
    std::atomic<bool> stop(false);
    std::atomic<int> failures(0);
    std::atomic<int> calls(0);
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                if (Call(&channel)[0] == 'E') {
                    failures.fetch_add(1);
                }
                calls.fetch_add(1);
            }
        });
    }
    const std::vector<std::vector<int>> lists = {{0, 1}, {2}, {1, 2}, {0, 1, 2}, {0}};
    for (int r = 0; r < rounds; ++r) {
        write_list(lists[r % lists.size()]);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    stop = true;
    for (std::thread& t : callers) {
        t.join();
    }
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(0, failures.load());
}

TEST_F(NamingChannelTest, FileEditReachesTheChannelQuickly) {
    StartServers(2);
    ServerListFile list;
    list.Write({servers[0]->address()});
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 2000;
    ASSERT_EQ(0, channel.Init(list.url().c_str(), "rr", &options));
    EXPECT_EQ(1, channel.Weight());
    // Edited in place, as sed -i does: a new file renamed over the old one.
    const std::string command = "sed -i 's/" + servers[0]->address() + "/" +
                                servers[1]->address() + "/' " + list.path();
    ASSERT_EQ(0, system(command.c_str()));
    const auto begin = std::chrono::steady_clock::now();
    while (Call(&channel) != "B" &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The file is polled every 100 ms; the bound only keeps a broken watch from hanging.
    EXPECT_EQ("B", Call(&channel));
}

TEST_F(NamingChannelTest, CachedChannelsShareOneLoadBalancer) {
    StartServers(2);
    SharedObjectCache cache;
    ChannelOptions options;
    options.shared_object_cache = &cache;
    Channel first;
    Channel second;
    ASSERT_EQ(0, first.Init(ListUrl().c_str(), "rr", &options));
    ASSERT_EQ(0, second.Init(ListUrl().c_str(), "rr", &options));
    EXPECT_EQ(1, cache.CountValid());
    std::ostringstream a;
    std::ostringstream b;
    first.Describe(a, DescribeOptions());
    second.Describe(b, DescribeOptions());
    EXPECT_EQ(a.str().substr(0, a.str().find(" options=")),
              b.str().substr(0, b.str().find(" options=")));
    EXPECT_NE(std::string::npos, a.str().find("lb_ptr="));
    EXPECT_EQ(2, second.Weight());
}

TEST_F(NamingChannelTest, HostNameUrlResolvesThroughTheSystemResolver) {
    StartServers(1);
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 2000;
    const std::string url = "http://localhost:" + std::to_string(servers[0]->port());
    ASSERT_EQ(0, channel.Init(url.c_str(), "rr", &options));
    EXPECT_EQ("A", Call(&channel));
}

TEST_F(NamingChannelTest, RefusesUnknownPolicyAndScheme) {
    StartServers(1);
    Channel unknown_policy;
    EXPECT_EQ(-1, unknown_policy.Init(ListUrl().c_str(), "no_such_policy", nullptr));
    Channel unknown_scheme;
    EXPECT_EQ(-1, unknown_scheme.Init("nosuch://x", "rr", nullptr));
}

TEST_F(NamingChannelTest, GoldIndicatorRecordsEveryCallAtRateHundred) {
    StartServers(1);
    ServerListFile list;
    list.Write({servers[0]->address()});
    setenv("CHANNEL_GOLD_INDICATOR_SAMPLE_RATE", "100", 1);
    {
        Channel channel;
        ChannelOptions options;
        options.timeout_ms = 2000;
        options.channel_id = "goldtest";
        ASSERT_EQ(0, channel.Init(list.url().c_str(), "rr", &options));
        unsetenv("CHANNEL_GOLD_INDICATOR_SAMPLE_RATE");
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ("A", Call(&channel));
        }
        servers[0]->service.fail_code = EINTERNAL;
        EXPECT_EQ("E" + std::to_string(EINTERNAL), Call(&channel));
        EXPECT_EQ("6", zvar::Variable::describe_exposed("dazarododurod_goldtest_0_count"));
        EXPECT_EQ("1", zvar::Variable::describe_exposed("dazarododurod_goldtest_0_error"));
        EXPECT_EQ("100", zvar::Variable::describe_exposed("channel_gold_indicator_sample_rate"));
        EXPECT_EQ("", zvar::Variable::describe_exposed("dazarododurod_goldtest_0_max_latency"));
    }
    EXPECT_EQ("", zvar::Variable::describe_exposed("dazarododurod_goldtest_0_count"));
}

TEST_F(NamingChannelTest, GoldIndicatorRefusesRatesAboveHundred) {
    StartServers(1);
    ServerListFile list;
    list.Write({servers[0]->address()});
    for (const char* rate : {"150", "-1"}) {
        setenv("CHANNEL_GOLD_INDICATOR_SAMPLE_RATE", rate, 1);
        r4test::LogCapture log;
        Channel channel;
        ChannelOptions options;
        options.channel_id = "badrate";
        ASSERT_EQ(0, channel.Init(list.url().c_str(), "rr", &options));
        unsetenv("CHANNEL_GOLD_INDICATOR_SAMPLE_RATE");
        EXPECT_TRUE(log.Contains("channel=badrate gold indicator sample_rate=")) << rate;
        EXPECT_EQ("A", Call(&channel));
        EXPECT_EQ("", zvar::Variable::describe_exposed("dazarododurod_badrate_0_count"));
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
