// The load-balancing policies and their shared holder, over sockets that never connect: lists
// changed through the double buffer, exclusion and availability, the weighted rounds, the
// consistent-hashing ring, and the holder's retry, weight sum and descriptions.

#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zelno-rpc/controller.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/policy/consistent_hashing_load_balancer.h"
#include "zelno-rpc/policy/randomized_load_balancer.h"
#include "zelno-rpc/policy/round_robin_load_balancer.h"
#include "zelno-rpc/policy/server_list.h"
#include "zelno-rpc/policy/weighted_randomized_load_balancer.h"
#include "zelno-rpc/policy/weighted_round_robin_load_balancer.h"
#include "zelno-rpc/shared_load_balancer.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/test/load_balancer_test_support.h"

DECLARE_bool(wlb_policy_degradation);
DECLARE_int32(chash_num_replicas);
DECLARE_bool(round_robin_with_global_balance);

namespace zelno {
namespace rpc {
namespace {

using lbtest::NewPolicy;
using lbtest::Pick;
using lbtest::Sockets;
using policy::ParseWeightFromTag;
using policy::ServerList;
using policy::WeightedRandomizedLoadBalancer;
using policy::WeightedRoundRobinLoadBalancer;

TEST(LoadBalancerRegistryTest, NamesMatchWholeWithoutCase) {
    GlobalInitializeOrDie();
    for (const char* name : {"rr", "RR", "wrr", "random", "wr", "c_murmurhash", "C_MD5"}) {
        EXPECT_NE(nullptr, LoadBalancerExtension()->Find(name)) << name;
    }
    SharedLoadBalancer lb_ok;
    EXPECT_EQ(0, lb_ok.Init("Random"));
    for (const char* name : {"rr:1", " rr", "la_nothing", ""}) {
        SharedLoadBalancer lb;
        EXPECT_EQ(-1, lb.Init(name)) << name;
    }
}

// The four simple policies agree on list changes and on the exclusion rules.
class SimplePolicyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SimplePolicyTest, ListChangesCountWhatChanged) {
    auto lb = NewPolicy(GetParam());
    Sockets sockets;
    const ServerId a(sockets.Make(7001), "weight:1");
    const ServerId b(sockets.Make(7002), "weight:2");
    const ServerId c(sockets.Make(7003), "weight:3");
    EXPECT_EQ(-ENODATA, Pick(lb.get()));
    EXPECT_TRUE(lb->AddServer(a));
    EXPECT_FALSE(lb->AddServer(a));
    EXPECT_EQ(2u, lb->AddServersInBatch({b, c, a}));
    EXPECT_EQ(0, lb->UpdateServersInBatch({}, {}));
    EXPECT_EQ(-1, lb->UpdateServersInBatch({a, b}, {a}));
    EXPECT_FALSE(lb->RemoveServer(b));
    EXPECT_EQ(2u, lb->RemoveServersInBatch({a, c, b}));
    EXPECT_EQ(-ENODATA, Pick(lb.get()));
}

TEST_P(SimplePolicyTest, OneServerIsTakenEvenWhenExcludedButNotWhenFailed) {
    auto lb = NewPolicy(GetParam());
    Sockets sockets;
    const SocketId id = sockets.Make(7011);
    ASSERT_TRUE(lb->AddServer(ServerId(id, "weight:1")));
    std::unique_ptr<ExcludedServers, void (*)(ExcludedServers*)> excluded(
        ExcludedServers::Create(2), ExcludedServers::Destroy);
    excluded->Add(id);
    // "wrr" keeps the exclusion on every attempt.
    const bool keeps_exclusion = std::string(GetParam()) == "wrr";
    EXPECT_EQ(keeps_exclusion ? -EHOSTDOWN : 7011, Pick(lb.get(), excluded.get()));
    Socket::SetFailed(id);
    EXPECT_EQ(-EHOSTDOWN, Pick(lb.get()));
}

TEST_P(SimplePolicyTest, SkipsExcludedAndFailedServers) {
    auto lb = NewPolicy(GetParam());
    Sockets sockets;
    std::vector<SocketId> ids;
    for (int port = 7021; port <= 7024; ++port) {
        ids.push_back(sockets.Make(port));
        ASSERT_TRUE(lb->AddServer(ServerId(ids.back(), "weight:1")));
    }
    std::unique_ptr<ExcludedServers, void (*)(ExcludedServers*)> excluded(
        ExcludedServers::Create(2), ExcludedServers::Destroy);
    excluded->Add(ids[0]);
    Socket::SetFailed(ids[1]);
    // "wr" draws a fresh point per attempt and may miss every good server; the others walk all
    // servers and must find one.
    const bool may_miss = std::string(GetParam()) == "wr";
    int good = 0;
    for (int i = 0; i < 200; ++i) {
        const int port = Pick(lb.get(), excluded.get());
        EXPECT_NE(7022, port);
        if (port == 7023 || port == 7024) {
            ++good;
        } else {
            EXPECT_TRUE(may_miss) << port;
        }
    }
    EXPECT_GT(good, 100);
}

INSTANTIATE_TEST_SUITE_P(Policies, SimplePolicyTest,
                         ::testing::Values("rr", "random", "wrr", "wr"));

TEST(RoundRobinTest, EveryRoundOfOneThreadVisitsEachServerOnce) {
    auto lb = NewPolicy("rr");
    Sockets sockets;
    for (int port = 7031; port <= 7035; ++port) {
        ASSERT_TRUE(lb->AddServer(ServerId(sockets.Make(port))));
    }
    for (int round = 0; round < 4; ++round) {
        std::set<int> seen;
        for (int i = 0; i < 5; ++i) {
            seen.insert(Pick(lb.get()));
        }
        EXPECT_EQ(5u, seen.size());
    }
}

TEST(RoundRobinTest, GlobalBalanceWithoutControllerTakesFirstUsable) {
    auto lb = NewPolicy("rr");
    Sockets sockets;
    const SocketId first = sockets.Make(7041);
    ASSERT_TRUE(lb->AddServer(ServerId(first)));
    ASSERT_TRUE(lb->AddServer(ServerId(sockets.Make(7042))));
    FLAGS_round_robin_with_global_balance = true;
    EXPECT_EQ(7041, Pick(lb.get()));
    Socket::SetFailed(first);
    EXPECT_EQ(7042, Pick(lb.get()));
    FLAGS_round_robin_with_global_balance = false;
}

TEST(ServerListTest, RemovalMovesTheLastServerIntoTheHole) {
    ServerList list;
    const ServerId a(1), b(2), c(3), a_tagged(1, "x");
    EXPECT_EQ(4u, policy::RoundRobinLoadBalancer::BatchAdd(list, {a, b, c, a_tagged}));
    EXPECT_TRUE(ServerList::Remove(list, a));
    ASSERT_EQ(3u, list.server_list.size());
    EXPECT_EQ(a_tagged, list.server_list[0]);
    EXPECT_EQ(b, list.server_list[1]);
    EXPECT_EQ(c, list.server_list[2]);
    EXPECT_EQ(0u, list.server_map[a_tagged]);
    EXPECT_EQ(444u, policy::PrimeOffsets().size());
    EXPECT_EQ(36809u, policy::PrimeOffsets().front());
    EXPECT_EQ(41579u, policy::PrimeOffsets().back());
}

TEST(WeightTest, ParseWeightFromTag) {
    const struct {
        const char* tag;
        uint32_t weight;
    } cases[] = {
        {"weight:10", 10},       {"10", 10},          {"weight : 5 ", 5},
        {"idc:x,weight:3", 3},   {"weight:10,idc:x", 10}, {"weight:10x", 0},
        {"5x", 0},               {"weight:-3", 0},    {"weight:", 0},
        {"", 0},                 {"weight:4294967295", 4294967295u},
        // A weight beyond 32 bits is invalid rather than wrapped to a small one.
        {"weight:4294967297", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.weight, ParseWeightFromTag(c.tag)) << c.tag;
    }
}

TEST(WeightTest, InvalidWeightRefusedUnlessDegraded) {
    for (const char* name : {"wrr", "wr"}) {
        auto lb = NewPolicy(name);
        Sockets sockets;
        EXPECT_FALSE(lb->AddServer(ServerId(sockets.Make(7051), "idc:x")));
        FLAGS_wlb_policy_degradation = true;
        EXPECT_TRUE(lb->AddServer(ServerId(sockets.Make(7052), "idc:x")));
        FLAGS_wlb_policy_degradation = false;
        // Keyed by socket alone: another tag is a duplicate.
        const SocketId id = sockets.Make(7053);
        EXPECT_TRUE(lb->AddServer(ServerId(id, "weight:2")));
        EXPECT_FALSE(lb->AddServer(ServerId(id, "weight:3")));
    }
}

TEST(WeightedRoundRobinTest, StrideTable) {
    EXPECT_EQ(1u, WeightedRoundRobinLoadBalancer::GetStride(1, 3));
    EXPECT_EQ(2u, WeightedRoundRobinLoadBalancer::GetStride(3, 2));
    EXPECT_EQ(3u, WeightedRoundRobinLoadBalancer::GetStride(10, 3));
    EXPECT_EQ(3u, WeightedRoundRobinLoadBalancer::GetStride(4, 2));
}

// The picks of a thread whose round starts at position 0.
std::string Round(const std::vector<uint32_t>& weights, size_t picks) {
    std::vector<WeightedRoundRobinLoadBalancer::Server> list;
    uint64_t weight_sum = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        WeightedRoundRobinLoadBalancer::Server server;
        server.id = i;
        server.weight = weights[i];
        list.push_back(server);
        weight_sum += weights[i];
    }
    WeightedRoundRobinLoadBalancer::TLS tls;
    tls.stride = WeightedRoundRobinLoadBalancer::GetStride(weight_sum, list.size());
    std::string sequence;
    for (size_t i = 0; i < picks; ++i) {
        sequence.push_back(static_cast<char>(
            'A' + WeightedRoundRobinLoadBalancer::GetServerInNextStride(list, {}, tls)));
    }
    return sequence;
}

TEST(WeightedRoundRobinTest, PicksInterleaveByWeight) {
    EXPECT_EQ("BABBAB", Round({1, 2}, 6));
    EXPECT_EQ("ABCAABAABC", Round({5, 3, 2}, 10));
}

TEST(WeightedRoundRobinTest, ThreadRoundGivesEachServerItsWeight) {
    auto lb = NewPolicy("wrr");
    Sockets sockets;
    ASSERT_TRUE(lb->AddServer(ServerId(sockets.Make(7061), "weight:5")));
    ASSERT_TRUE(lb->AddServer(ServerId(sockets.Make(7062), "weight:3")));
    ASSERT_TRUE(lb->AddServer(ServerId(sockets.Make(7063), "weight:2")));
    std::map<int, int> counts;
    for (int i = 0; i < 100; ++i) {
        ++counts[Pick(lb.get())];
    }
    EXPECT_EQ(50, counts[7061]);
    EXPECT_EQ(30, counts[7062]);
    EXPECT_EQ(20, counts[7063]);
}

TEST(WeightedRandomizedTest, PointsFallOnCumulativeWeights) {
    WeightedRandomizedLoadBalancer::Servers servers;
    ASSERT_EQ(3u, WeightedRandomizedLoadBalancer::BatchAdd(
                      servers, {ServerId(1, "weight:1"), ServerId(2, "weight:2"),
                                ServerId(3, "weight:3")}));
    const size_t expected[] = {0, 1, 1, 2, 2, 2};
    for (uint64_t point = 0; point < 6; ++point) {
        EXPECT_EQ(expected[point], WeightedRandomizedLoadBalancer::IndexOfPoint(servers, point));
    }
    ASSERT_TRUE(WeightedRandomizedLoadBalancer::Servers::Remove(servers, ServerId(1)));
    ASSERT_EQ(2u, servers.server_list.size());
    EXPECT_EQ(3u, servers.server_list[0].id);
    EXPECT_EQ(3u, servers.server_list[0].weight_sum);
    EXPECT_EQ(2u, servers.server_list[1].id);
    EXPECT_EQ(5u, servers.server_list[1].weight_sum);
    EXPECT_EQ(5u, servers.weight_sum);
}

class ConsistentHashingTest : public ::testing::Test {
protected:
    ConsistentHashingTest() : lb(policy::MurmurHash32) {}
    policy::ConsistentHashingLoadBalancer lb;
    Sockets sockets;
};

TEST_F(ConsistentHashingTest, CodeSticksAndOnlyRemovedServersCodesMove) {
    std::vector<ServerId> servers;
    for (int port = 7071; port <= 7074; ++port) {
        servers.push_back(ServerId(sockets.Make(port)));
    }
    ASSERT_EQ(4u, lb.AddServersInBatch(servers));
    std::map<uint64_t, int> before;
    for (uint64_t code = 0; code < 4000000000u; code += 40000000u) {
        before[code] = Pick(&lb, nullptr, true, code);
        EXPECT_EQ(before[code], Pick(&lb, nullptr, true, code));
    }
    ASSERT_TRUE(lb.RemoveServer(servers[1]));
    int moved = 0;
    for (const auto& entry : before) {
        const int now = Pick(&lb, nullptr, true, entry.first);
        if (entry.second != 7072) {
            EXPECT_EQ(entry.second, now) << entry.first;
        } else {
            EXPECT_NE(7072, now);
            ++moved;
        }
    }
    EXPECT_GT(moved, 0);
    EXPECT_EQ(-EINVAL, Pick(&lb, nullptr, true, 4294967296ULL));
    EXPECT_GT(Pick(&lb, nullptr, true, 4294967295ULL), 0);
}

TEST_F(ConsistentHashingTest, DuplicatesAddNothingAndLoadsSumToOne) {
    const SocketId id = sockets.Make(7081);
    EXPECT_TRUE(lb.AddServer(ServerId(id)));
    EXPECT_FALSE(lb.AddServer(ServerId(id, "other tag")));
    std::map<base::EndPoint, double> loads;
    lb.GetLoads(&loads);
    ASSERT_EQ(1u, loads.size());
    EXPECT_DOUBLE_EQ(1.0, loads.begin()->second);
    ASSERT_TRUE(lb.AddServer(ServerId(sockets.Make(7082))));
    lb.GetLoads(&loads);
    double sum = 0;
    for (const auto& entry : loads) {
        sum += entry.second;
    }
    EXPECT_NEAR(1.0, sum, 1e-9);
    EXPECT_EQ(-1, lb.UpdateServersInBatch({ServerId(id)}, {}));
    EXPECT_EQ(0u, lb.RemoveServersInBatch({}));
}

TEST_F(ConsistentHashingTest, DescriptionsAndConfiguration) {
    std::ostringstream os;
    DescribeOptions options;
    options.verbose = false;
    lb.Describe(os, options);
    EXPECT_EQ("c_hash", os.str());
    os.str("");
    options.verbose = true;
    options.verbose_level = 5;
    lb.Describe(os, options);
    EXPECT_EQ(0u, os.str().find("{ConsistentHashingLoadBalancer hash=murmurhash3 num_replicas=100 "
                                "num_hosts=0 hosts_load={LoadMap} deviation="))
        << os.str();

    EXPECT_EQ(-1, lb.LoadConfig(std::string()));
    EXPECT_EQ(-1, lb.LoadConfig("[]"));
    EXPECT_EQ(0, lb.LoadConfig("{}"));
    EXPECT_EQ(0, lb.LoadConfig("{\"c_hash\":{\"request_code_warning\":\"no\"}}"));
    EXPECT_EQ(0, lb.LoadConfig("{\"c_hash\":{\"request_code_warning\":false}}"));
}

TEST_F(ConsistentHashingTest, ReplicaCountFollowsTheFlagAndRefusesZero) {
    EXPECT_TRUE(gflags::SetCommandLineOption("chash_num_replicas", "0").empty());
    EXPECT_EQ(100, FLAGS_chash_num_replicas);
    ASSERT_FALSE(gflags::SetCommandLineOption("chash_num_replicas", "7").empty());
    std::unique_ptr<LoadBalancer, void (*)(LoadBalancer*)> copy(
        lb.New(), [](LoadBalancer* p) { p->Destroy(); });
    EXPECT_EQ(7u, static_cast<policy::ConsistentHashingLoadBalancer*>(copy.get())->num_replicas());
    EXPECT_EQ(100u, lb.num_replicas());
    gflags::SetCommandLineOption("chash_num_replicas", "100");
}

// A policy that refuses every second addition, to see the holder count what the policy says.
class EveryOtherPolicy : public policy::RoundRobinLoadBalancer {
public:
    LoadBalancer* New() const override { return new EveryOtherPolicy; }
    size_t AddServersInBatch(const std::vector<ServerId>& servers) override {
        std::vector<ServerId> half;
        for (size_t i = 0; i < servers.size(); i += 2) {
            half.push_back(servers[i]);
        }
        return RoundRobinLoadBalancer::AddServersInBatch(half);
    }
};

class SharedLoadBalancerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GlobalInitializeOrDie(); }
    std::string Describe(SharedLoadBalancer* lb, int level) {
        std::ostringstream os;
        DescribeOptions options;
        options.verbose_level = level;
        lb->Describe(os, options);
        return os.str();
    }
    Sockets sockets;
};

