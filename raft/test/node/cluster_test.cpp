// Groups of nodes in one process: membership changes and the failure scenarios (leader lost,
// minority cut off, healing, random drops, delays and duplicates), each bounded in time.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fast_rand.h"
#include "raft/log_manager.h"
#include "raft/test/node/node_test_util.h"
#include "raft/test/support/linearizability.h"

namespace raft {

DECLARE_bool(raft_enable_leader_lease);

namespace testing {
namespace {

class WaitableClosure : public SynchronizedClosure {
public:
    bool wait_for(int timeout_ms = 15000) {
        return timed_wait(base::milliseconds_from_now(timeout_ms)) == 0;
    }
};

Configuration conf_of(Cluster& cluster, std::initializer_list<int> members) {
    Configuration conf;
    for (int i : members) {
        conf.add_peer(cluster.member(i).peer);
    }
    return conf;
}

// The configuration entries in the log of member i, in log order.
std::vector<ConfigurationEntry> configuration_entries(Cluster& cluster, int i) {
    LogManager* log = NodeTestPeer::log_manager(NodeTestPeer::impl(cluster.member(i).node.get()));
    std::vector<ConfigurationEntry> entries;
    for (int64_t index = log->first_log_index(); index <= log->last_log_index(); ++index) {
        LogEntry* entry = log->get_entry(index);
        if (entry == nullptr) {
            continue;
        }
        if (entry->type == ENTRY_TYPE_CONFIGURATION) {
            entries.emplace_back(*entry);
        }
        entry->Release();
    }
    return entries;
}

// Every running member applied the same entries, and at least count of them.
void expect_applied_alike(Cluster& cluster, size_t count) {
    ASSERT_TRUE(cluster.wait_applied(count));
    std::vector<std::string> reference;
    for (int i = 0; i < cluster.size(); ++i) {
        if (!cluster.member(i).is_running()) {
            continue;
        }
        // Members may still be applying the tail; compare once they stand still.
        ASSERT_TRUE(wait_until([&] {
            const size_t n = cluster.member(i).fsm->applied_count();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return n == cluster.member(i).fsm->applied_count();
        }));
        const std::vector<std::string> applied = cluster.member(i).fsm->applied();
        if (reference.empty()) {
            reference = applied;
        }
        EXPECT_EQ(reference, applied) << "member " << i;
    }
}

TEST(MembershipTest, ChangePeersGoesThroughTheJointStage) {
    Cluster cluster("joint", 4);
    const Configuration old_conf = conf_of(cluster, {0, 1, 2});
    const Configuration new_conf = conf_of(cluster, {0, 1, 3});
    const Configuration empty;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, cluster.start(i, &old_conf));
    }
    ASSERT_EQ(0, cluster.start(3, &empty));
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(cluster.apply(leader, "before" + std::to_string(i)).ok());
    }
    WaitableClosure done;
    cluster.member(leader).node->change_peers(new_conf, &done);
    ASSERT_TRUE(done.wait_for());
    ASSERT_TRUE(done.status().ok()) << done.status();

    const std::vector<ConfigurationEntry> entries = configuration_entries(cluster, 0);
    ASSERT_GE(entries.size(), 2u);
    const ConfigurationEntry& joint = entries[entries.size() - 2];
    const ConfigurationEntry& stable = entries.back();
    EXPECT_TRUE(joint.conf.equals(new_conf));
    EXPECT_TRUE(joint.old_conf.equals(old_conf));
    EXPECT_TRUE(stable.conf.equals(new_conf));
    EXPECT_TRUE(stable.old_conf.empty());

    cluster.stop(2);
    const int new_leader = cluster.wait_leader();
    ASSERT_GE(new_leader, 0);
    ASSERT_NE(2, new_leader);
    ASSERT_TRUE(cluster.apply(new_leader, "after").ok());
    expect_applied_alike(cluster, 11);
}

