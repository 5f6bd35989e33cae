// The feedback-driven policies: "la" (weights learned from latency and throughput, kept in a
// weight tree whose sums survive two-pass removals) and "fc" (a failure window per server and a
// piecewise curve of accept probabilities), over sockets that never connect and, end to end, over
// loopback echo servers.

#include <errno.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/policy/failure_curve_load_balancer.h"
#include "zelno-rpc/policy/locality_aware_load_balancer.h"
#include "zelno-rpc/policy/locality_aware_plus_load_balancer.h"
#include "zelno-rpc/test/echo_server_fixture.h"
#include "zelno-rpc/test/load_balancer_test_support.h"
#include "zelno-rpc/test/server_test_support.h"

DECLARE_int64(min_weight);

namespace zelno {
namespace rpc {
namespace {

using lbtest::Sockets;
using policy::FailureCurveLoadBalancer;
using policy::LocalityAwareLoadBalancer;
using policy::LocalityAwarePlusLoadBalancer;

const int64_t kUnit = LocalityAwareLoadBalancer::kWeightUnit;

// One selection; the chosen socket id, or INVALID_SOCKET_ID with *rc set.
SocketId Select(LoadBalancer* lb, ExcludedServers* excluded = nullptr, bool changable = true,
                bool* need_feedback = nullptr, int* rc = nullptr,
                Controller* controller = nullptr) {
    SocketUniquePtr ptr;
    LoadBalancer::SelectIn in;
    in.begin_time_us = base::gettimeofday_us();
    in.changable_weights = changable;
    in.excluded = excluded;
    in.controller = controller;
    LoadBalancer::SelectOut out(&ptr);
    const int result = lb->SelectServer(in, &out);
    if (rc != nullptr) {
        *rc = result;
    }
    if (need_feedback != nullptr) {
        *need_feedback = out.need_feedback;
    }
    return result == 0 ? ptr->id() : INVALID_SOCKET_ID;
}

// A finished call to `id` that began `latency_us` ago.
void Feed(LoadBalancer* lb, SocketId id, int64_t latency_us, int error_code,
          const Controller* cntl) {
    LoadBalancer::CallInfo info;
    info.begin_time_us = base::gettimeofday_us() - latency_us;
    info.server_id = id;
    info.error_code = error_code;
    info.controller = cntl;
    lb->Feedback(info);
}

std::string Describe(LoadBalancer* lb, bool verbose, int level) {
    std::ostringstream os;
    DescribeOptions options;
    options.verbose = verbose;
    options.verbose_level = level;
    lb->Describe(os, options);
    return os.str();
}

// ------------------------------------------------------------------------------------- "la"

class LocalityAwareTest : public ::testing::Test {
protected:
    void SetUp() override { GlobalInitializeOrDie(); }

    SocketId Add(int port, const std::string& tag = "") {
        const SocketId id = sockets.Make(port);
        EXPECT_TRUE(lb.AddServer(ServerId(id, tag)));
        return id;
    }
    int64_t SumOfWeights(const std::vector<SocketId>& ids) {
        int64_t sum = 0;
        for (const SocketId id : ids) {
            sum += lb.WeightOf(id);
        }
        return sum;
    }