TEST_F(SharedLoadBalancerTest, WeightSumAndDescriptions) {
    boost::intrusive_ptr<SharedLoadBalancer> lb(new SharedLoadBalancer);
    EXPECT_EQ("{SharedLoadBalancerNULL}", Describe(lb.get(), 4));
    ASSERT_EQ(0, lb->Init("rr"));
    const ServerId a(sockets.Make(7091));
    const ServerId b(sockets.Make(7092));
    EXPECT_EQ(2u, lb->AddServersInBatch({a, b, a}));
    EXPECT_FALSE(lb->AddServer(a));
    EXPECT_EQ(2, lb->Weight());
    EXPECT_EQ(-1, lb->UpdateServersInBatch({a}, {}));
    EXPECT_EQ(0, lb->UpdateServersInBatch({}, {}));
    EXPECT_EQ(1, lb->Weight());
    EXPECT_EQ("{SharedLoadBalancer type=RoundRobin n=1}", Describe(lb.get(), 4));
    EXPECT_EQ(0u, Describe(lb.get(), 5).find("{SharedLoadBalancer lb={RoundRobin n=1 servers=["));
}

TEST_F(SharedLoadBalancerTest, NoUsableServerRetriesOnceWithEveryServerEligible) {
    boost::intrusive_ptr<SharedLoadBalancer> lb(new SharedLoadBalancer);
    ASSERT_EQ(0, lb->Init("wrr"));
    const SocketId id = sockets.Make(7101);
    ASSERT_TRUE(lb->AddServer(ServerId(id, "weight:1")));
    std::unique_ptr<ExcludedServers, void (*)(ExcludedServers*)> excluded(
        ExcludedServers::Create(2), ExcludedServers::Destroy);
    Controller cntl;
    SocketUniquePtr ptr;
    LoadBalancer::SelectIn in;
    in.controller = &cntl;
    LoadBalancer::SelectOut out(&ptr);
    // The only server is excluded: "wrr" alone refuses it, the holder's retry takes it.
    excluded->Add(id);
    in.excluded = excluded.get();
    EXPECT_EQ(0, lb->SelectServer(in, &out));
    EXPECT_EQ(0u, excluded->size());
    // Without a controller there is no retry.
    excluded->Add(id);
    LoadBalancer::SelectIn no_controller;
    no_controller.excluded = excluded.get();
    EXPECT_EQ(EHOSTDOWN, lb->SelectServer(no_controller, &out));
}

