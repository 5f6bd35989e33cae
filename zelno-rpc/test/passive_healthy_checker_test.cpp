// The passive health checker: which failures count, growing ejection times, probes and restores,
// the ejected share and the healthy panic, over sockets that never connect; and end to end, a
// loopback server answering 503 on demand is ejected, probed after a short ejection and restored.

#include <errno.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/excluded_servers.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/policy/passive_healthy_checker.h"
#include "zelno-rpc/test/echo_server_fixture.h"
#include "zelno-rpc/test/load_balancer_test_support.h"

namespace zelno {
namespace rpc {
namespace {

using lbtest::Sockets;
using policy::PassiveHealthyChecker;

mesh::PassiveHealthyCheckConfig Config(uint32_t base_ms, double max_percent, double panic) {
    mesh::PassiveHealthyCheckConfig config;
    config.set_base_ejection_time_ms(base_ms);
    config.set_max_ejection_percent(max_percent);
    config.set_healthy_panic_threshold(panic);
    return config;
}

// Waits (bounded) until `condition` holds.
template <typename Condition>
bool WaitFor(Condition condition, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class PassiveHealthyCheckerTest : public ::testing::Test {
protected:
    void SetUp() override { GlobalInitializeOrDie(); }

    // A checker following `count` new servers.
    std::unique_ptr<PassiveHealthyChecker> Make(const mesh::PassiveHealthyCheckConfig* config,
                                                int count) {
        std::unique_ptr<PassiveHealthyChecker> checker(new PassiveHealthyChecker(nullptr, config));
        std::vector<ServerId> added;
        for (int i = 0; i < count; ++i) {
            ids.push_back(sockets.Make(7300 + i));
            added.push_back(ServerId(ids.back()));
        }
        checker->UpdateServersInBatch({}, added);
        return checker;
    }
    // One finished call to `id` failing with `code` (0: success), with an HTTP status when given.
    void Finish(PassiveHealthyChecker* checker, SocketId id, int code, int http_status = 0) {
        Controller cntl;
        if (code != 0) {
            cntl.SetFailed(code, "failed");
        }
        if (http_status != 0) {
            cntl.http_response().set_status_code(http_status);
        }
        const LoadBalancer::CallInfo info = {0, id, code, &cntl};
        checker->Feedback(info);
    }
    // Two gateway failures: enough to eject under the default count.
    void Eject(PassiveHealthyChecker* checker, SocketId id) {
        Finish(checker, id, ERPCTIMEDOUT);
        Finish(checker, id, ERPCTIMEDOUT);
    }

    Sockets sockets;
    std::vector<SocketId> ids;
};

TEST_F(PassiveHealthyCheckerTest, GatewayFailuresCountOthersDoNot) {
    struct Case {
        int code;
        int http_status;
        bool ejects;
    };
    const Case cases[] = {
        {ECONNREFUSED, 0, true}, {EHOSTUNREACH, 0, true}, {ENETUNREACH, 0, true},
        {EINVAL, 0, true},       {ETIMEDOUT, 0, true},    {ERPCTIMEDOUT, 0, true},
        {EHTTP, 503, true},      {EHTTP, 404, false},     {EREQUEST, 0, false},
        {5001, 0, false},
    };
    for (const Case& c : cases) {
        mesh::PassiveHealthyCheckConfig config;
        auto checker = Make(&config, 10);
        const SocketId id = ids.back();
        Finish(checker.get(), id, c.code, c.http_status);
        // A success in between does not reset the count of a server that is not ejected.
        Finish(checker.get(), id, 0);
        Finish(checker.get(), id, c.code, c.http_status);
        EXPECT_EQ(c.ejects, checker->IsBroken(id)) << c.code << " " << c.http_status;
    }
}

TEST_F(PassiveHealthyCheckerTest, DefaultFirstEjectionLastsThirtySeconds) {
    auto checker = Make(nullptr, 10);
    Eject(checker.get(), ids[0]);
    ASSERT_TRUE(checker->IsBroken(ids[0]));
    EXPECT_EQ(30000, checker->EjectionTimeMs(ids[0]));
    EXPECT_EQ(HealthyChecker::NONE, checker->CheckIfTriggerProbe());
}

TEST_F(PassiveHealthyCheckerTest, EjectionsGrowUntilASuccessRestores) {
    // 30, 60, 90 as the default's 30, 60, 90 seconds, scaled down to milliseconds.
    const mesh::PassiveHealthyCheckConfig config = Config(30, 0.1, 0.5);
    auto checker = Make(&config, 10);
    const SocketId id = ids[3];
    Eject(checker.get(), id);
    for (const int64_t expected : {30, 60, 90}) {
        ASSERT_TRUE(checker->IsBroken(id));
        EXPECT_EQ(expected, checker->EjectionTimeMs(id));
        ASSERT_TRUE(WaitFor([&] { return checker->CheckIfTriggerProbe() == HealthyChecker::SELF; }));
        SocketUniquePtr ptr;
        LoadBalancer::SelectIn in;
        LoadBalancer::SelectOut out(&ptr);
        ASSERT_EQ(0, checker->SelectServer(in, &out));
        EXPECT_EQ(id, ptr->id());
        EXPECT_EQ(EHOSTDOWN, checker->SelectServer(in, &out));
        // The probe fails at the gateway: a longer ejection.
        Finish(checker.get(), id, ECONNREFUSED);
    }
    Finish(checker.get(), id, 0);
    EXPECT_FALSE(checker->IsBroken(id));
    EXPECT_EQ(0, checker->broken_servers_size());
    EXPECT_EQ(0, checker->EjectionTimeMs(id));
}

TEST_F(PassiveHealthyCheckerTest, EjectedShareIsLimited) {
    struct Case {
        int servers;
        int ejected;
    };
    for (const Case c : {Case{10, 1}, Case{9, 0}, Case{20, 2}}) {
        ids.clear();
        auto checker = Make(nullptr, c.servers);
        for (const SocketId id : ids) {
            Eject(checker.get(), id);
        }
        EXPECT_EQ(c.ejected, checker->broken_servers_size()) << c.servers;
    }
}

TEST_F(PassiveHealthyCheckerTest, HealthyPanicLiftsTheExclusion) {
    const mesh::PassiveHealthyCheckConfig config = Config(60000, 0.5, 0.5);
    auto checker = Make(&config, 10);
    ExcludedServers* excluded = ExcludedServers::Create(2);
    LoadBalancer::SelectIn in;
    in.excluded = excluded;
    for (int i = 0; i < 4; ++i) {
        Eject(checker.get(), ids[i]);
    }
    checker->OnRpcBegin(in);
    EXPECT_TRUE(excluded->IsExcluded(ids[0]));
    EXPECT_FALSE(excluded->IsExcluded(ids[9]));
    Eject(checker.get(), ids[4]);
    EXPECT_EQ(5, checker->broken_servers_size());
    checker->OnRpcBegin(in);
    EXPECT_FALSE(excluded->IsExcluded(ids[0]));
    ExcludedServers::Destroy(excluded);
}

TEST_F(PassiveHealthyCheckerTest, ListChangesCountSocketsNotTags) {
    auto checker = Make(nullptr, 10);
    // The same socket under a second tag is one server, as the policies count it.
    checker->UpdateServersInBatch({}, {ServerId(ids[0], "again")});
    EXPECT_EQ(10, checker->servers_size());
    checker->UpdateServersInBatch({ServerId(ids[0], "again")}, {});
    EXPECT_EQ(10, checker->servers_size());
    Eject(checker.get(), ids[0]);
    ASSERT_EQ(1, checker->broken_servers_size());
    // Removing the ejected server frees its slot of the share.
    checker->UpdateServersInBatch({ServerId(ids[0])}, {});
    EXPECT_EQ(9, checker->servers_size());
    EXPECT_EQ(0, checker->broken_servers_size());
    EXPECT_FALSE(checker->IsBroken(ids[0]));
}

TEST(PassiveHealthyCheckerLoopbackTest, ServerAnswering503IsEjectedProbedAndRestored) {
    GlobalInitializeOrDie();
    echotest::EchoServer good("good");
    echotest::EchoServer flaky("flaky");
    ASSERT_TRUE(good.Start());
    ASSERT_TRUE(flaky.Start());
    flaky.service.fail_code = ELIMIT;  // answered as HTTP 503
    ChannelOptions options;
    options.protocol = "http";
    options.timeout_ms = 2000;
    options.max_retry = 0;
    options.healthy_check_config = std::make_shared<mesh::HealthyCheckConfig>();
    *options.healthy_check_config->mutable_passive_healthy_check_config() = Config(300, 0.5, 0.3);
    Channel channel;
    const std::string url = "list://" + good.address() + "," + flaky.address();
    ASSERT_EQ(0, channel.Init(url.c_str(), "rr", &options));
    auto call = [&channel]() {
        Controller cntl;
        return echotest::CallEcho(&channel, &cntl);
    };
    int failures = 0;
    for (int i = 0; i < 20 && failures < 2; ++i) {
        failures += call() == "E" + std::to_string(EHTTP) ? 1 : 0;
    }
    ASSERT_EQ(2, failures);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ("good", call());
    }
    flaky.service.fail_code = 0;
    // After the ejection time one call probes the flaky server, which now answers.
    EXPECT_TRUE(WaitFor([&] { return call() == "flaky"; }, 10000));
    int flaky_answers = 0;
    for (int i = 0; i < 20; ++i) {
        flaky_answers += call() == "flaky" ? 1 : 0;
    }
    EXPECT_GE(flaky_answers, 8);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
