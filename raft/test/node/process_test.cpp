// Three members, each in a process of its own, driven through their line protocol
// (test/node/tools/kv_server.cpp): killed with SIGKILL, stopped with SIGSTOP, restarted from disk,
// cut off by their link or by iptables DROP. As root each member runs in a network namespace of
// the test's own on a bridge (test/node/network_lab.h); elsewhere the tests that need no partition
// run on loopback and the others skip. Every answer is awaited within a bound; the processes and
// namespaces are removed when a test ends, whatever its outcome.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "raft/test/node/kv_process.h"
#include "raft/test/node/network_lab.h"
#include "raft/test/node/node_test_util.h"
#include "raft/test/support/linearizability.h"

namespace raft {
namespace testing {
namespace {

enum class Network { kLabIfAvailable, kLab };

class ProcessClusterTest : public ::testing::Test {
protected:
    // Starts three members. False (nothing started) when network says kLab and no lab can be
    // built; lab_reason() says why.
    bool start_cluster(Network network, bool has_leases = false) {
        char dir_template[] = "/tmp/raft_process_test.XXXXXX";
        CHECK(mkdtemp(dir_template) != nullptr);
        _root = dir_template;
        _lab.reset(new NetworkLab(3));
        if (!_lab->is_ready() && network == Network::kLab) {
            return false;
        }
        std::vector<std::string> addresses;
        std::string peers;
        for (int i = 0; i < 3; ++i) {
            addresses.push_back(_lab->is_ready()
                                    ? _lab->address(i) + ":8100"
                                    : "127.0.0.1:" + std::to_string(pick_free_port()));
            peers += (i == 0 ? "" : ",") + addresses.back() + ":0";
        }
        for (int i = 0; i < 3; ++i) {
            KvProcess::Options options;
            options.address = addresses[i];
            options.peers = peers;
            options.dir = _root + "/" + std::to_string(i);
            options.netns = _lab->is_ready() ? _lab->netns(i) : "";
            options.has_leases = has_leases;
            _processes.emplace_back(new KvProcess(options));
            _processes.back()->start();
        }
        return true;
    }

    std::string lab_reason() const { return _lab->reason(); }

    void TearDown() override {
        _processes.clear();
        _lab.reset();
        if (!_root.empty()) {
            base::DeleteFile(base::FilePath(_root), true);
        }
    }

    // The running member that says it leads, or -1 after the bound.
    int wait_leader(int exclude = -1) {
        int leader = -1;
        wait_until(
            [&] {
                for (int i = 0; i < 3; ++i) {
                    if (i != exclude && _processes[i]->is_running() &&
                        _processes[i]->request("leader", 2000) == "leader 1") {
                        leader = i;
                        return true;
                    }
                }
                return false;
            },
            20000);
        return leader;
    }

    // The number of entries member i applied, or 0 without an answer.
    size_t applied_count(int i) {
        std::istringstream in(_processes[i]->request("applied", 2000));
        std::string word;
        size_t n = 0;
        in >> word >> n;
        return n;
    }

    // Every running member applied the same entries, count of them.
    void expect_applied_alike(size_t count) {
        std::string reference;
        int reference_member = -1;
        for (int i = 0; i < 3; ++i) {
            if (!_processes[i]->is_running()) {
                continue;
            }
            std::string answer;
            EXPECT_TRUE(wait_until(
                [&] {
                    answer = _processes[i]->request("applied", 2000);
                    std::istringstream in(answer);
                    std::string word;
                    size_t n = 0;
                    in >> word >> n;
                    return n >= count;
                },
                20000))
                << "member " << i << ": " << answer;
            if (reference.empty()) {
                reference = answer;
                reference_member = i;
            }
            EXPECT_EQ(reference, answer) << "member " << i << "\n"
                                         << first_difference(reference_member, i);
        }
    }

    // Where the applied entries of members a and b first differ, for a failure message.
    std::string first_difference(int a, int b) {
        const size_t chunk = 200;
        for (size_t from = 0; from < 1000000; from += chunk) {
            const std::string request = "entries " + std::to_string(from) + " " +
                                        std::to_string(chunk);
            const std::string entries_a = _processes[a]->request(request, 5000);
            const std::string entries_b = _processes[b]->request(request, 5000);
            if (entries_a != entries_b) {
                return "from entry " + std::to_string(from) + ":\nmember " + std::to_string(a) +
                       ": " + entries_a + "\nmember " + std::to_string(b) + ": " + entries_b;
            }
            if (entries_a.size() <= std::string("entries").size()) {
                break;
            }
        }
        return "";
    }