    Sockets sockets;
    LocalityAwareLoadBalancer lb;
};

TEST_F(LocalityAwareTest, FirstServerTakesTheUnitAndLaterOnesTheAverage) {
    const SocketId a = Add(7101);
    EXPECT_EQ(1008680231, lb.WeightOf(a));
    EXPECT_EQ(1008680231, lb.total());
    const SocketId b = Add(7102);
    EXPECT_EQ(kUnit, lb.WeightOf(b));
    // A learned weight on one server moves the average that the next one starts from.
    Controller cntl;
    bool need_feedback = false;
    ASSERT_NE(INVALID_SOCKET_ID, Select(&lb, nullptr, true, &need_feedback));
    ASSERT_TRUE(need_feedback);
    Feed(&lb, a, 2000, 0, &cntl);
    Feed(&lb, b, 2000, 0, &cntl);
    const int64_t before = lb.total();
    const SocketId c = Add(7103);
    EXPECT_EQ(before / 2, lb.WeightOf(c));
    EXPECT_EQ(SumOfWeights({a, b, c}), lb.total());
}

TEST_F(LocalityAwareTest, RemovalsKeepTheTotalEqualToTheSumOfWeights) {
    std::vector<SocketId> ids;
    for (int i = 0; i < 7; ++i) {
        ids.push_back(Add(7110 + i));
    }
    Controller cntl;
    // Different latencies give different weights, so a wrong move shows in the sums.
    for (size_t i = 0; i < ids.size(); ++i) {
        Select(&lb);
        Feed(&lb, ids[i], 500 * static_cast<int64_t>(i + 1), 0, &cntl);
    }
    // The last position, then a middle one (the last server moves into the hole), then the root.
    for (const size_t index : {size_t(6), size_t(2), size_t(0)}) {
        EXPECT_TRUE(lb.RemoveServer(ServerId(ids[index])));
        ids.erase(ids.begin() + static_cast<long>(index));
        EXPECT_EQ(SumOfWeights(ids), lb.total());
        for (int i = 0; i < 50; ++i) {
            ASSERT_NE(INVALID_SOCKET_ID, Select(&lb, nullptr, false));
        }
    }
    EXPECT_FALSE(lb.RemoveServer(ServerId(sockets.Make(7119))));
}

TEST_F(LocalityAwareTest, SocketHeldUnderTwoTagsStaysUntilBothGo) {
    const SocketId a = sockets.Make(7120);
    EXPECT_TRUE(lb.AddServer(ServerId(a, "x")));
    EXPECT_FALSE(lb.AddServer(ServerId(a, "y")));
    EXPECT_FALSE(lb.RemoveServer(ServerId(a, "x")));
    EXPECT_EQ(a, Select(&lb));
    EXPECT_TRUE(lb.RemoveServer(ServerId(a, "y")));
    int rc = 0;
    Select(&lb, nullptr, true, nullptr, &rc);
    EXPECT_EQ(ENODATA, rc);
}

TEST_F(LocalityAwareTest, LastTryTakesAnExcludedServer) {
    const SocketId a = Add(7130);
    ExcludedServers* excluded = ExcludedServers::Create(2);
    excluded->Add(a);
    EXPECT_EQ(a, Select(&lb, excluded));
    const SocketId b = Add(7131);
    excluded->Add(b);
    const SocketId chosen = Select(&lb, excluded);
    EXPECT_TRUE(chosen == a || chosen == b);
    ExcludedServers::Destroy(excluded);
}

TEST_F(LocalityAwareTest, FixedWeightSelectionAsksNoFeedbackAndChangesNothing) {
    const SocketId a = Add(7140);
    Add(7141);
    const int64_t total = lb.total();
    for (int i = 0; i < 20; ++i) {
        bool need_feedback = false;
        EXPECT_NE(INVALID_SOCKET_ID, Select(&lb, nullptr, false, &need_feedback));
        EXPECT_FALSE(need_feedback);
    }
    EXPECT_EQ(total, lb.total());
    EXPECT_EQ(kUnit, lb.WeightOf(a));
}

TEST_F(LocalityAwareTest, DeadConnectionsAreDemotedAndRefused) {
    const SocketId a = Add(7150);
    const SocketId b = Add(7151);
    // A learned, smaller weight on b makes the average smaller than a's weight.
    Controller cntl;
    Select(&lb);
    Feed(&lb, b, 1000, 0, &cntl);
    Socket::SetFailed(a);
    Socket::SetFailed(b);
    int rc = 0;
    Select(&lb, nullptr, false, nullptr, &rc);
    EXPECT_EQ(EHOSTDOWN, rc);
    const int64_t weight_a = lb.WeightOf(a);
    for (int i = 0; i < 20; ++i) {
        Select(&lb, nullptr, true, nullptr, &rc);
        EXPECT_EQ(EHOSTDOWN, rc);
    }
    EXPECT_LT(lb.WeightOf(a), weight_a);
    EXPECT_GE(lb.WeightOf(a), FLAGS_min_weight);
    EXPECT_EQ(SumOfWeights({a, b}), lb.total());
}

TEST_F(LocalityAwareTest, SlowCallsInFlightShrinkTheWeight) {
    const SocketId a = Add(7160);
    Controller cntl;
    for (int i = 0; i < 5; ++i) {
        Select(&lb);
        Feed(&lb, a, 1000, 0, &cntl);
    }
    const int64_t learned = lb.WeightOf(a);
    // A call admitted 30 ms ago, far beyond 1.5 times the 1 ms average, is still out.
    LoadBalancer::SelectIn in;
    in.begin_time_us = base::gettimeofday_us() - 30000;
    SocketUniquePtr ptr;
    LoadBalancer::SelectOut out(&ptr);
    ASSERT_EQ(0, lb.SelectServer(in, &out));
    Select(&lb, nullptr, false);
    // The next admission recalculates with the in-flight age.
    bool need_feedback = false;
    Select(&lb, nullptr, true, &need_feedback);
    EXPECT_LT(lb.WeightOf(a), learned);
}

TEST_F(LocalityAwareTest, DescribeAndMinWeightValidator) {
    Add(7170);
    EXPECT_EQ("la", Describe(&lb, false, 0));
    EXPECT_EQ("{LocalityAware total=" + std::to_string(kUnit) + "}", Describe(&lb, true, 4));
    EXPECT_NE(std::string::npos, Describe(&lb, true, 5).find("weight=" + std::to_string(kUnit)));
    for (const char* refused : {"0", "-1"}) {
        EXPECT_EQ("", GFLAGS_NAMESPACE::SetCommandLineOption("min_weight", refused)) << refused;
    }
    EXPECT_EQ(1000, FLAGS_min_weight);
}

// -------------------------------------------------------------------------------- "la_plus"

mesh::LbConfig LaPlusConfig(const std::vector<std::pair<int, int>>& pairs) {
    mesh::LbConfig config;
    auto* la_plus = config.mutable_la_plus();
    for (const auto& p : pairs) {
        auto* pair = la_plus->add_la_plus_pair();
        pair->set_error_code(p.first);
        pair->set_weight(p.second);
    }
    return config;
}

TEST(LocalityAwarePlusTest, ConfigurationAccumulatesAndFirstPairWins) {
    LocalityAwarePlusLoadBalancer lb;
    EXPECT_EQ("la_plus", Describe(&lb, false, 0));
    EXPECT_EQ("{LaPlus total=0}", Describe(&lb, true, 4));
    mesh::LbConfig config = LaPlusConfig({{100001, 150}, {5001, 300}, {5001, 900}});
    ASSERT_EQ(0, lb.LoadConfig(&config));
    EXPECT_DOUBLE_EQ(1.5, lb.weight_ratio());
    EXPECT_EQ(300, lb.PercentOf(5001));
    mesh::LbConfig later;
    later.mutable_la_plus()->set_weight_ratio(2.0);
    auto* http = later.mutable_la_plus()->add_la_plus_http_pair();
    http->set_error_code(503);
    http->set_weight(400);
    ASSERT_EQ(0, lb.LoadConfig(&later));
    EXPECT_DOUBLE_EQ(2.0, lb.weight_ratio());
    EXPECT_EQ(300, lb.PercentOf(5001));
    EXPECT_EQ(400, lb.PercentOf(503));
    EXPECT_EQ(0, lb.PercentOf(404));
    mesh::LbConfig none;
    EXPECT_EQ(0, lb.LoadConfig(&none));
}

TEST(LocalityAwarePlusTest, SuccessRaisesAWeightOnlyUpToTheBound) {
    GlobalInitializeOrDie();
    Sockets sockets;
    LocalityAwarePlusLoadBalancer lb;
    mesh::LbConfig config;
    config.mutable_la_plus()->set_up_bound_ratio(2);
    ASSERT_EQ(0, lb.LoadConfig(&config));
    std::vector<SocketId> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(sockets.Make(7180 + i));
        ASSERT_TRUE(lb.AddServer(ServerId(ids.back())));
    }
    Controller cntl;
    cntl.set_timeout_ms(500);
    for (const SocketId id : ids) {
        Select(&lb);
        Feed(&lb, id, 1000, 0, &cntl);
    }
    // A far faster answer would raise the weight a hundredfold; the bound keeps it at twice the
    // average.
    const int64_t average = lb.total() / 4;
    Select(&lb);
    Feed(&lb, ids[0], 10, 0, &cntl);
    EXPECT_LE(lb.WeightOf(ids[0]), 2 * average + 2);
    EXPECT_GT(lb.WeightOf(ids[0]), average);
}

TEST(LocalityAwarePlusTest, CancelledCallsLeaveNoSampleAndFailuresChargeTheTimeout) {
    GlobalInitializeOrDie();
    Sockets sockets;
    LocalityAwarePlusLoadBalancer lb;
    const SocketId a = sockets.Make(7190);
    const SocketId b = sockets.Make(7191);
    ASSERT_TRUE(lb.AddServer(ServerId(a)));
    ASSERT_TRUE(lb.AddServer(ServerId(b)));
    Controller cntl;
    cntl.set_timeout_ms(100);
    for (const SocketId id : {a, b}) {
        Select(&lb);
        Feed(&lb, id, 1000, 0, &cntl);
    }
    const int64_t before = lb.WeightOf(a);
    Select(&lb);
    Feed(&lb, a, 1000, ECANCELED, &cntl);
    EXPECT_EQ(before, lb.WeightOf(a));
    // A timed-out call is charged eight timeouts (800 ms on a 1 ms average): the weight drops.
    Select(&lb);
    Feed(&lb, a, 1000, ERPCTIMEDOUT, &cntl);
    EXPECT_LT(lb.WeightOf(a) * 100, before);
    EXPECT_GE(lb.WeightOf(a), FLAGS_min_weight);
}

// ------------------------------------------------------------------------------------- "fc"

mesh::LbConfig CurveConfig(uint32_t window, const std::vector<std::pair<uint32_t, double>>& pts) {
    mesh::LbConfig config;
    config.mutable_fc()->set_history_window_size(window);
    for (const auto& p : pts) {
        auto* point = config.mutable_fc()->add_points();
        point->set_error_times(p.first);
        point->set_select_ratio(p.second);
    }
    return config;
}

TEST(FailureCurveTest, DefaultCurve) {
    FailureCurveLoadBalancer lb;
    const double expected[] = {1,   0.95,   0.9,   0.85,   0.8, 0.75, 0.7, 0.5375, 0.375, 0.2125,
                               0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05};
    for (uint32_t e = 0; e <= 20; ++e) {
        EXPECT_NEAR(expected[e], lb.SelectRatio(e), 1e-9) << e;
    }
    EXPECT_EQ("fc", Describe(&lb, false, 0));
}

TEST(FailureCurveTest, BadCurvesAreRefusedAndLeaveTheOldOne) {
    struct Case {
        mesh::LbConfig config;
        const char* log;
    };
    const Case cases[] = {
        {CurveConfig(0, {}), "HistoryWindowSize cannot be zero: "},
        {CurveConfig(20, {{3, -0.1}}), "SelectRatio cannot be negative: "},
        {CurveConfig(20, {{3, 1.5}}), "SelectRatio cannot be greater than 1: "},
        {CurveConfig(20, {{25, 0.5}}), "ErrorTimes cannot be greater than history window size: "},
        {CurveConfig(20, {{6, 0.7}, {6, 0.3}}), "ErrorTimes duplicated: "},
    };
    for (const Case& c : cases) {
        FailureCurveLoadBalancer lb;
        r4test::LogCapture log;
        EXPECT_EQ(-1, lb.LoadConfig(&c.config)) << c.log;
        EXPECT_TRUE(log.Contains(c.log)) << c.log;
        EXPECT_NEAR(0.05, lb.SelectRatio(10), 1e-9) << c.log;
    }
    // Edges that are valid: a point at the window, ratios of exactly 0 and 1.
    FailureCurveLoadBalancer lb;
    const mesh::LbConfig edges = CurveConfig(20, {{0, 1}, {20, 0}});
    EXPECT_EQ(0, lb.LoadConfig(&edges));
    EXPECT_NEAR(0.5, lb.SelectRatio(10), 1e-9);
    const mesh::LbConfig flat = CurveConfig(10, {});
    EXPECT_EQ(0, lb.LoadConfig(&flat));
    ASSERT_EQ(1u, lb.segments().size());
    EXPECT_NEAR(1.0, lb.SelectRatio(10), 1e-9);
}

TEST(FailureCurveTest, HistoryCountsTheLastWindowOfCalls) {
    GlobalInitializeOrDie();
    Sockets sockets;
    FailureCurveLoadBalancer lb;
    const SocketId a = sockets.Make(7201);
    ASSERT_TRUE(lb.AddServer(ServerId(a)));
    Controller cntl;
    for (int i = 0; i < 20; ++i) {
        Feed(&lb, a, 100, i % 2 == 0 ? EHOSTDOWN : 0, &cntl);
    }
    EXPECT_NE(std::string::npos, Describe(&lb, true, 5).find("error_count=10 window_size=20"));
    // A server refused by the curve is still chosen: after at most eight refusals or in the
    // second pass.
    for (int i = 0; i < 200; ++i) {
        bool need_feedback = false;
        ASSERT_EQ(a, Select(&lb, nullptr, true, &need_feedback, nullptr, &cntl));
        EXPECT_TRUE(need_feedback);
    }
    for (int i = 0; i < 20; ++i) {
        Feed(&lb, a, 100, 0, &cntl);
    }
    EXPECT_NE(std::string::npos, Describe(&lb, true, 5).find("error_count=0 window_size=20"));
}

TEST(FailureCurveTest, SelectionWithoutControllerTakesFirstUsableAndAsksNoFeedback) {
    GlobalInitializeOrDie();
    Sockets sockets;
    FailureCurveLoadBalancer lb;
    const SocketId dead = sockets.Make(7211);
    const SocketId live = sockets.Make(7212);
    std::vector<ServerId> servers = {ServerId(dead), ServerId(live), ServerId(live, "again")};
    EXPECT_EQ(2u, lb.AddServersInBatch(servers));
    Socket::SetFailed(dead);
    for (int i = 0; i < 10; ++i) {
        bool need_feedback = true;
        SocketUniquePtr ptr;
        LoadBalancer::SelectIn in;
        LoadBalancer::SelectOut out(&ptr);
        out.need_feedback = false;
        ASSERT_EQ(0, lb.SelectServer(in, &out));
        need_feedback = out.need_feedback;
        EXPECT_EQ(live, ptr->id());
        EXPECT_FALSE(need_feedback);
    }
    EXPECT_EQ(0u, lb.RemoveServersInBatch({ServerId(live)}));
    EXPECT_EQ(2u, lb.RemoveServersInBatch({ServerId(live, "again"), ServerId(dead)}));
    int rc = 0;
    Select(&lb, nullptr, true, nullptr, &rc);
    EXPECT_EQ(ENODATA, rc);
}

// ------------------------------------------------------------------------- end to end, "la"

TEST(FeedbackLoadBalancerLoopbackTest, SlowServerGetsAClearlySmallerShareUnderLa) {
    GlobalInitializeOrDie();
    echotest::EchoServer fast("fast");
    echotest::EchoServer slow("slow");
    ASSERT_TRUE(fast.Start());
    ASSERT_TRUE(slow.Start());
    slow.service.delay_ms = 20;
    Channel channel;
    ChannelOptions options;
    options.timeout_ms = 2000;
    const std::string url = "list://" + fast.address() + "," + slow.address();
    ASSERT_EQ(0, channel.Init(url.c_str(), "la", &options));
    std::map<std::string, int> counts;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 600 && std::chrono::steady_clock::now() < deadline; ++i) {
        Controller cntl;
        const std::string who = echotest::CallEcho(&channel, &cntl);
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        ++counts[who];
    }
    const int total = counts["fast"] + counts["slow"];
    ASSERT_GT(total, 100);
    EXPECT_LT(counts["slow"] * 4, total) << counts["slow"] << " of " << total;
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
