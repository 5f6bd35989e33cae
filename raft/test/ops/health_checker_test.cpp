// The health checker's verdicts over a scripted status source and clock.

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "raft/health_checker.h"

namespace raft {

DECLARE_bool(raft_enable_health_checker);
DECLARE_int32(raft_health_checker_interval_s);

namespace {

const int64_t kElectionTimeoutMs = 1000;

class HealthCheckerTest : public ::testing::Test {
protected:
    HealthCheckerTest()
        : _checker([this](std::vector<std::pair<NodeId, NodeStatus>>* out) { *out = _nodes; },
                   [this] { return _now_ms; }) {}

    static PeerId peer(int i) { return PeerId("127.0.0.1:" + std::to_string(8100 + i) + ":0"); }
    static NodeId node_id() { return NodeId("g", peer(0)); }

    // A leader at last index 100 whose followers are described by the texts: "ok", "dead",
    // "installing", "behind", "dead+installing" or "invalid".
    NodeStatus leader(const std::vector<std::string>& followers) {
        NodeStatus status;
        status.state = STATE_LEADER;
        status.election_timeout_ms = kElectionTimeoutMs;
        status.catchup_margin = 10;
        status.last_index = 100;
        for (size_t i = 0; i < followers.size(); ++i) {
            PeerStatus& f = status.stable_followers[peer(int(i) + 1)];
            const std::string& kind = followers[i];
            f.valid = kind != "invalid";
            f.last_rpc_send_timestamp = _now_ms;
            f.next_index = 101;
            if (kind.find("dead") != std::string::npos) {
                f.last_rpc_send_timestamp = _now_ms - kElectionTimeoutMs - 1;
            }
            f.installing_snapshot = kind.find("installing") != std::string::npos;
            if (kind == "behind") {
                f.next_index = 80;
            }
        }
        return status;
    }

    // One pass over status; the finding, or nullptr-like empty reasons when healthy.
    UnhealthyStatus pass(const NodeStatus& status) {
        _nodes = {{node_id(), status}};
        _checker.run();
        UnhealthyStatus found;
        _checker.stat_unhealthy_node(node_id(), &found);
        return found;
    }

    static std::string text(const std::set<UnhealthyReason>& reasons) {
        std::ostringstream os;
        os << reasons;
        return os.str();
    }

