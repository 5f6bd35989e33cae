// Metadata-server processes on loopback (or, as root, in network namespaces of the test's own):
// bootstrapping a group and finding its leader from python3 over the RPC framework's native
// protocol, failover after kill -9, and a register service over the replicated key-value store
// whose histories under kills, restarts, stops, partitions and snapshots every second must be
// linearizable, whose databases end alike, and whose restarts replay only entries not yet stored.
//
// Every wait is bounded. The register history runs 8 s by default and 3 minutes when
// TOVRA_STRESS=1.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metaserver/test/replica_test_util.h"
#include "raft/test/node/kv_process.h"
#include "raft/test/node/network_lab.h"
#include "raft/test/support/linearizability.h"
#include "testing/cpp/metaserver_process.h"

namespace tovrafs {
namespace {

using raft::testing::KvOperation;
using raft::testing::KvProcess;
using raft::testing::NetworkLab;
using testing::TempFolder;
using testing::wait_until;

bool is_stress_run() {
    const char* value = getenv("TOVRA_STRESS");
    return value != nullptr && std::string(value) == "1";
}

// Runs a command, returning its standard output ("" when it could not run).
std::string run_output(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

// What raft_control.py printed for one call.
struct ControlAnswer {
    bool is_answered = false;
    int errcode = -1;
    std::string leader_hint;
    std::string raw;
};

ControlAnswer raft_control(const std::string& address, const std::string& arguments) {
    ControlAnswer answer;
    answer.raw = run_output(std::string(TOVRA_PYTHON3) + " " TOVRA_METASERVER_TEST_DIR
                            "/raft_control.py " + address + " " + arguments + " 2>&1");
    std::smatch match;
    if (std::regex_search(answer.raw, match, std::regex("\"errcode\": (-?[0-9]+)"))) {
        answer.is_answered = true;
        answer.errcode = std::stoi(match[1]);
    }
    if (std::regex_search(answer.raw, match, std::regex("\"leader_hint\": \"([^\"]*)\""))) {
        answer.leader_hint = match[1];
    }
    return answer;
}

using tovra::testing::MetaServerProcess;

// The members of these tests elect a leader quickly.
const std::vector<std::string> kMemberFlags = {"--tovrafs_raft_election_timeout_ms=500"};

// The member that says it leads, the others hinting at it; "" when there is none yet.
std::string find_leader(const std::vector<std::unique_ptr<MetaServerProcess>>& members) {
    std::string leader;
    std::vector<std::string> hints;
    for (const auto& member : members) {
        if (!member->is_running()) {
            continue;
        }
        const ControlAnswer answer = raft_control(member->address(), "check_leader metaserver");
        if (!answer.is_answered) {
            return "";
        }
        if (answer.errcode == 0) {
            if (!leader.empty()) {
                return "";  // two answer as leader: not settled yet
            }
            leader = member->address();
        } else {
            hints.push_back(answer.leader_hint);
        }
    }
    for (const std::string& hint : hints) {
        if (hint != leader) {
            return "";
        }
    }
    return leader;
}

TEST(MetaServerProcessTest, BootstrapFindsOneLeaderAndFailsOver) {
    if (access(TOVRA_PYTHON3, X_OK) != 0) {
        GTEST_SKIP() << "Debian's python3 is missing";
    }
    TempFolder folder;
    std::vector<std::unique_ptr<MetaServerProcess>> members;
    std::string peers;
    for (int i = 0; i < 3; ++i) {
        const std::string address = "127.0.0.1:" + std::to_string(testing::pick_free_port());
        members.emplace_back(
            new MetaServerProcess(TOVRA_METASERVER, address,
                                  folder.path() + "/member" + std::to_string(i)));
        ASSERT_TRUE(members.back()->start(kMemberFlags));
        peers += (i == 0 ? "" : ",") + address + ":0";
    }
    // A member without a group answers, but leads nothing (ENOENT until its replica started).
    ControlAnswer before;
    ASSERT_TRUE(wait_until(
        [&] {
            before = raft_control(members[0]->address(), "check_leader metaserver");
            return before.is_answered && before.errcode != ENOENT;
        },
        20000))
        << before.raw;
    EXPECT_EQ(100001, before.errcode);

    const ControlAnswer bootstrapped =
        raft_control(members[0]->address(), "bootstrap metaserver " + peers);
    ASSERT_EQ(0, bootstrapped.errcode) << bootstrapped.raw;

    std::string leader;
    ASSERT_TRUE(wait_until([&] { return !(leader = find_leader(members)).empty(); }, 20000));
    EXPECT_EQ(members[0]->address(), leader);
    // A second bootstrap finds the group formed and does nothing.
    EXPECT_EQ(0, raft_control(members[1]->address(), "bootstrap metaserver " + peers).errcode);

    for (auto& member : members) {
        if (member->address() == leader) {
            member->kill_now();
        }
    }
    const auto killed_at = std::chrono::steady_clock::now();
    std::string next;
    ASSERT_TRUE(wait_until([&] { return !(next = find_leader(members)).empty(); }, 30000));
    EXPECT_NE(leader, next);
    printf("another leader named %lld ms after kill -9\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - killed_at)
                                      .count()));
}

// Three register-service members, as root each in a network namespace of its own.
class RegisterClusterTest : public ::testing::Test {
protected:
    void start_cluster(int snapshot_interval_s) {
        setenv("TOVRA_METASERVER_SNAPSHOT_INTERVAL_S",
               std::to_string(snapshot_interval_s).c_str(), 1);
        _lab.reset(new NetworkLab(3));
        std::vector<std::string> addresses;
        std::string peers;
        for (int i = 0; i < 3; ++i) {
            addresses.push_back(_lab->is_ready()
                                    ? _lab->address(i) + ":8100"
                                    : "127.0.0.1:" + std::to_string(testing::pick_free_port()));
            peers += (i == 0 ? "" : ",") + addresses.back() + ":0";
        }
        for (int i = 0; i < 3; ++i) {
            KvProcess::Options options;
            options.address = addresses[i];
            options.peers = peers;
            options.dir = _folder.path() + "/" + std::to_string(i);
            options.netns = _lab->is_ready() ? _lab->netns(i) : "";
            options.election_timeout_ms = 500;
            _members.emplace_back(new KvProcess(options));
            _members.back()->start();
        }
    }