// A new leader's first entry re-applies its configuration; a change waits until it committed.
int wait_leader_ready_for_changes(Cluster& cluster) {
    const int leader = cluster.wait_leader();
    if (leader >= 0 && !cluster.apply(leader, "ready").ok()) {
        return -1;
    }
    return leader;
}

TEST(MembershipTest, RemovingTheLeaderEndsItsLeadership) {
    Cluster cluster("removal", 3);
    cluster.start_all();
    const int leader = wait_leader_ready_for_changes(cluster);
    ASSERT_GE(leader, 0);
    WaitableClosure done;
    cluster.member(leader).node->remove_peer(cluster.member(leader).peer, &done);
    ASSERT_TRUE(done.wait_for());
    EXPECT_TRUE(done.status().ok()) << done.status();
    ASSERT_TRUE(wait_until([&] { return !cluster.member(leader).fsm->leader_stop_codes().empty(); }));
    EXPECT_EQ(ELEADERREMOVED, cluster.member(leader).fsm->leader_stop_codes().back());
    cluster.stop(leader);
    const int new_leader = cluster.wait_leader();
    ASSERT_GE(new_leader, 0);
    EXPECT_TRUE(cluster.apply(new_leader, "two left").ok());
}

TEST(MembershipTest, OneChangeAtATime) {
    Cluster cluster("busy", 3);
    cluster.start_all();
    const int leader = wait_leader_ready_for_changes(cluster);
    ASSERT_GE(leader, 0);
    base::EndPoint nowhere;
    base::str2endpoint("127.0.0.1", pick_free_port(), &nowhere);

    WaitableClosure on_follower;
    cluster.member((leader + 1) % 3).node->add_peer(PeerId(nowhere, 0), &on_follower);
    ASSERT_TRUE(on_follower.wait_for());
    EXPECT_EQ(EPERM, on_follower.status().error_code());
    EXPECT_EQ("Not leader", on_follower.status().error_str());

    WaitableClosure first;
    WaitableClosure second;
    cluster.member(leader).node->add_peer(PeerId(nowhere, 0), &first);
    cluster.member(leader).node->add_peer(PeerId(nowhere, 1), &second);
    ASSERT_TRUE(second.wait_for());
    EXPECT_EQ(EBUSY, second.status().error_code());
    EXPECT_EQ("Doing another configuration change", second.status().error_str());
    // The first never catches up: nothing listens at its address.
    ASSERT_TRUE(first.wait_for());
    EXPECT_EQ(ECATCHUP, first.status().error_code());
    EXPECT_NE(std::string::npos, first.status().error_str().find(PeerId(nowhere, 0).to_string()));
    EXPECT_TRUE(cluster.member(leader).node->is_leader());
}

TEST(ClusterTest, ThousandProposalsAreAppliedAlike) {
    Cluster cluster("thousand", 3);
    cluster.start_all();
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    const int count = 1000;
    std::vector<std::unique_ptr<WaitableClosure>> closures;
    for (int i = 0; i < count; ++i) {
        closures.emplace_back(new WaitableClosure);
        base::IOBuf data;
        data.append("p" + std::to_string(i));
        Task task;
        task.data = &data;
        task.done = closures.back().get();
        cluster.member(leader).node->apply(task);
    }
    for (auto& closure : closures) {
        ASSERT_TRUE(closure->wait_for(30000));
        ASSERT_TRUE(closure->status().ok()) << closure->status();
    }
    expect_applied_alike(cluster, count);
    const std::vector<std::string> applied = cluster.member(leader).fsm->applied();
    ASSERT_EQ(size_t(count), applied.size());
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ("p" + std::to_string(i), applied[i]);
    }
}

TEST(ClusterTest, KilledLeaderIsReplacedAndCatchesUpFromDisk) {
    Cluster cluster("failover", 3);
    cluster.start_all();
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(cluster.apply(leader, "a" + std::to_string(i)).ok());
    }
    cluster.stop(leader);
    const int new_leader = cluster.wait_leader();
    ASSERT_GE(new_leader, 0);
    ASSERT_NE(leader, new_leader);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(cluster.apply(new_leader, "b" + std::to_string(i)).ok());
    }
    // The old leader comes back from its own disk and learns what it missed.
    ASSERT_EQ(0, cluster.start(leader));
    expect_applied_alike(cluster, 60);
}

