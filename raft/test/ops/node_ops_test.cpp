// Leadership transfer, read-only mode, status and description on in-process groups.

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <sstream>

#include "raft/health_checker.h"
#include "raft/node.h"
#include "raft/test/node/node_test_util.h"
#include "raft/util.h"

namespace raft {

DECLARE_bool(raft_enable_append_entries_cache);

namespace testing {
namespace {

NodeImpl* impl(Member& m) { return NodeTestPeer::impl(m.node.get()); }

class NodeOpsTest : public ::testing::Test {
protected:
    static int start_group(Cluster* cluster) {
        const int leader = cluster->start_with_committed_leader();
        EXPECT_GE(leader, 0);
        return leader;
    }
    static int follower_of(const Cluster& cluster, int leader, int nth = 0) {
        for (int i = 0; i < cluster.size(); ++i) {
            if (i != leader && nth-- == 0) {
                return i;
            }
        }
        return -1;
    }
};

TEST_F(NodeOpsTest, FetchingASnapshotNeedsSnapshotStorage) {
    Cluster cluster("fetch_without_snapshots", 1);
    ASSERT_EQ(0, cluster.start(0, nullptr));
    SynchronizedClosure done;
    cluster.member(0).node->fetch_snapshot(cluster.member(0).peer, 10, nullptr, &done);
    done.wait();
    EXPECT_EQ(EINVAL, done.status().error_code());
    EXPECT_EQ("snapshot is not supported", done.status().error_str());
    cluster.member(0).node->cancel_fetch_snapshot();  // nothing to cancel
}

TEST_F(NodeOpsTest, TransferRefusalsLeaveTheLeaderLeading) {
    Cluster cluster("transfer_refusals", 3);
    const int leader = start_group(&cluster);
    Node* node = cluster.member(leader).node.get();
    const int64_t term = impl(cluster.member(leader))->current_term();
    const struct {
        const char* name;
        PeerId target;
        int expected;
    } cases[] = {
        {"to itself", cluster.member(leader).peer, 0},
        {"to a peer outside the group", PeerId("127.0.0.1:1:0"), EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, node->transfer_leadership_to(c.target));
        EXPECT_EQ(STATE_LEADER, impl(cluster.member(leader))->state());
        EXPECT_EQ(term, impl(cluster.member(leader))->current_term());
    }
    const int follower = follower_of(cluster, leader);
    EXPECT_EQ(EPERM, cluster.member(follower).node->transfer_leadership_to(ANY_PEER));
}

TEST_F(NodeOpsTest, TransferToAnyPeerWithoutCandidateFails) {
    Cluster cluster("transfer_alone", 1);
    cluster.start_all();
    ASSERT_EQ(0, cluster.wait_leader());
    ASSERT_TRUE(cluster.apply(0, "first").ok());
    EXPECT_EQ(-1, cluster.member(0).node->transfer_leadership_to(ANY_PEER));
    EXPECT_EQ(STATE_LEADER, impl(cluster.member(0))->state());
}

TEST_F(NodeOpsTest, TransferHandsLeadershipToTheTarget) {
    Cluster cluster("transfer_done", 3);
    const int leader = start_group(&cluster);
    const int target = follower_of(cluster, leader);
    ASSERT_EQ(0, cluster.member(leader).node->transfer_leadership_to(cluster.member(target).peer));
    EXPECT_TRUE(wait_until([&] { return cluster.member(target).node->is_leader(); }));
    EXPECT_TRUE(cluster.apply(target, "after").ok());
}

TEST_F(NodeOpsTest, TransferThatTimesOutLeadsAgainInTheSameTerm) {
    Cluster cluster("transfer_timeout", 3, 600);
    const int leader = start_group(&cluster);
    const int target = follower_of(cluster, leader);
    cluster.injector().isolate(cluster.member(target).peer);
    NodeImpl* node = impl(cluster.member(leader));
    const int64_t term = node->current_term();
    ASSERT_EQ(0, node->transfer_leadership_to(cluster.member(target).peer));
    EXPECT_EQ(STATE_TRANSFERRING, node->state());
    EXPECT_EQ(EBUSY, node->transfer_leadership_to(cluster.member(target).peer));
    std::vector<PeerId> peers;
    EXPECT_EQ(EPERM, node->list_peers(&peers).error_code());
    EXPECT_EQ(EBUSY, cluster.apply(leader, "refused").error_code());
    EXPECT_TRUE(wait_until([&] { return node->state() == STATE_LEADER; }, 5000));
    EXPECT_EQ(term, node->current_term());
    EXPECT_TRUE(cluster.apply(leader, "accepted again").ok());
}

TEST_F(NodeOpsTest, ReadonlyLeaderRefusesUserEntries) {
    Cluster cluster("readonly_leader", 3);
    const int leader = start_group(&cluster);
    Node* node = cluster.member(leader).node.get();
    node->enter_readonly_mode();
    EXPECT_TRUE(node->readonly());
    EXPECT_EQ(EREADONLY, cluster.apply(leader, "refused").error_code());
    EXPECT_EQ(10016, EREADONLY);
    node->leave_readonly_mode();
    EXPECT_FALSE(node->readonly());
    EXPECT_TRUE(cluster.apply(leader, "accepted").ok());
}

TEST_F(NodeOpsTest, MajorityReadonlyFlagFollowsTheFollowers) {
    Cluster cluster("readonly_majority", 3);
    const int leader = start_group(&cluster);
    Node* node = cluster.member(leader).node.get();
    Node* first = cluster.member(follower_of(cluster, leader, 0)).node.get();
    Node* second = cluster.member(follower_of(cluster, leader, 1)).node.get();

    first->enter_readonly_mode();
    // Two of three stay writable: the leader must go on accepting entries.
    ASSERT_TRUE(wait_until([&] {
        NodeStatus status;
        node->get_status(&status);
        for (const auto& follower : status.stable_followers) {
            if (follower.second.readonly_index != 0) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_FALSE(node->readonly());
    EXPECT_TRUE(cluster.apply(leader, "two writable").ok());

    second->enter_readonly_mode();
    EXPECT_TRUE(wait_until([&] { return node->readonly(); }));
    EXPECT_EQ(EREADONLY, cluster.apply(leader, "one writable").error_code());

    first->leave_readonly_mode();
    EXPECT_TRUE(wait_until([&] { return !node->readonly(); }));
    EXPECT_TRUE(cluster.apply(leader, "writable again").ok());
}

TEST_F(NodeOpsTest, StatusOfLeaderAndFollower) {
    Cluster cluster("status", 4);
    Configuration three;
    for (int i = 0; i < 3; ++i) {
        three.add_peer(cluster.member(i).peer);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, cluster.start(i, &three));
    }
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    ASSERT_TRUE(cluster.apply(leader, "x").ok());

    NodeStatus fresh;
    EXPECT_EQ(STATE_END, fresh.state);
    EXPECT_EQ(-1, fresh.last_index);

    const int follower = follower_of(cluster, leader);
    ASSERT_TRUE(wait_until([&] {
        NodeStatus status;
        cluster.member(follower).node->get_status(&status);
        return status.leader_id == cluster.member(leader).peer;
    }));
    NodeStatus status;
    cluster.member(follower).node->get_status(&status);
    EXPECT_EQ(STATE_FOLLOWER, status.state);
    EXPECT_TRUE(status.stable_followers.empty());
    EXPECT_TRUE(status.unstable_followers.empty());
    EXPECT_EQ(0, status.pending_queue_size);

    // The fourth member never starts: its replicator exists while the change waits for it.
    SynchronizedClosure adding;
    cluster.member(leader).node->add_peer(cluster.member(3).peer, &adding);
    ASSERT_TRUE(wait_until([&] {
        NodeStatus s;
        cluster.member(leader).node->get_status(&s);
        return s.unstable_followers.count(cluster.member(3).peer) == 1;
    }));
    NodeStatus leader_status;
    cluster.member(leader).node->get_status(&leader_status);
    EXPECT_EQ(STATE_LEADER, leader_status.state);
    EXPECT_EQ(cluster.member(leader).peer, leader_status.leader_id);
    EXPECT_EQ(2u, leader_status.stable_followers.size());
    for (const auto& f : leader_status.stable_followers) {
        EXPECT_NE(cluster.member(3).peer, f.first);
        EXPECT_TRUE(f.second.valid);
    }
    adding.wait();
}

TEST_F(NodeOpsTest, DescribeShowsRoleAndLinksPeers) {
    Cluster cluster("describe", 3);
    const int leader = start_group(&cluster);
    std::ostringstream leader_text;
    impl(cluster.member(leader))->describe(leader_text, false);
    EXPECT_NE(std::string::npos, leader_text.str().find("state: LEADER\r\n"));
    EXPECT_NE(std::string::npos,
              leader_text.str().find("changing_conf: NO    stage: STAGE_NONE\r\n"));
    EXPECT_NE(std::string::npos, leader_text.str().find("replicator_"));

    const int follower = follower_of(cluster, leader);
    ASSERT_TRUE(wait_until([&] { return !cluster.member(follower).node->leader_id().is_empty(); }));
    std::ostringstream html;
    impl(cluster.member(follower))->describe(html, true);
    const std::string page = html.str();
    EXPECT_EQ(std::string::npos, page.find("changing_conf"));
    EXPECT_NE(std::string::npos, page.find("last_msg_to_now: "));
    EXPECT_EQ(std::string::npos, page.find("\r\n"));
    const PeerId& self = cluster.member(follower).peer;
    const PeerId& other = cluster.member(leader).peer;
    const std::string link = std::string("leader: <a href=\"http://") +
                             base::endpoint2str(other.addr).c_str() + "/raft_stat/describe\">" +
                             other.to_string() + "</a><br>";
    EXPECT_NE(std::string::npos, page.find(link)) << page;
    EXPECT_EQ(std::string::npos, page.find(">" + self.to_string() + "</a>"));
    EXPECT_NE(std::string::npos, page.find(" " + self.to_string()));
}

TEST_F(NodeOpsTest, DescribeShowsTheHealthCheckersFindings) {
    Cluster cluster("describe_health", 1);
    cluster.start_all();
    ASSERT_EQ(0, cluster.wait_leader());
    HealthChecker::GetInstance()->run();
    std::ostringstream text;
    impl(cluster.member(0))->describe(text, false);
    EXPECT_NE(std::string::npos, text.str().find("unhealthy: only one valid replica in group\r\n"))
        << text.str();
    std::ostringstream html;
    impl(cluster.member(0))->describe(html, true);
    EXPECT_NE(std::string::npos,
              html.str().find("<font color=\"#FF0000\">unhealthy: only one valid replica in "
                              "group<br></font>"));
}

// Followers that receive pipelined requests out of order park them and still end with the
// leader's log, entry for entry.
TEST_F(NodeOpsTest, PipelinedReplicationWithReorderingKeepsLogsEqual) {
    gflags::FlagSaver saver;
    FLAGS_raft_max_parallel_append_entries_rpc_num = 4;
    FLAGS_raft_enable_append_entries_cache = true;
    FLAGS_raft_max_entries_size = 4;
    Cluster cluster("pipeline", 3, 1000);
    const int leader = start_group(&cluster);
    cluster.injector().set_reorder_max_delay_ms(8);
    const int proposals = is_stress_run() ? 5000 : 300;
    std::vector<std::unique_ptr<SynchronizedClosure>> dones;
    std::vector<base::IOBuf> payloads(proposals);
    for (int i = 0; i < proposals; ++i) {
        dones.emplace_back(new SynchronizedClosure);
        payloads[i].append("entry " + std::to_string(i));
        Task task;
        task.data = &payloads[i];
        task.done = dones.back().get();
        cluster.member(leader).node->apply(task);
    }
    for (auto& done : dones) {
        ASSERT_EQ(0, done->timed_wait(base::milliseconds_from_now(30000)));
        ASSERT_TRUE(done->status().ok()) << done->status();
    }
    ASSERT_TRUE(cluster.wait_applied(size_t(proposals) + 1, 30000));
    const std::vector<std::string> expected = cluster.member(leader).fsm->applied();
    for (int i = 0; i < cluster.size(); ++i) {
        EXPECT_EQ(expected, cluster.member(i).fsm->applied()) << "member " << i;
    }
}

TEST(HtmlEscapeTest, MarkupBecomesText) {
    EXPECT_EQ("&lt;script&gt;a&amp;b&quot;c&#39;&lt;/script&gt;",
              html_escape("<script>a&b\"c'</script>"));
    EXPECT_EQ("group_1", html_escape("group_1"));
}

}  // namespace
}  // namespace testing
}  // namespace raft
