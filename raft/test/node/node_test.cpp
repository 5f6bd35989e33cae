// The life cycle of a node, its proposals, its timers and the Raft service entry.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "raft/batch_counters.h"
#include "raft/log_manager.h"
#include "raft/node_manager.h"
#include "raft/test/node/node_test_util.h"
#include "raft/test/support/test_support.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/errno.h"

namespace raft {

DECLARE_int32(raft_election_heartbeat_factor);

namespace testing {
namespace {

class WaitableClosure : public SynchronizedClosure {
public:
    // The closure ran within the bound.
    bool wait_for(int timeout_ms = 10000) {
        return timed_wait(base::milliseconds_from_now(timeout_ms)) == 0;
    }
};

PeerId local_peer(int port) {
    base::EndPoint addr;
    base::str2endpoint("127.0.0.1", port, &addr);
    return PeerId(addr, 0);
}

TEST(NodeInitTest, RefusesWhatCannotRun) {
    Cluster served("init", 1);
    ASSERT_EQ(0, served.start(0, nullptr));
    const PeerId served_peer = served.member(0).peer;
    RecordingFsm fsm;
    struct Case {
        const char* name;
        PeerId peer;
        int election_timeout_ms;
        std::string snapshot_uri;
    };
    const Case cases[] = {
        {"any address", PeerId(base::EndPoint(base::IP_ANY, served_peer.addr.port), 0), 1000, ""},
        {"address without a server", local_peer(pick_free_port()), 1000, ""},
        {"election timeout below the heartbeat factor", PeerId(served_peer.addr, 1),
         FLAGS_raft_election_heartbeat_factor - 1, ""},
        {"snapshot_uri_of_no_storage", PeerId(served_peer.addr, 2), 1000, "nosuch://x"},
    };
    for (const Case& c : cases) {
        Node node("init", c.peer);
        NodeOptions options;
        options.fsm = &fsm;
        options.election_timeout_ms = c.election_timeout_ms;
        options.log_uri = "memory://";
        options.stable_uri = "local://" + served.member(0).dir + "/stable_" + c.name;
        options.snapshot_uri = c.snapshot_uri;
        EXPECT_EQ(-1, node.init(options)) << c.name;
    }
}

TEST(NodeInitTest, SecondInitIsRefused) {
    Cluster cluster("twice", 1);
    ASSERT_EQ(0, cluster.start(0, nullptr));
    NodeOptions options;
    options.fsm = cluster.member(0).fsm.get();
    options.log_uri = "memory://";
    options.stable_uri = "local://" + cluster.member(0).dir + "/stable2";
    EXPECT_EQ(-1, cluster.member(0).node->init(options));
    EXPECT_TRUE(cluster.wait_leader() == 0);
}

TEST(NodeInitTest, OneMemberGroupLeadsAtOnce) {
    Cluster cluster("single", 1);
    ASSERT_EQ(0, cluster.start(0, nullptr));
    EXPECT_TRUE(cluster.member(0).node->is_leader());
    ASSERT_TRUE(cluster.apply(0, "x").ok());
    EXPECT_EQ(std::vector<std::string>{"x"}, cluster.member(0).fsm->applied());
}

TEST(NodeInitTest, BootstrapWritesTheConfigurationAtIndexOneTermOne) {
    Cluster cluster("boot", 3);
    const std::string dir = cluster.member(0).dir;
    BootstrapOptions options;
    options.group_conf = cluster.conf();
    options.log_uri = "local://" + dir + "/log";
    options.stable_uri = "local://" + dir + "/stable";
    ASSERT_EQ(0, bootstrap(options));

    std::unique_ptr<LogStorage> log(LogStorage::create(options.log_uri));
    ASSERT_NE(nullptr, log);
    ConfigurationManager conf_manager;
    ASSERT_EQ(0, log->init(&conf_manager));
    EXPECT_EQ(1, log->first_log_index());
    EXPECT_EQ(1, log->last_log_index());
    LogEntry* entry = log->get_entry(1);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(ENTRY_TYPE_CONFIGURATION, entry->type);
    EXPECT_EQ(1, entry->id.term);
    ASSERT_NE(nullptr, entry->peers);
    EXPECT_TRUE(Configuration(*entry->peers).equals(cluster.conf()));
    entry->Release();

    std::unique_ptr<StableStorage> stable(StableStorage::create(options.stable_uri));
    ASSERT_TRUE(stable->init().ok());
    int64_t term = 0;
    PeerId voted;
    ASSERT_TRUE(stable->get_term_and_votedfor(&term, &voted, "_0").ok());
    EXPECT_EQ(1, term);
    EXPECT_TRUE(voted.is_empty());

    BootstrapOptions empty;
    empty.log_uri = "memory://";
    empty.stable_uri = "local://" + dir + "/stable_empty";
    EXPECT_EQ(-1, bootstrap(empty));
}

TEST(NodeInitTest, GcRemovesWhatItCanWhateverFails) {
    Cluster cluster("gc", 1);
    const std::string dir = cluster.member(0).dir;
    BootstrapOptions options;
    options.group_conf = cluster.conf();
    options.log_uri = "local://" + dir + "/log";
    options.stable_uri = "local://" + dir + "/stable";
    ASSERT_EQ(0, bootstrap(options));
    GCOptions gc;
    gc.vgid = "gc_0";
    gc.log_uri = "nowhere://" + dir + "/log";
    gc.stable_uri = options.stable_uri;
    EXPECT_EQ(-1, gc_raft_data(gc));
    EXPECT_TRUE(base::PathExists(base::FilePath(dir + "/log")));
    EXPECT_FALSE(base::PathExists(base::FilePath(dir + "/stable")));
    gc.log_uri = options.log_uri;
    gc_raft_data(gc);
    EXPECT_FALSE(base::PathExists(base::FilePath(dir + "/log")));
}

TEST(NodeShutdownTest, EveryClosureRuns) {
    Cluster cluster("shut", 1);
    ASSERT_EQ(0, cluster.start(0, nullptr));
    Node* node = cluster.member(0).node.get();
    WaitableClosure first;
    WaitableClosure second;
    node->shutdown(&first);
    node->shutdown(&second);
    ASSERT_TRUE(first.wait_for());
    ASSERT_TRUE(second.wait_for());
    EXPECT_TRUE(first.status().ok());
    EXPECT_TRUE(second.status().ok());
    WaitableClosure late;
    node->shutdown(&late);
    ASSERT_TRUE(late.wait_for());
    EXPECT_TRUE(late.status().ok());
    node->join();
}

TEST(NodeShutdownTest, ClosureAfterAFailedInitGetsAnError) {
    RecordingFsm fsm;
    Node node("failed", local_peer(pick_free_port()));
    NodeOptions options;
    options.fsm = &fsm;
    ASSERT_EQ(-1, node.init(options));
    WaitableClosure done;
    node.shutdown(&done);
    ASSERT_TRUE(done.wait_for());
    EXPECT_FALSE(done.status().ok());
}

TEST(NodeProposalTest, FollowerAndStaleTermAreRefused) {
    Cluster cluster("refuse", 3);
    cluster.start_all();
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    const int follower = (leader + 1) % 3;
    const base::Status on_follower = cluster.apply(follower, "f");
    EXPECT_EQ(EPERM, on_follower.error_code());
    EXPECT_EQ("is not leader", on_follower.error_str());

    WaitableClosure stale;
    base::IOBuf data;
    data.append("stale");
    Task task;
    task.data = &data;
    task.done = &stale;
    task.expected_term = 0;
    cluster.member(leader).node->apply(task);
    EXPECT_TRUE(data.empty());
    ASSERT_TRUE(stale.wait_for());
    EXPECT_EQ(EPERM, stale.status().error_code());
    EXPECT_NE(std::string::npos, stale.status().error_str().find("expected_term=0 doesn't match"));
}

TEST(NodeProposalTest, SeventyQueuedProposalsAreLoggedAs32And32And6) {
    Cluster cluster("batch", 1);
    ASSERT_EQ(0, cluster.start(0, nullptr));
    ASSERT_TRUE(cluster.member(0).node->is_leader());
    NodeImpl* impl = NodeTestPeer::impl(cluster.member(0).node.get());
    std::vector<std::unique_ptr<WaitableClosure>> closures;
    for (int i = 0; i < 71; ++i) {
        closures.emplace_back(new WaitableClosure);
    }
    auto propose = [&](int i) {
        base::IOBuf data;
        data.append(std::to_string(i));
        Task task;
        task.data = &data;
        task.done = closures[i].get();
        impl->apply(task);
    };
    const size_t before = recorded_counts(g_apply_tasks_batch_counter).size();
    std::unique_lock<zthread::Mutex> node_lock(NodeTestPeer::mutex(impl));
    // The first proposal runs the queue's consumer in its own thread and stops at the held node
    // mutex; the next seventy queue up behind it.
    std::thread first(propose, 0);
    ASSERT_TRUE(wait_until(
        [&] { return recorded_counts(g_apply_tasks_batch_counter).size() == before + 1; }));
    for (int i = 1; i <= 70; ++i) {
        propose(i);
    }
    node_lock.unlock();
    first.join();
    for (auto& closure : closures) {
        ASSERT_TRUE(closure->wait_for());
        EXPECT_TRUE(closure->status().ok());
    }
    const std::vector<int64_t> counts = recorded_counts(g_apply_tasks_batch_counter);
    EXPECT_EQ((std::vector<int64_t>{1, 32, 32, 6}),
              std::vector<int64_t>(counts.begin() + before, counts.end()));
    std::vector<std::string> expected;
    for (int i = 0; i <= 70; ++i) {
        expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(expected, cluster.member(0).fsm->applied());
}

// Exposes the period a timer draws for its next expiry.
template <typename Timer>
class TimerProbe : public Timer {
public:
    int draw(int timeout_ms) { return this->adjust_timeout_ms(timeout_ms); }
};

TEST(NodeTimerTest, ElectionAndVotePeriodsAreRandomisedWithinTheirBounds) {
    struct Case {
        int period_ms;
        int max_ms;
    };
    // Up to min(period, raft_max_election_delay_ms = 1000) is added.
    const Case cases[] = {{100, 200}, {500, 1000}, {2000, 3000}, {6000, 7000}, {5, 10}};
    TimerProbe<ElectionTimer> election;
    TimerProbe<VoteTimer> vote;
    for (const Case& c : cases) {
        int lowest = c.max_ms;
        int highest = c.period_ms;
        for (int i = 0; i < 2000; ++i) {
            for (int drawn : {election.draw(c.period_ms), vote.draw(c.period_ms)}) {
                lowest = std::min(lowest, drawn);
                highest = std::max(highest, drawn);
            }
        }
        EXPECT_GE(lowest, c.period_ms) << c.period_ms;
        EXPECT_LE(highest, c.max_ms) << c.period_ms;
        EXPECT_GT(highest, c.period_ms) << c.period_ms;
    }
    election.destroy();
    vote.destroy();
}

TEST(NodeTimerTest, LeaderNeedsALiveMajority) {
    Cluster cluster("dead", 3);
    cluster.start_all();
    const int first = cluster.wait_leader();
    ASSERT_GE(first, 0);
    // One follower of two gone: the two left still have a majority and commit. On a loaded
    // machine a late heartbeat may hand leadership to the other survivor, so ask again.
    const int stopped = (first + 1) % 3;
    cluster.stop(stopped);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    ASSERT_NE(stopped, leader);
    EXPECT_TRUE(cluster.apply(leader, "still").ok());
    // Both followers gone: the step-down check gives up leadership with ERAFTTIMEDOUT.
    cluster.stop(3 - stopped - leader);
    ASSERT_TRUE(wait_until([&] { return !cluster.member(leader).node->is_leader(); }));
    const std::vector<int> codes = cluster.member(leader).fsm->leader_stop_codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(ERAFTTIMEDOUT, codes.back());
}

TEST(NodeTimerTest, ResetElectionTimeoutKeepsTheLeaseLength) {
    Cluster cluster("reset", 1, 1000);
    ASSERT_EQ(0, cluster.start(0, nullptr));
    Node* node = cluster.member(0).node.get();
    EXPECT_TRUE(node->reset_election_timeout_ms(2000).ok());
    EXPECT_EQ(EINVAL, node->reset_election_timeout_ms(2001).error_code());
    EXPECT_EQ(EINVAL, node->reset_election_timeout_ms(1).error_code());
    EXPECT_EQ(EPERM, node->vote(500).error_code());
}

// Calls the Raft service of a served address by hand.
class ServiceCall {
public:
    // The call's error code and text.
    explicit ServiceCall(const base::EndPoint& addr) {
        zelno::rpc::ChannelOptions options;
        options.timeout_ms = 2000;
        CHECK_EQ(0, _channel.Init(addr, &options));
    }
    // The call's error code and text.
    std::pair<int, std::string> vote(const std::string& group, const std::string& peer_id,
                                const std::string& server_id) {
        RequestVoteRequest request;
        request.set_group_id(group);
        request.set_server_id(server_id);
        request.set_peer_id(peer_id);
        request.set_term(1);
        request.set_last_log_term(0);
        request.set_last_log_index(0);
        RequestVoteResponse response;
        zelno::rpc::Controller cntl;
        RaftService_Stub(&_channel).request_vote(&cntl, &request, &response, nullptr);
        return {cntl.ErrorCode(), cntl.ErrorText()};
    }

    std::pair<int, std::string> append(const AppendEntriesRequest& request,
                                       const std::string& attachment) {
        AppendEntriesResponse response;
        zelno::rpc::Controller cntl;
        cntl.request_attachment().append(attachment);
        RaftService_Stub(&_channel).append_entries(&cntl, &request, &response, nullptr);
        return {cntl.ErrorCode(), cntl.ErrorText()};
    }

private:
    zelno::rpc::Channel _channel;
};

TEST(RaftServiceTest, RefusesRequestsItCannotRoute) {
    Cluster cluster("route", 1);
    ASSERT_EQ(0, cluster.start(0, nullptr));
    const PeerId peer = cluster.member(0).peer;
    ServiceCall call(peer.addr);
    const std::string self = peer.to_string();
    const std::string sender = local_peer(9).to_string();
    struct Case {
        const char* name;
        std::string group;
        std::string peer_id;
        std::string server_id;
        int error_code;
        const char* error_text;
    };
    const Case cases[] = {
        {"host name", "route", "localhost:" + std::to_string(peer.addr.port), sender, EINVAL,
         "peer_id invalid"},
        {"other group", "elsewhere", self, sender, ENOENT, "peer_id not exist"},
        {"other replica", "route", PeerId(peer.addr, 3).to_string(), sender, ENOENT,
         "peer_id not exist"},
        {"foreign sender", "route", self, "10.1.2.3:80:0", EPERM, "does not name the sender"},
    };
    for (const Case& c : cases) {
        const std::pair<int, std::string> result = call.vote(c.group, c.peer_id, c.server_id);
        EXPECT_EQ(c.error_code, result.first) << c.name;
        EXPECT_NE(std::string::npos, result.second.find(c.error_text))
            << c.name << ": " << result.second;
    }
    const std::pair<int, std::string> ok = call.vote("route", self, sender);
    EXPECT_EQ(0, ok.first) << ok.second;
}

TEST(RaftServiceTest, AppendEntriesThatDoNotDescribeTheirDataAreRefused) {
    Cluster cluster("entries", 2);
    cluster.start_all();
    const int leader = cluster.wait_leader();
    ASSERT_GE(leader, 0);
    const int follower = 1 - leader;
    ServiceCall call(cluster.member(follower).peer.addr);
    AppendEntriesRequest request;
    request.set_group_id("entries");
    request.set_server_id(cluster.member(leader).peer.to_string());
    request.set_peer_id(cluster.member(follower).peer.to_string());
    request.set_term(NodeTestPeer::impl(cluster.member(leader).node.get())->current_term());
    request.set_prev_log_term(0);
    request.set_prev_log_index(0);
    request.set_committed_index(0);
    struct Case {
        const char* name;
        EntryType type;
        int64_t data_len;
        std::string attachment;
    };
    const Case cases[] = {
        {"unknown type", ENTRY_TYPE_UNKNOWN, 3, "abc"},
        {"short attachment", ENTRY_TYPE_DATA, 5, "abc"},
        {"bytes nobody describes", ENTRY_TYPE_DATA, 2, "abc"},
    };
    for (const Case& c : cases) {
        AppendEntriesRequest bad = request;
        EntryMeta* meta = bad.add_entries();
        meta->set_term(bad.term());
        meta->set_type(c.type);
        meta->set_data_len(c.data_len);
        EXPECT_EQ(zelno::rpc::EREQUEST, call.append(bad, c.attachment).first) << c.name;
    }
    // Nothing reached the follower's log.
    EXPECT_TRUE(cluster.apply(leader, "x").ok());
    EXPECT_TRUE(cluster.wait_applied(1));
    EXPECT_EQ(std::vector<std::string>{"x"}, cluster.member(follower).fsm->applied());
}

TEST(RaftServiceTest, AddServiceTwiceAddsNothing) {
    zelno::rpc::Server server;
    const base::EndPoint addr = local_peer(pick_free_port()).addr;
    ASSERT_EQ(0, add_service(&server, addr));
    EXPECT_EQ(0, add_service(&server, addr));
    EXPECT_TRUE(NodeManager::GetInstance()->server_exists(addr));
    EXPECT_EQ(-1, add_service(&server, "no-endpoint"));
    EXPECT_EQ(-1, add_service(nullptr, addr));
}

}  // namespace
}  // namespace testing
}  // namespace raft