TEST(ClusterTest, MinorityCannotCommitAndHealingConverges) {
    Cluster cluster("partition", 3);
    cluster.start_all();
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    ASSERT_TRUE(cluster.apply(leader, "shared").ok());
    cluster.injector().partition({{cluster.member(leader).peer}});
    // The cut-off leader cannot commit: the proposal fails once it gives up leadership.
    const base::Status lost = cluster.apply(leader, "lost");
    EXPECT_FALSE(lost.ok());
    int majority_leader = -1;
    ASSERT_TRUE(wait_until([&] {
        for (int i = 0; i < 3; ++i) {
            if (i != leader && cluster.member(i).node->is_leader()) {
                majority_leader = i;
            }
        }
        return majority_leader >= 0;
    }));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(cluster.apply(majority_leader, "m" + std::to_string(i)).ok());
    }
    cluster.injector().heal();
    expect_applied_alike(cluster, 11);
    for (const std::string& data : cluster.member(leader).fsm->applied()) {
        EXPECT_NE("lost", data);
    }
}

TEST(ClusterTest, CutOffLeaderLosesItsLeaseBeforeANewLeaderWrites) {
    FLAGS_raft_enable_leader_lease = true;
    {
        Cluster cluster("lease", 3);
        cluster.start_all();
        const int leader = cluster.wait_leader(30000);
        ASSERT_GE(leader, 0);
        ASSERT_TRUE(cluster.apply(leader, "first").ok());
        ASSERT_TRUE(wait_until([&] { return cluster.member(leader).node->is_leader_lease_valid(); }));
        cluster.injector().partition({{cluster.member(leader).peer}});
        int new_leader = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                for (int i = 0; i < 3; ++i) {
                    if (i != leader && cluster.member(i).node->is_leader()) {
                        new_leader = i;
                    }
                }
                return new_leader >= 0;
            },
            30000));
        ASSERT_TRUE(cluster.apply(new_leader, "second").ok());
        // A read served by the old leader now could miss "second".
        EXPECT_FALSE(cluster.member(leader).node->is_leader_lease_valid());
        cluster.injector().heal();
    }
    FLAGS_raft_enable_leader_lease = false;
}

TEST(ClusterTest, RandomDropsDelaysAndDuplicatesKeepTheLogsAlike) {
    const bool stress = is_stress_run();
    const int proposals = stress ? 2000 : 150;
    Cluster cluster("random", 3);
    cluster.injector().set_drop_per_mille(50);
    cluster.injector().set_max_delay_ms(10);
    cluster.injector().set_duplicate_per_mille(100);
    cluster.start_all();
    int committed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stress ? 600 : 60);
    for (int i = 0; i < proposals && std::chrono::steady_clock::now() < deadline; ++i) {
        const int leader = cluster.wait_leader();
        if (leader < 0) {
            continue;
        }
        if (cluster.apply(leader, "r" + std::to_string(i)).ok()) {
            ++committed;
        }
    }
    EXPECT_GT(committed, proposals / 2);
    cluster.injector().set_drop_per_mille(0);
    cluster.injector().set_duplicate_per_mille(0);
    cluster.injector().set_max_delay_ms(0);
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    ASSERT_TRUE(cluster.apply(leader, "end").ok());
    expect_applied_alike(cluster, size_t(committed) + 1);
}

// Restores the lease flag at the end of a test, whatever its outcome.
class LeaseFlagScope {
public:
    explicit LeaseFlagScope(bool enabled) : _saved(FLAGS_raft_enable_leader_lease) {
        FLAGS_raft_enable_leader_lease = enabled;
    }
    ~LeaseFlagScope() { FLAGS_raft_enable_leader_lease = _saved; }

private:
    const bool _saved;
};