    void TearDown() override {
        _members.clear();
        _lab.reset();
        unsetenv("TOVRA_METASERVER_SNAPSHOT_INTERVAL_S");
    }

    int wait_leader() {
        int leader = -1;
        wait_until(
            [&] {
                for (int i = 0; i < 3; ++i) {
                    if (_members[i]->is_running() &&
                        _members[i]->request("leader", 2000) == "leader 1") {
                        leader = i;
                        return true;
                    }
                }
                return false;
            },
            30000);
        return leader;
    }

    // "applied <index> <applied> <skipped> <loads>" of member i as numbers; index -1 without
    // an answer.
    struct Applied {
        int64_t index = -1;
        int64_t applied = 0;
        int64_t skipped = 0;
        int64_t loads = 0;
    };
    Applied applied(int i) {
        std::istringstream in(_members[i]->request("applied", 2000));
        std::string word;
        Applied result;
        in >> word >> result.index >> result.applied >> result.skipped >> result.loads;
        return result;
    }

    // The databases of the members dumped by ldb, every column family, after every member
    // reached the leader's applied index; the members are killed first (ldb opens the files
    // itself).
    std::vector<std::string> dump_databases(int leader) {
        const int64_t final_index = applied(leader).index;
        std::vector<std::string> paths;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(wait_until([&] { return applied(i).index >= final_index; }, 30000))
                << "member " << i;
            paths.push_back(_members[i]->request("dbpath", 5000));
        }
        std::vector<std::string> dumps;
        for (int i = 0; i < 3; ++i) {
            _members[i]->kill_now();
            const std::string path = paths[i].substr(std::min(paths[i].size(), size_t(7)));
            std::string all;
            for (const char* family : {"default", "register"}) {
                all += std::string("[") + family + "]\n" +
                       run_output(std::string(TOVRA_LDB) + " --db=" + path +
                                  " --column_family=" + family + " dump --hex 2>&1");
            }
            dumps.push_back(all);
        }
        return dumps;
    }

