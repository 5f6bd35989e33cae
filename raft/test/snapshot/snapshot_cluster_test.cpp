// Groups whose members keep snapshots: a follower left behind the leader's compacted log comes
// back through InstallSnapshot, a restart loads the newest snapshot then replays the log, the
// snapshot refusals, and the leader's timeout-now and install requests as a follower sees them.

#include <errno.h>

#include <set>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "raft/node.h"
#include "raft/remote_file_copier.h"
#include "raft/snapshot_executor.h"
#include "raft/test/snapshot/snapshot_test_util.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"

namespace raft {

DECLARE_bool(raft_enable_leader_lease);
DECLARE_int32(raft_max_segment_size);

namespace testing {
namespace {

int64_t last_snapshot_index(SnapshotMember& m) {
    return NodeTestPeer::impl(m.node.get())->last_snapshot_index();
}

void apply_many(SnapshotCluster* cluster, int leader, int from, int count) {
    for (int i = from; i < from + count; ++i) {
        ASSERT_TRUE(cluster->apply(leader, "entry" + std::to_string(i)).ok()) << i;
    }
}

TEST(SnapshotClusterTest, FollowerBehindACompactedLogRejoinsThroughInstallSnapshot) {
    SnapshotCluster cluster("install", 3);
    cluster.start_all();
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    const int lagging = (leader + 1) % 3;
    apply_many(&cluster, leader, 0, 10);
    ASSERT_TRUE(cluster.wait_applied(10));
    cluster.injector().isolate(cluster.member(lagging).peer);
    // Two snapshots: the second lets the log drop everything the first one covers.
    apply_many(&cluster, leader, 10, 20);
    ASSERT_TRUE(cluster.snapshot(leader).ok());
    apply_many(&cluster, leader, 30, 20);
    ASSERT_TRUE(cluster.snapshot(leader).ok());
    const int64_t snapshot_index = last_snapshot_index(cluster.member(leader));
    ASSERT_GT(snapshot_index, 30);
    LogManager* log = NodeTestPeer::log_manager(NodeTestPeer::impl(cluster.member(leader).node.get()));
    ASSERT_GT(log->first_log_index(), cluster.member(lagging).fsm->last_applied_index() + 1);

    cluster.injector().heal();
    ASSERT_TRUE(wait_until(
        [&] { return cluster.member(lagging).fsm->applied().size() == 50u; }, 20000));
    EXPECT_EQ(cluster.member(leader).fsm->applied(), cluster.member(lagging).fsm->applied());
    EXPECT_EQ(1, cluster.member(lagging).fsm->loads());
    // The executor records the snapshot once the state machine has loaded it.
    EXPECT_TRUE(wait_until(
        [&] { return last_snapshot_index(cluster.member(lagging)) == snapshot_index; }));
    const std::string name = snapshot_name(snapshot_index);
    EXPECT_EQ(tree_contents(cluster.member(leader).snapshot_dir() + "/" + name),
              tree_contents(cluster.member(lagging).snapshot_dir() + "/" + name));
    // Entries after the snapshot still flow.
    ASSERT_TRUE(cluster.apply(leader, "after").ok());
    ASSERT_TRUE(cluster.wait_applied(51));
    EXPECT_EQ(0, cluster.member(lagging).fsm->error_count());
}

// The snapshot timer compacts the log of a group with small segments while a follower is down.
TEST(SnapshotClusterTest, StoppedFollowerRejoinsAfterTimedSnapshots) {
    const int32_t saved_segment_size = FLAGS_raft_max_segment_size;
    FLAGS_raft_max_segment_size = 1024;
    SnapshotCluster cluster("timer", 3, 1);
    cluster.start_all();
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    const int stopped = (leader + 1) % 3;
    apply_many(&cluster, leader, 0, 5);
    ASSERT_TRUE(cluster.wait_applied(5));
    cluster.stop(stopped);
    LogManager* log =
        NodeTestPeer::log_manager(NodeTestPeer::impl(cluster.member(leader).node.get()));
    int next = 5;
    // Two timed snapshots with entries between them let the log drop its head.
    ASSERT_TRUE(wait_until(
        [&] {
            EXPECT_TRUE(cluster.apply(leader, "entry" + std::to_string(next++)).ok());
            return log->first_log_index() > 6;
        },
        20000));
    ASSERT_EQ(0, cluster.start(stopped));
    ASSERT_TRUE(wait_until(
        [&] { return cluster.member(stopped).fsm->applied().size() == size_t(next); }, 20000));
    EXPECT_EQ(cluster.member(leader).fsm->applied(), cluster.member(stopped).fsm->applied());
    EXPECT_GE(cluster.member(stopped).fsm->loads(), 1);
    FLAGS_raft_max_segment_size = saved_segment_size;
}

TEST(SnapshotClusterTest, RestartLoadsTheNewestSnapshotThenReplaysTheLog) {
    SnapshotCluster cluster("restart", 1);
    cluster.start_all();
    ASSERT_EQ(0, cluster.wait_leader());
    apply_many(&cluster, 0, 0, 10);
    ASSERT_TRUE(cluster.snapshot(0).ok());
    apply_many(&cluster, 0, 10, 5);
    const std::vector<std::string> before = cluster.member(0).fsm->applied();
    cluster.stop(0);
    ASSERT_EQ(0, cluster.start(0));
    EXPECT_EQ(1, cluster.member(0).fsm->loads());
    ASSERT_TRUE(wait_until([&] { return cluster.member(0).fsm->applied().size() >= 15u; }));
    EXPECT_EQ(before, cluster.member(0).fsm->applied());
}

// A bootstrap past index 0 stores the state machine's state as a snapshot, then the
// configuration right after it.
TEST(SnapshotClusterTest, BootstrapAfterAnIndexStartsFromASnapshot) {
    SnapshotCluster cluster("boot", 1);
    SnapshotFsm fsm;
    BootstrapOptions options;
    options.group_conf = cluster.conf();
    options.last_log_index = 10;
    options.fsm = &fsm;
    options.log_uri = "local://" + cluster.member(0).dir + "/log";
    options.stable_uri = "local://" + cluster.member(0).dir + "/stable";
    options.snapshot_uri = "local://" + cluster.member(0).snapshot_dir();
    ASSERT_EQ(0, bootstrap(options));
    EXPECT_TRUE(base::PathExists(
        base::FilePath(cluster.member(0).snapshot_dir() + "/" + snapshot_name(10))));
    ASSERT_EQ(0, cluster.start(0));
    EXPECT_EQ(1, cluster.member(0).fsm->loads());
    EXPECT_EQ(10, last_snapshot_index(cluster.member(0)));
    ASSERT_EQ(0, cluster.wait_leader());
    ASSERT_TRUE(cluster.apply(0, "first").ok());
    // 11: the bootstrap configuration, 12: the new leader's configuration entry.
    EXPECT_EQ(13, cluster.member(0).fsm->last_applied_index());
}

TEST(SnapshotClusterTest, SnapshotRefusals) {
    SnapshotCluster cluster("refusals", 1);
    cluster.start_all();
    ASSERT_EQ(0, cluster.wait_leader());
    apply_many(&cluster, 0, 0, 3);
    SnapshotMember& m = cluster.member(0);

    m.fsm->hold_saves(true);
    SynchronizedClosure first;
    m.node->snapshot(&first);
    // The save reaches the held state machine on its queue thread.
    zthread_usleep(100 * 1000);
    base::Status second = cluster.snapshot(0);
    EXPECT_EQ(EBUSY, second.error_code());
    EXPECT_STREQ("Is saving anther snapshot", second.error_cstr());
    m.fsm->hold_saves(false);
    first.wait();
    EXPECT_TRUE(first.status().ok()) << first.status();
    EXPECT_EQ(4, last_snapshot_index(m));  // the configuration entry and three data entries

    // Nothing applied since: nothing saved, and no error.
    EXPECT_TRUE(cluster.snapshot(0).ok());
    EXPECT_EQ(4, last_snapshot_index(m));

    SynchronizedClosure shut;
    m.node->shutdown(&shut);
    shut.wait();
    base::Status after = cluster.snapshot(0);
    EXPECT_EQ(EPERM, after.error_code());
    EXPECT_STREQ("Is stopped", after.error_cstr());
}

class FollowerRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        cluster_.reset(new SnapshotCluster("requests", 3));
        cluster_->start_all();
        leader_ = cluster_->wait_leader();
        ASSERT_GE(leader_, 0);
        ASSERT_TRUE(cluster_->apply(leader_, "x").ok());
        follower_ = (leader_ + 1) % 3;
        other_ = (leader_ + 2) % 3;
        // A follower the commit did not wait for could be behind, and then could not win the
        // election a hand-over starts.
        ASSERT_TRUE(wait_until([&] {
            return cluster_->member(follower_).fsm->last_applied_index() >=
                   cluster_->member(leader_).fsm->last_applied_index();
        }));
        ASSERT_EQ(0, channel_.Init(cluster_->member(follower_).peer.addr, nullptr));
        term_ = NodeTestPeer::impl(cluster_->member(leader_).node.get())->current_term();
    }
    TimeoutNowResponse timeout_now(int from, int64_t term, zelno::rpc::Controller* cntl) {
        TimeoutNowRequest request;
        request.set_group_id("requests");
        request.set_server_id(cluster_->member(from).peer.to_string());
        request.set_peer_id(cluster_->member(follower_).peer.to_string());
        request.set_term(term);
        TimeoutNowResponse response;
        RaftService_Stub(&channel_).timeout_now(cntl, &request, &response, nullptr);
        return response;
    }