// A key-value client of an in-process cluster: every operation it runs is recorded in the shared
// history with its invocation and return times.
class KvClient {
public:
    KvClient(Cluster* cluster, std::mutex* history_mutex, std::vector<KvOperation>* history)
        : _cluster(cluster), _history_mutex(history_mutex), _history(history) {}

    // Runs command (op's kind, key and values) through the log of member i.
    void run_through_log(int i, KvOperation op, const std::string& command) {
        KvClosure done;
        base::IOBuf data;
        data.append(command);
        Task task;
        task.data = &data;
        task.done = &done;
        op.invoke_us = base::monotonic_time_us();
        _cluster->member(i).node->apply(task);
        CHECK_EQ(0, done.timed_wait(base::milliseconds_from_now(20000)));
        op.return_us = base::monotonic_time_us();
        // A failed proposal may still commit under the next leader: its outcome is unknown. A
        // failed get constrains nothing and is left out.
        op.completed = done.status().ok();
        op.output = done.output;
        if (op.completed || op.kind != KvOperation::GET) {
            record(op);
        }
    }

    // Reads key from member i's state under its lease; false (nothing recorded) without one.
    bool lease_get(int i, int client, const std::string& key) {
        KvOperation op;
        op.client = client;
        op.kind = KvOperation::GET;
        op.key = key;
        op.invoke_us = base::monotonic_time_us();
        if (!lease_read(_cluster->member(i).node.get(), _cluster->member(i).fsm.get(), key,
                        &op.output)) {
            return false;
        }
        op.return_us = base::monotonic_time_us();
        op.completed = true;
        record(op);
        return true;
    }

private:
    void record(const KvOperation& op) {
        std::lock_guard<std::mutex> lck(*_history_mutex);
        _history->push_back(op);
    }

    Cluster* _cluster;
    std::mutex* _history_mutex;
    std::vector<KvOperation>* _history;
};

int running_leader(Cluster& cluster) {
    for (int i = 0; i < cluster.size(); ++i) {
        if (cluster.member(i).node->is_leader()) {
            return i;
        }
    }
    return -1;
}

void expect_linearizable(const std::vector<KvOperation>& history, uint64_t seed) {
    const LinearizabilityResult result = check_linearizable(history);
    LOG_IF(WARNING, !result.is_conclusive) << "seed " << seed << ": " << result.explanation;
    EXPECT_TRUE(result.is_linearizable) << "seed " << seed << " (TOVRA_RAFT_SEED replays it)\n"
                                        << result.explanation << "history:\n"
                                        << describe_history(history);
}