TEST_F(SharedLoadBalancerTest, PolicyRefusalsAreNotCounted) {
    // Registered under a private name for this test only.
    static EveryOtherPolicy prototype;
    LoadBalancerExtension()->Register("_every_other_test", &prototype);
    boost::intrusive_ptr<SharedLoadBalancer> lb(new SharedLoadBalancer);
    ASSERT_EQ(0, lb->Init("_every_other_test"));
    EXPECT_EQ(2u, lb->AddServersInBatch({ServerId(sockets.Make(7111)), ServerId(sockets.Make(7112)),
                                         ServerId(sockets.Make(7113))}));
    EXPECT_EQ(2, lb->Weight());
}

// 32 threads select and report through each policy while the list churns: every pick names a
// server of the list, and the sanitizer builds see no race and no freed memory.
TEST_F(SharedLoadBalancerTest, SelectionAndFeedbackDuringListChurn) {
    const bool is_stress = getenv("TOVRA_STRESS") != nullptr;
    const int churns = is_stress ? 20000 : 300;
    std::vector<ServerId> all;
    for (int port = 7201; port <= 7216; ++port) {
        all.push_back(ServerId(sockets.Make(port), "weight:" + std::to_string(port % 5 + 1)));
    }
    for (const char* name : {"rr", "random", "wrr", "wr", "c_murmurhash", "c_md5"}) {
        boost::intrusive_ptr<SharedLoadBalancer> lb(new SharedLoadBalancer);
        ASSERT_EQ(0, lb->Init(name));
        lb->AddServersInBatch(std::vector<ServerId>(all.begin(), all.begin() + 8));
        std::atomic<bool> stop(false);
        std::atomic<long> picks(0);
        std::atomic<int> bad(0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 32; ++t) {
            threads.emplace_back([&, t] {
                uint64_t code = static_cast<uint64_t>(t) * 2654435761u;
                while (!stop.load(std::memory_order_relaxed)) {
                    SocketUniquePtr ptr;
                    LoadBalancer::SelectIn in;
                    in.has_request_code = true;
                    in.request_code = (code += 40503) & 0xFFFFFFFFu;
                    LoadBalancer::SelectOut out(&ptr);
                    const int rc = lb->SelectServer(in, &out);
                    if (rc == 0) {
                        const int port = ptr->remote_side().port;
                        if (port < 7201 || port > 7216) {
                            bad.fetch_add(1);
                        }
                        const LoadBalancer::CallInfo info = {0, ptr->id(), 0, nullptr};
                        lb->Feedback(info);
                        picks.fetch_add(1, std::memory_order_relaxed);
                    } else if (rc != ENODATA && rc != EHOSTDOWN) {
                        bad.fetch_add(1);
                    }
                    // A call does more than select; a bare loop would starve the list's writer
                    // on its readers' locks.
                    std::this_thread::yield();
                }
            });
        }
        for (int i = 0; i < churns; ++i) {
            // Four of the eight servers held go and four others come, then the change is undone.
            const size_t from = static_cast<size_t>(i) % 5;
            const std::vector<ServerId> removed(all.begin() + from, all.begin() + from + 4);
            const std::vector<ServerId> added(all.begin() + 8 + from, all.begin() + 12 + from);
            lb->UpdateServersInBatch(removed, added);
            lb->UpdateServersInBatch(added, removed);
        }
        stop = true;
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(0, bad.load()) << name;
        EXPECT_GT(picks.load(), 0) << name;
        EXPECT_EQ(8, lb->Weight()) << name;
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