    gflags::FlagSaver _flag_saver;
    std::vector<std::pair<NodeId, NodeStatus>> _nodes;
    int64_t _now_ms = 1000000;
    HealthChecker _checker;
};

TEST_F(HealthCheckerTest, LeaderWritabilityTable) {
    const struct {
        const char* name;
        std::vector<std::string> followers;
        const char* reasons;
        size_t dead, installing, uncatchup;
    } cases[] = {
        {"alone", {}, "only one valid replica in group", 0, 0, 0},
        {"three, all caught up", {"ok", "ok"}, "", 0, 0, 0},
        {"three, one dead one installing", {"dead", "installing"}, "maybe unwrittable", 1, 1, 0},
        {"three, one behind", {"behind", "ok"}, "", 0, 0, 0},
        {"five, two up two dead", {"ok", "ok", "dead", "dead"}, "", 0, 0, 0},
        {"five, one up three dead", {"ok", "dead", "dead", "dead"}, "maybe unwrittable", 3, 0, 0},
        {"dead and installing counts as dead", {"dead+installing", "behind"}, "maybe unwrittable",
         1, 0, 1},
        {"invalid followers are neither counted nor listed", {"invalid", "invalid"},
         "maybe unwrittable", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UnhealthyStatus found = pass(leader(c.followers));
        EXPECT_EQ(c.reasons, text(found.reasons));
        EXPECT_EQ(c.dead, found.dead_followers.size());
        EXPECT_EQ(c.installing, found.installing_snapshot_followers.size());
        EXPECT_EQ(c.uncatchup, found.uncatchup_followers.size());
    }
}

TEST_F(HealthCheckerTest, DeadOnlyOneMillisecondPastTheElectionTimeout) {
    NodeStatus status = leader({"ok", "ok"});
    for (auto& f : status.stable_followers) {
        f.second.last_rpc_send_timestamp = _now_ms - kElectionTimeoutMs;
    }
    EXPECT_TRUE(pass(status).reasons.empty());
    _now_ms += 1;
    const UnhealthyStatus found = pass(status);
    EXPECT_EQ("maybe unwrittable", text(found.reasons));
    EXPECT_EQ(2u, found.dead_followers.size());
}

TEST_F(HealthCheckerTest, PendingEntriesFromTwoHundred) {
    NodeStatus status;
    status.state = STATE_FOLLOWER;
    status.pending_queue_size = 199;
    EXPECT_TRUE(pass(status).reasons.empty());
    status.pending_queue_size = 200;
    const UnhealthyStatus found = pass(status);
    EXPECT_EQ("too many pending logs", text(found.reasons));
    EXPECT_EQ(200, found.pending_log_size);
}

TEST_F(HealthCheckerTest, IndexThatDoesNotMoveForTwentySecondsIsHung) {
    NodeStatus status;
    status.state = STATE_FOLLOWER;
    status.pending_index = 7;
    status.applying_index = 5;
    EXPECT_TRUE(pass(status).reasons.empty());
    _now_ms += 19999;
    EXPECT_TRUE(pass(status).reasons.empty());
    _now_ms += 1;
    UnhealthyStatus found = pass(status);
    EXPECT_EQ("applying thread hung, pending log hung", text(found.reasons));
    EXPECT_EQ(7, found.hung_pending_index);
    EXPECT_EQ(5, found.hung_applying_index);
    _now_ms += 5000;
    EXPECT_EQ(2u, pass(status).reasons.size());

    // A new index starts the count again; a pass with both at 0 forgets the node.
    status.applying_index = 6;
    found = pass(status);
    EXPECT_EQ("pending log hung", text(found.reasons));
    status.pending_index = 0;
    status.applying_index = 0;
    EXPECT_TRUE(pass(status).reasons.empty());
    status.pending_index = 7;
    _now_ms += 30000;
    EXPECT_TRUE(pass(status).reasons.empty());
}

TEST_F(HealthCheckerTest, ReasonsPrintInAscendingOrder) {
    NodeStatus status;
    status.state = STATE_ERROR;
    status.quorum_may_dead = true;
    EXPECT_EQ("state error, quorum dead", text(pass(status).reasons));
    std::ostringstream os;
    os << UnhealthyReason(42);
    EXPECT_EQ("", os.str());
}

TEST_F(HealthCheckerTest, QueriesFollowTheSwitch) {
    UnhealthyStatus found;
    std::vector<UnhealthyStatus> all;
    EXPECT_EQ(ENOENT, _checker.stat_unhealthy_node(node_id(), &found).error_code());
    EXPECT_TRUE(_checker.list_unhealthy_nodes(&all).ok());
    EXPECT_TRUE(all.empty());

    pass(leader({}));
    EXPECT_TRUE(_checker.list_unhealthy_nodes(&all).ok());
    EXPECT_EQ(1u, all.size());

    FLAGS_raft_enable_health_checker = false;
    const base::Status st = _checker.stat_unhealthy_node(node_id(), &found);
    EXPECT_EQ(EINVAL, st.error_code());
    EXPECT_STREQ("health checker is disabled", st.error_cstr());
    _checker.run();
    FLAGS_raft_enable_health_checker = true;
    EXPECT_EQ(ENOENT, _checker.stat_unhealthy_node(node_id(), &found).error_code());
}

TEST_F(HealthCheckerTest, IntervalMustBePositive) {
    EXPECT_TRUE(gflags::SetCommandLineOption("raft_health_checker_interval_s", "0").empty());
    EXPECT_TRUE(gflags::SetCommandLineOption("raft_health_checker_interval_s", "-1").empty());
    EXPECT_FALSE(gflags::SetCommandLineOption("raft_health_checker_interval_s", "3").empty());
    EXPECT_EQ(3, FLAGS_raft_health_checker_interval_s);
}

}  // namespace
}  // namespace raft