// With leases on, the leader is cut off while a reader keeps asking it for lease reads and a
// writer keeps writing through whichever member leads: the old leader must stop answering before
// the new leader's first write, so no read it served is stale.
TEST(LeaseReadTest, CutOffLeaderNeverServesAStaleRead) {
    LeaseFlagScope leases(true);
    const uint64_t seed = test_seed();
    Cluster cluster("lease_read", 3);
    cluster.start_all();
    const int old_leader = cluster.wait_leader(30000);
    ASSERT_GE(old_leader, 0);
    std::mutex history_mutex;
    std::vector<KvOperation> history;
    KvClient client(&cluster, &history_mutex, &history);
    std::atomic<bool> stop{false};
    std::atomic<int> lease_reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (client.lease_get(old_leader, 1, "x")) {
                lease_reads.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<int> new_leader_writes{0};
    std::thread writer([&] {
        for (int value = 1; !stop.load(); ++value) {
            const int leader = running_leader(cluster);
            if (leader < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            KvOperation op;
            op.client = 2;
            op.kind = KvOperation::PUT;
            op.key = "x";
            op.value = std::to_string(value);
            client.run_through_log(leader, op, "kv put x " + op.value);
            if (leader != old_leader) {
                new_leader_writes.fetch_add(1);
            }
        }
    });
    EXPECT_TRUE(wait_until([&] { return lease_reads.load() > 20; }));
    cluster.injector().isolate(cluster.member(old_leader).peer);
    EXPECT_TRUE(wait_until([&] { return new_leader_writes.load() > 20; }, 30000));
    stop.store(true);
    reader.join();
    writer.join();
    cluster.injector().heal();
    EXPECT_FALSE(cluster.member(old_leader).node->is_leader_lease_valid());
    expect_linearizable(history, seed);
}

// Clients run put, get and compare-and-set through the log of whichever member leads (gets, with
// leases on, from any member that holds a valid lease), while requests are dropped, delayed and
// duplicated and the leader is cut off now and then; the history they saw must be linearizable.
class RandomScheduleTest : public ::testing::TestWithParam<bool> {};

TEST_P(RandomScheduleTest, IsLinearizable) {
    LeaseFlagScope leases(GetParam());
    const uint64_t seed = test_seed();
    base::FastRandSeed schedule_seed{{seed, seed ^ 0x9e3779b97f4a7c15ULL}};
    const int seconds = is_stress_run() ? 300 : 8;
    Cluster cluster("linear", 3);
    cluster.injector().set_drop_per_mille(30);
    cluster.injector().set_max_delay_ms(5);
    cluster.injector().set_duplicate_per_mille(50);
    cluster.start_all();
    ASSERT_GE(cluster.wait_leader(30000), 0);
    std::mutex history_mutex;
    std::vector<KvOperation> history;
    KvClient client(&cluster, &history_mutex, &history);
    std::atomic<bool> stop{false};
    auto run_client = [&](int id) {
        base::FastRandSeed rand_seed{{seed + uint64_t(id), seed * 31 + uint64_t(id)}};
        int counter = 0;
        while (!stop.load()) {
            KvOperation op;
            op.client = id;
            op.key = "k" + std::to_string(base::fast_rand(&rand_seed) % 3);
            std::string command;
            switch (base::fast_rand(&rand_seed) % 3) {
            case 0:
                op.kind = KvOperation::PUT;
                op.value = std::to_string(id) + "." + std::to_string(++counter);
                command = "kv put " + op.key + " " + op.value;
                break;
            case 1:
                op.kind = KvOperation::GET;
                command = "kv get " + op.key;
                break;
            default:
                op.kind = KvOperation::CAS;
                op.expected = std::to_string(base::fast_rand(&rand_seed) % 4) + "." +
                              std::to_string(base::fast_rand(&rand_seed) % 4);
                op.value = std::to_string(id) + "." + std::to_string(++counter);
                command = "kv cas " + op.key + " " + op.expected + " " + op.value;
                break;
            }
            // Any member may believe it holds the lease, a cut-off old leader included.
            if (op.kind == KvOperation::GET && GetParam() &&
                client.lease_get(int(base::fast_rand(&rand_seed) % 3), id, op.key)) {
                continue;
            }
            const int leader = running_leader(cluster);
            if (leader < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            client.run_through_log(leader, op, command);
        }
    };
    std::vector<std::thread> clients;
    for (int id = 1; id <= 4; ++id) {
        clients.emplace_back(run_client, id);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const int leader = cluster.wait_leader(5000);
        if (leader >= 0 && base::fast_rand(&schedule_seed) % 2 == 0) {
            cluster.injector().isolate(cluster.member(leader).peer);
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            cluster.injector().heal();
        }
    }
    stop.store(true);
    for (std::thread& t : clients) {
        t.join();
    }
    size_t completed = 0;
    for (const KvOperation& op : history) {
        completed += op.completed ? 1 : 0;
    }
    EXPECT_GT(completed, 20u) << "seed " << seed;
    expect_linearizable(history, seed);
}

INSTANTIATE_TEST_SUITE_P(Leases, RandomScheduleTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "LeaseReads" : "LogReads");
                         });

}  // namespace
}  // namespace testing
}  // namespace raft