    std::unique_ptr<SnapshotCluster> cluster_;
    zelno::rpc::Channel channel_;
    int leader_ = -1;
    int follower_ = -1;
    int other_ = -1;
    int64_t term_ = 0;
};

TEST_F(FollowerRequestTest, TimeoutNowFromTheLeaderAnswersTheNextTerm) {
    ASSERT_FALSE(FLAGS_raft_enable_leader_lease);
    zelno::rpc::Controller refused;
    // Only the leader the follower follows may hand over.
    TimeoutNowResponse response = timeout_now(other_, term_, &refused);
    ASSERT_FALSE(refused.Failed()) << refused.ErrorText();
    EXPECT_FALSE(response.success());
    EXPECT_EQ(term_, response.term());
    zelno::rpc::Controller accepted;
    response = timeout_now(leader_, term_, &accepted);
    ASSERT_FALSE(accepted.Failed()) << accepted.ErrorText();
    EXPECT_TRUE(response.success());
    EXPECT_EQ(term_ + 1, response.term());
    EXPECT_TRUE(wait_until([&] { return cluster_->member(follower_).fsm->is_leader(); }));
}

TEST_F(FollowerRequestTest, InstallSnapshotMustComeFromTheLeaderAndNameIt) {
    struct Case {
        const char* what;
        int from;
        std::string uri;
        int expected_code;
    };
    const std::string leader_addr =
        base::endpoint2str(cluster_->member(leader_).peer.addr).c_str();
    const std::string other_addr = base::endpoint2str(cluster_->member(other_).peer.addr).c_str();
    const Case cases[] = {
        {"uri naming another member", leader_, "remote://" + other_addr + "/7", EINVAL},
        {"uri naming no address", leader_, "remote://x/7", EINVAL},
    };
    for (const Case& c : cases) {
        InstallSnapshotRequest request;
        request.set_group_id("requests");
        request.set_server_id(cluster_->member(c.from).peer.to_string());
        request.set_peer_id(cluster_->member(follower_).peer.to_string());
        request.set_term(term_);
        request.mutable_meta()->set_last_included_index(1000);
        request.mutable_meta()->set_last_included_term(term_);
        request.set_uri(c.uri);
        InstallSnapshotResponse response;
        zelno::rpc::Controller cntl;
        RaftService_Stub(&channel_).install_snapshot(&cntl, &request, &response, nullptr);
        EXPECT_EQ(c.expected_code, cntl.ErrorCode()) << c.what << ": " << cntl.ErrorText();
    }
    EXPECT_EQ(0, last_snapshot_index(cluster_->member(follower_)));
}

TEST_F(FollowerRequestTest, ExploreAndReadCommittedLogs) {
    ASSERT_TRUE(cluster_->apply(leader_, "y").ok());
    ASSERT_TRUE(cluster_->wait_applied(2));
    RaftService_Stub stub(&channel_);
    ExploreRequest explore;
    explore.set_group_id("requests");
    explore.set_peer_id(cluster_->member(follower_).peer.to_string());
    ExploreResponse explored;
    zelno::rpc::Controller explore_cntl;
    stub.explore(&explore_cntl, &explore, &explored, nullptr);
    ASSERT_FALSE(explore_cntl.Failed()) << explore_cntl.ErrorText();
    EXPECT_EQ(cluster_->member(leader_).peer.to_string(), explored.leader_id());
    const int64_t committed = explored.last_committed_index();
    ASSERT_GE(committed, 3);

    struct Case {
        int64_t first_index;
        int64_t count;
        int expected_code;
        int expected_entries;
    };
    const Case cases[] = {
        {committed + 2, 10, ENOMOREUSERLOG, 0},
        {committed + 1, 10, 0, 0},
        {1, 0, 0, 0},
        {committed - 1, 10, 0, 2},
    };
    for (const Case& c : cases) {
        ReadCommittedLogsRequest request;
        request.set_group_id("requests");
        request.set_peer_id(cluster_->member(follower_).peer.to_string());
        request.set_first_index(c.first_index);
        request.set_count(c.count);
        ReadCommittedLogsResponse response;
        zelno::rpc::Controller cntl;
        stub.read_committed_logs(&cntl, &request, &response, nullptr);
        EXPECT_EQ(c.expected_code, cntl.ErrorCode()) << c.first_index << " " << cntl.ErrorText();
        EXPECT_EQ(c.expected_entries, response.entries_size()) << c.first_index;
    }

    UserLog user_log;
    Node* node = cluster_->member(follower_).node.get();
    ASSERT_TRUE(node->read_committed_user_log(1, &user_log).ok());
    EXPECT_EQ("x", user_log.log_data().to_string());
    EXPECT_EQ(EINVAL, node->read_committed_user_log(0, &user_log).error_code());
    EXPECT_EQ(ENOMOREUSERLOG, node->read_committed_user_log(committed + 5, &user_log).error_code());
}

TEST_F(FollowerRequestTest, TailSnapshotServesTheNewestFromAKeptReaderThatExpires) {
    const int32_t saved_expire = FLAGS_raft_fetch_snapshot_reader_expire_time_s;
    FLAGS_raft_fetch_snapshot_reader_expire_time_s = 2;
    SnapshotService_Stub stub(&channel_);
    auto tail = [&](const std::string& peer_id, int64_t index, TailSnapshotResponse* response,
                    zelno::rpc::Controller* cntl) {
        TailSnapshotRequest request;
        request.set_group_id("requests");
        request.set_peer_id(peer_id);
        if (index >= 0) {
            request.set_last_snapshot_index(index);
        }
        stub.tail_snapshot(cntl, &request, response, nullptr);
    };
    const std::string follower = cluster_->member(follower_).peer.to_string();
    {
        TailSnapshotResponse response;
        zelno::rpc::Controller cntl;
        tail(follower, 0, &response, &cntl);
        EXPECT_EQ(EIO, cntl.ErrorCode()) << cntl.ErrorText();
    }
    ASSERT_TRUE(cluster_->snapshot(follower_).ok());
    const int64_t index = last_snapshot_index(cluster_->member(follower_));
    struct Case {
        const char* what;
        std::string peer_id;
        int64_t index;
        int expected_code;
    };
    const Case cases[] = {
        {"not the newest", follower, index - 1, EINVAL},
        {"no index: a learner, none here", follower, -1, ENOENT},
        {"bad peer", "localhost", index, EINVAL},
        {"the newest", follower, index, 0},
    };
    std::string uri;
    for (const Case& c : cases) {
        TailSnapshotResponse response;
        zelno::rpc::Controller cntl;
        tail(c.peer_id, c.index, &response, &cntl);
        EXPECT_EQ(c.expected_code, cntl.ErrorCode()) << c.what << ": " << cntl.ErrorText();
        if (c.expected_code == 0) {
            EXPECT_TRUE(response.success());
            EXPECT_EQ(index, response.meta().last_included_index());
            uri = response.uri();
        }
    }
    // The kept reader serves the snapshot's files until it expires.
    RemoteFileCopier copier;
    ASSERT_EQ(0, copier.init(uri, default_file_system(), nullptr));
    base::IOBuf out;
    bool is_eof = false;
    EXPECT_EQ(0, copier.read_piece_of_file(&out, "data", 0, 100, 2000, &is_eof));
    EXPECT_TRUE(wait_until(
        [&] { return copier.read_piece_of_file(&out, "data", 0, 100, 2000, &is_eof) == ENOENT; },
        5000));
    FLAGS_raft_fetch_snapshot_reader_expire_time_s = saved_expire;
}

TEST(SnapshotNodeTest, NodeWithoutSnapshotsRefusesSnapshot) {
    Cluster cluster("nosnap", 1);
    cluster.start_all();
    ASSERT_EQ(0, cluster.wait_leader());
    SynchronizedClosure done;
    cluster.member(0).node->snapshot(&done);
    done.wait();
    EXPECT_EQ(EINVAL, done.status().error_code());
    EXPECT_STREQ("Snapshot is not supported", done.status().error_cstr());
}

}  // namespace
}  // namespace testing
}  // namespace raft