    std::string _root;
    std::unique_ptr<NetworkLab> _lab;
    std::vector<std::unique_ptr<KvProcess>> _processes;
};

TEST_F(ProcessClusterTest, ThousandProposalsAreAppliedAlike) {
    start_cluster(Network::kLabIfAvailable);
    const int leader = wait_leader();
    ASSERT_GE(leader, 0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ("ok ", _processes[leader]->request("kv put k" + std::to_string(i % 10) + " " +
                                                     std::to_string(i)));
    }
    expect_applied_alike(1000);
}

TEST_F(ProcessClusterTest, KilledLeaderIsReplacedAndCatchesUpFromDisk) {
    start_cluster(Network::kLabIfAvailable);
    const int leader = wait_leader();
    ASSERT_GE(leader, 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ("ok ", _processes[leader]->request("kv put a " + std::to_string(i)));
    }
    _processes[leader]->kill_now();
    const int new_leader = wait_leader(leader);
    ASSERT_GE(new_leader, 0);
    EXPECT_EQ("ok 19", _processes[new_leader]->request("kv get a"));
    ASSERT_EQ("ok ", _processes[new_leader]->request("kv put a after"));
    _processes[leader]->start();
    expect_applied_alike(22);
}

TEST_F(ProcessClusterTest, StoppedLeaderLosesLeadershipAndConverges) {
    start_cluster(Network::kLabIfAvailable);
    const int leader = wait_leader();
    ASSERT_GE(leader, 0);
    ASSERT_EQ("ok ", _processes[leader]->request("kv put b 1"));
    _processes[leader]->signal(SIGSTOP);
    const int new_leader = wait_leader(leader);
    ASSERT_GE(new_leader, 0);
    ASSERT_EQ("ok 1", _processes[new_leader]->request("kv cas b 1 2"));
    _processes[leader]->signal(SIGCONT);
    // The old leader learns of the new term and follows.
    EXPECT_TRUE(wait_until([&] { return _processes[leader]->request("leader", 2000) == "leader 0"; }));
    expect_applied_alike(2);
    EXPECT_EQ("ok 2", _processes[new_leader]->request("kv get b"));
}

// How a member is cut off from the others.
enum class Cut { kLinkDown, kIptablesDrop };

void PrintTo(Cut cut, std::ostream* os) { *os << (cut == Cut::kLinkDown ? "link down" : "DROP"); }

class PartitionTest : public ProcessClusterTest, public ::testing::WithParamInterface<Cut> {
protected:
    int cut(int i, bool is_cut) {
        return GetParam() == Cut::kLinkDown ? _lab->set_link_up(i, !is_cut)
                                            : _lab->set_dropping(i, is_cut);
    }
};

// With leases on, the cut-off leader neither commits nor answers a read from its old state, the
// majority goes on, and after healing every member holds the same log.
TEST_P(PartitionTest, CutOffLeaderCannotCommitOrReadStaleAndHealingConverges) {
    if (!start_cluster(Network::kLab, /*has_leases=*/true)) {
        GTEST_SKIP() << lab_reason();
    }
    if (GetParam() == Cut::kIptablesDrop && !_lab->has_iptables()) {
        GTEST_SKIP() << "iptables cannot run in a network namespace here";
    }
    const int leader = wait_leader();
    ASSERT_GE(leader, 0);
    ASSERT_EQ("ok ", _processes[leader]->request("kv put a 1"));
    ASSERT_TRUE(wait_until([&] { return _processes[leader]->request("kv get a") == "ok 1"; }));
    ASSERT_EQ(0, cut(leader, true));
    const int new_leader = wait_leader(leader);
    ASSERT_GE(new_leader, 0);
    ASSERT_EQ("ok ", _processes[new_leader]->request("kv put a 2"));
    EXPECT_EQ("err", _processes[leader]->request("kv get a").substr(0, 3));
    EXPECT_EQ("err", _processes[leader]->request("kv put a 3").substr(0, 3));
    ASSERT_EQ(0, cut(leader, false));
    EXPECT_TRUE(wait_until([&] { return _processes[leader]->request("leader", 2000) == "leader 0"; },
                           20000));
    ASSERT_EQ("ok ", _processes[new_leader]->request("kv put a 4"));
    EXPECT_TRUE(wait_until([&] { return applied_count(leader) == applied_count(new_leader); },
                           20000));
    expect_applied_alike(applied_count(new_leader));
    EXPECT_EQ("ok 4", _processes[new_leader]->request("kv get a"));
}

INSTANTIATE_TEST_SUITE_P(Cuts, PartitionTest, ::testing::Values(Cut::kLinkDown, Cut::kIptablesDrop),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                             return std::string(info.param == Cut::kLinkDown ? "LinkDown"
                                                                             : "IptablesDrop");
                         });

// One fault of the random schedule, held for a while and then repaired.
struct Fault {
    enum Kind { KILL, STOP, LINK_DOWN, DROP_ALL, LOSSY } kind;
    int member;
};

// Clients run put, get (leases on: from any member that holds one) and compare-and-set against
// the members while a seeded schedule kills and restarts them, stops and continues them, cuts them
// off by link or iptables, and makes their requests lossy and slow; the history must be
// linearizable. 20 s by default, 5 minutes with TOVRA_STRESS=1; TOVRA_RAFT_SEED replays a schedule.
TEST_F(ProcessClusterTest, RandomScheduleIsLinearizable) {
    if (!start_cluster(Network::kLab, /*has_leases=*/true)) {
        GTEST_SKIP() << lab_reason();
    }
    const uint64_t seed = test_seed();
    const int seconds = is_stress_run() ? 300 : 20;
    base::FastRandSeed schedule_seed{{seed, seed ^ 0x9e3779b97f4a7c15ULL}};
    ASSERT_GE(wait_leader(), 0);
    std::mutex history_mutex;
    std::vector<KvOperation> history;
    std::vector<std::string> schedule;
    const int64_t start_us = base::monotonic_time_us();
    auto note = [&](const std::string& event) {
        std::lock_guard<std::mutex> lck(history_mutex);
        schedule.push_back(std::to_string(base::monotonic_time_us() - start_us) + "us " + event);
    };
    std::atomic<bool> stop{false};
    auto run_client = [&](int id) {
        base::FastRandSeed rand_seed{{seed + uint64_t(id), seed * 31 + uint64_t(id)}};
        int counter = 0;
        int member = id % 3;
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
                op.expected = std::to_string(base::fast_rand(&rand_seed) % 5) + "." +
                              std::to_string(base::fast_rand(&rand_seed) % 5);
                op.value = std::to_string(id) + "." + std::to_string(++counter);
                command = "kv cas " + op.key + " " + op.expected + " " + op.value;
                break;
            }
            op.invoke_us = base::monotonic_time_us();
            const std::string answer = _processes[member]->request(command, 5000);
            op.return_us = base::monotonic_time_us();
            // An error or no answer leaves a write's outcome unknown (it may still commit); a
            // failed read constrains nothing and is left out.
            op.completed = answer.compare(0, 3, "ok ") == 0;
            if (op.completed) {
                op.output = answer.substr(3);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else {
                member = int(base::fast_rand(&rand_seed) % 3);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // "err notleader": never proposed, so it had no effect either.
            if (op.completed || (op.kind != KvOperation::GET && answer != "err notleader")) {
                std::lock_guard<std::mutex> lck(history_mutex);
                history.push_back(op);
            }
        }
    };
    std::vector<std::thread> clients;
    for (int id = 1; id <= 4; ++id) {
        clients.emplace_back(run_client, id);
    }
    auto inflict = [&](const Fault& fault, bool is_on) {
        KvProcess& process = *_processes[fault.member];
        const std::string who = " member " + std::to_string(fault.member);
        switch (fault.kind) {
        case Fault::KILL:
            if (is_on) {
                note("kill -9" + who);
                process.kill_now();
            } else {
                note("restart" + who);
                process.start();
            }
            break;
        case Fault::STOP:
            note((is_on ? "SIGSTOP" : "SIGCONT") + who);
            process.signal(is_on ? SIGSTOP : SIGCONT);
            break;
        case Fault::LINK_DOWN:
            note((is_on ? "link down" : "link up") + who);
            EXPECT_EQ(0, _lab->set_link_up(fault.member, !is_on));
            break;
        case Fault::DROP_ALL:
            note((is_on ? "iptables DROP" : "iptables flush") + who);
            EXPECT_EQ(0, _lab->set_dropping(fault.member, is_on));
            break;
        case Fault::LOSSY:
            note((is_on ? "drop 10% delay 0-20ms" : "no drops or delays") + who);
            process.request(is_on ? "faults 100 20" : "faults 0 0", 2000);
            break;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(500 + base::fast_rand(&schedule_seed) % 1000));
        Fault fault;
        fault.kind = Fault::Kind(base::fast_rand(&schedule_seed) % 5);
        if (fault.kind == Fault::DROP_ALL && !_lab->has_iptables()) {
            fault.kind = Fault::LINK_DOWN;
        }
        fault.member = int(base::fast_rand(&schedule_seed) % 3);
        inflict(fault, true);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(300 + base::fast_rand(&schedule_seed) % 2000));
        inflict(fault, false);
    }
    stop.store(true);
    for (std::thread& t : clients) {
        t.join();
    }
    const int leader = wait_leader();
    ASSERT_GE(leader, 0) << "seed " << seed;
    ASSERT_EQ("ok ", _processes[leader]->request("kv put end 1")) << "seed " << seed;
    expect_applied_alike(applied_count(leader));
    size_t completed = 0;
    for (const KvOperation& op : history) {
        completed += op.completed ? 1 : 0;
    }
    EXPECT_GT(completed, 20u) << "seed " << seed;
    std::string events;
    for (const std::string& event : schedule) {
        events += event + "\n";
    }
    const LinearizabilityResult result = check_linearizable(history);
    LOG_IF(WARNING, !result.is_conclusive) << "seed " << seed << ": " << result.explanation;
    EXPECT_TRUE(result.is_linearizable)
        << "seed " << seed << " (TOVRA_RAFT_SEED replays the schedule)\n"
        << result.explanation << "schedule:\n" << events << "history:\n"
        << describe_history(history);
}

}  // namespace
}  // namespace testing
}  // namespace raft