    // Puts count values on the leader, each acknowledged.
    void put_values(int leader, int count, const std::string& prefix) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ("ok ", _members[leader]->request("kv put " + prefix + std::to_string(i) +
                                                       " v" + std::to_string(i)));
        }
    }

    TempFolder _folder;
    std::unique_ptr<NetworkLab> _lab;
    std::vector<std::unique_ptr<KvProcess>> _members;
};

TEST_F(RegisterClusterTest, RestartReplaysOnlyEntriesAfterTheStoredIndex) {
    start_cluster(3600);
    int leader = wait_leader();
    ASSERT_GE(leader, 0);
    put_values(leader, 50, "k");
    const int follower = (leader + 1) % 3;
    ASSERT_TRUE(wait_until([&] { return applied(follower).applied >= 50; }, 20000));
    const int64_t stored = applied(follower).index;

    _members[follower]->kill_now();
    _members[follower]->start();
    // The stored index is known at once; the log replays once the leader tells what is
    // committed.
    EXPECT_TRUE(wait_until([&] { return applied(follower).index == stored; }, 20000));
    Applied after;
    ASSERT_TRUE(wait_until(
        [&] {
            after = applied(follower);
            return after.skipped >= 50 || after.applied > 0;
        },
        30000));
    // Without a snapshot the whole log is replayed: every entry is skipped, none applied again.
    EXPECT_EQ(0, after.applied);
    EXPECT_EQ(50, after.skipped);

    leader = wait_leader();
    ASSERT_GE(leader, 0);
    put_values(leader, 5, "later");
    ASSERT_TRUE(wait_until([&] { return applied(follower).applied == 5; }, 20000))
        << applied(follower).applied;
}

TEST_F(RegisterClusterTest, ALaggingMemberLoadsTheLeadersSnapshot) {
    if (access(TOVRA_LDB, X_OK) != 0) {
        GTEST_SKIP() << "ldb (rocksdb-tools) is missing";
    }
    start_cluster(3600);
    int leader = wait_leader();
    ASSERT_GE(leader, 0);
    put_values(leader, 10, "early");
    const int lagging = (leader + 1) % 3;
    _members[lagging]->kill_now();
    put_values(leader, 30, "missed");
    // Two snapshots: the log the lagging member needs is gone after them.
    ASSERT_EQ("ok", _members[leader]->request("snapshot", 20000));
    put_values(leader, 5, "between");
    ASSERT_EQ("ok", _members[leader]->request("snapshot", 20000));
    _members[lagging]->start();
    put_values(leader, 5, "late");
    ASSERT_TRUE(wait_until([&] { return applied(lagging).loads >= 1; }, 30000))
        << "the member never loaded a snapshot";
    const std::vector<std::string> dumps = dump_databases(leader);
    EXPECT_NE(std::string::npos, dumps[0].find("0x6D6973736564"));  // "missed"
    EXPECT_EQ(dumps[leader], dumps[lagging]);
    EXPECT_EQ(dumps[0], dumps[1]);
    EXPECT_EQ(dumps[0], dumps[2]);
}

TEST_F(RegisterClusterTest, HistoriesUnderFaultsAreLinearizableAndDatabasesEndAlike) {
    if (access(TOVRA_LDB, X_OK) != 0) {
        GTEST_SKIP() << "ldb (rocksdb-tools) is missing";
    }
    start_cluster(1);
    ASSERT_GE(wait_leader(), 0);
    const auto duration = std::chrono::seconds(is_stress_run() ? 180 : 8);
    const auto start = std::chrono::steady_clock::now();
    const auto now_us = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    std::mutex history_mutex;
    std::vector<KvOperation> history;
    std::atomic<bool> is_done(false);
    std::atomic<int> believed_leader(0);

    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&, client] {
            std::mt19937 random(client * 7919 + 1);
            int sequence = 0;
            while (!is_done.load()) {
                KvOperation op;
                op.client = client;
                op.key = "k" + std::to_string(random() % 3);
                const bool is_put = random() % 2 == 0;
                op.kind = is_put ? KvOperation::PUT : KvOperation::GET;
                if (is_put) {
                    op.value = std::to_string(client) + "." + std::to_string(++sequence);
                }
                const int member = believed_leader.load();
                op.invoke_us = now_us();
                const std::string answer = _members[member]->request(
                    is_put ? "kv put " + op.key + " " + op.value : "kv get " + op.key, 5000);
                op.return_us = now_us();
                if (answer == "err notleader" || (!is_put && answer.compare(0, 3, "ok ") != 0)) {
                    // Nothing happened: find the leader again.
                    if (answer == "err notleader" || answer.empty()) {
                        believed_leader = (member + 1 + random() % 2) % 3;
                    }
                    if (answer == "err notleader" || !is_put) {
                        continue;
                    }
                }
                op.completed = answer.compare(0, 3, "ok ") == 0;
                if (op.completed && !is_put) {
                    op.output = answer.substr(3);
                }
                std::lock_guard<std::mutex> lock(history_mutex);
                history.push_back(op);
            }
        });
    }

    // One fault at a time: kill -9 and restart, SIGSTOP and SIGCONT, and with the namespaces a
    // link down or an iptables DROP; each held for a while, then healed.
    std::mt19937 random(12345);
    std::vector<std::string> schedule;
    while (std::chrono::steady_clock::now() - start < duration) {
        const int member = random() % 3;
        const int kind = random() % (_lab->is_ready() ? 4 : 2);
        const auto hold = std::chrono::milliseconds(500 + random() % 1500);
        schedule.push_back("fault " + std::to_string(kind) + " on " + std::to_string(member));
        switch (kind) {
        case 0:
            _members[member]->kill_now();
            std::this_thread::sleep_for(hold);
            _members[member]->start();
            break;
        case 1:
            _members[member]->signal(SIGSTOP);
            std::this_thread::sleep_for(hold);
            _members[member]->signal(SIGCONT);
            break;
        case 2:
            EXPECT_EQ(0, _lab->set_link_up(member, false));
            std::this_thread::sleep_for(hold);
            EXPECT_EQ(0, _lab->set_link_up(member, true));
            break;
        default:
            EXPECT_EQ(0, _lab->set_dropping(member, true));
            std::this_thread::sleep_for(hold);
            EXPECT_EQ(0, _lab->set_dropping(member, false));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 1000));
    }
    is_done = true;
    for (std::thread& client : clients) {
        client.join();
    }

    size_t completed = 0;
    for (const KvOperation& op : history) {
        completed += op.completed ? 1 : 0;
    }
    EXPECT_GT(completed, 20u) << "too few operations ended to check anything";
    const raft::testing::LinearizabilityResult result =
        raft::testing::check_linearizable(history);
    EXPECT_TRUE(result.is_linearizable)
        << result.key << "\n"
        << result.explanation << "\n"
        << (::testing::Test::HasFailure() ? "" : raft::testing::describe_history(history));
    if (!result.is_conclusive) {
        printf("linearizability search inconclusive for some key: %s\n",
               result.explanation.c_str());
    }

    // Everything converges: one last write through the leader reaches every member, then the
    // three databases hold the same data in every column family.
    const int leader = wait_leader();
    ASSERT_GE(leader, 0);
    ASSERT_EQ("ok ", _members[leader]->request("kv put final done", 20000));
    const std::vector<std::string> dumps = dump_databases(leader);
    EXPECT_NE(std::string::npos, dumps[0].find("0x66696E616C"))  // "final"
        << dumps[0];
    EXPECT_EQ(dumps[0], dumps[1]);
    EXPECT_EQ(dumps[0], dumps[2]);
    printf("%zu operations (%zu ended), %zu faults%s\n", history.size(), completed,
           schedule.size(), _lab->is_ready() ? " in network namespaces" : " on loopback");
}

}  // namespace
}  // namespace tovrafs
