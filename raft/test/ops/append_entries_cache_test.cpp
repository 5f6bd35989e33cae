// The follower's cache of out-of-order append-entries calls, driven by hand: one follower node and
// a leader that exists only as the sender named in the requests.

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "raft/test/node/node_test_util.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/server.h"

namespace raft {

DECLARE_bool(raft_enable_append_entries_cache);
DECLARE_int32(raft_max_append_entries_cache_size);

namespace testing {
namespace {

// One append-entries call as the service would hand it to the node.
struct Call {
    zelno::rpc::Controller cntl;
    AppendEntriesRequest request;
    AppendEntriesResponse response;
    SynchronizedClosure done;

    bool answered_within(int timeout_ms) {
        return done.timed_wait(base::milliseconds_from_now(timeout_ms)) == 0;
    }
};

class AppendEntriesCacheTest : public ::testing::Test {
protected:
    // Parked calls wait a quarter of this.
    static constexpr int kElectionTimeoutMs = 4000;
    static constexpr int kCacheTimeoutMs = kElectionTimeoutMs / 4;

    void SetUp() override {
        FLAGS_raft_enable_append_entries_cache = true;
        char dir[] = "/tmp/raft_cache_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        _dir = dir;
        _self = PeerId("127.0.0.1:" + std::to_string(pick_free_port()) + ":0");
        _leader = PeerId("127.0.0.1:" + std::to_string(pick_free_port()) + ":0");
        ASSERT_EQ(0, add_service(&_server, _self.addr));
        ASSERT_EQ(0, _server.Start(_self.addr, nullptr));
        _node.reset(new Node("cache", _self));
        NodeOptions options;
        options.election_timeout_ms = kElectionTimeoutMs;
        options.fsm = &_fsm;
        options.initial_conf.add_peer(_self);
        options.initial_conf.add_peer(_leader);
        options.log_uri = "local://" + _dir + "/log";
        options.stable_uri = "local://" + _dir + "/stable";
        ASSERT_EQ(0, _node->init(options));
        std::unique_ptr<Call> heartbeat = send(1, 0, 0);
        ASSERT_TRUE(heartbeat->answered_within(5000));
        ASSERT_TRUE(heartbeat->response.success());
    }

    void TearDown() override {
        _node.reset();
        _server.Stop(0);
        _server.Join();
        system(("rm -rf " + _dir).c_str());
    }

    // Hands the node a call from the leader at term carrying count one-byte entries of term 1
    // after prev_log_index (whose term is 1 unless given).
    std::unique_ptr<Call> send(int64_t term, int64_t prev_log_index, int count,
                               int64_t prev_log_term = -1) {
        std::unique_ptr<Call> call(new Call);
        AppendEntriesRequest& request = call->request;
        request.set_group_id("cache");
        request.set_server_id(_leader.to_string());
        request.set_peer_id(_self.to_string());
        request.set_term(term);
        request.set_prev_log_index(prev_log_index);
        request.set_prev_log_term(prev_log_term >= 0 ? prev_log_term
                                                     : (prev_log_index > 0 ? 1 : 0));
        request.set_committed_index(0);
        for (int i = 0; i < count; ++i) {
            EntryMeta* meta = request.add_entries();
            meta->set_term(1);
            meta->set_type(ENTRY_TYPE_DATA);
            meta->set_data_len(1);
            call->cntl.request_attachment().append("x", 1);
        }
        NodeTestPeer::impl(_node.get())
            ->handle_append_entries_request(&call->cntl, &call->request, &call->response,
                                            &call->done, false);
        return call;
    }

    int64_t last_log_index() {
        return NodeTestPeer::log_manager(NodeTestPeer::impl(_node.get()))->last_log_index();
    }

    gflags::FlagSaver _flag_saver;
    std::string _dir;
    PeerId _self;
    PeerId _leader;
    zelno::rpc::Server _server;
    RecordingFsm _fsm;
    std::unique_ptr<Node> _node;
};

TEST_F(AppendEntriesCacheTest, ParkedCallIsAnsweredOnceItsGapIsFilled) {
    std::unique_ptr<Call> later = send(1, 2, 2);
    EXPECT_FALSE(later->answered_within(200));
    std::unique_ptr<Call> earlier = send(1, 0, 2);
    ASSERT_TRUE(earlier->answered_within(5000));
    EXPECT_TRUE(earlier->response.success());
    ASSERT_TRUE(later->answered_within(5000));
    EXPECT_FALSE(later->cntl.Failed()) << later->cntl.ErrorText();
    EXPECT_TRUE(later->response.success());
    EXPECT_EQ(4, last_log_index());
}

TEST_F(AppendEntriesCacheTest, WithoutTheFlagAGapIsRejectedAtOnce) {
    FLAGS_raft_enable_append_entries_cache = false;
    std::unique_ptr<Call> later = send(1, 2, 2);
    ASSERT_TRUE(later->answered_within(5000));
    EXPECT_FALSE(later->response.success());
    EXPECT_EQ(0, later->response.last_log_index());
}

TEST_F(AppendEntriesCacheTest, HeartbeatsAndConflictsAreNeverParked) {
    std::unique_ptr<Call> first = send(1, 0, 1);
    ASSERT_TRUE(first->answered_within(5000));
    const struct {
        const char* name;
        int64_t prev_log_index;
        int count;
        int64_t prev_log_term;
    } cases[] = {
        {"heartbeat ahead of the log", 5, 0, 1},
        {"other term at the local tail", 1, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Call> call = send(1, c.prev_log_index, c.count, c.prev_log_term);
        ASSERT_TRUE(call->answered_within(1000));
        EXPECT_FALSE(call->response.success());
        EXPECT_EQ(1, call->response.last_log_index());
    }
}

TEST_F(AppendEntriesCacheTest, NinthParkedCallReleasesTheLargestAndTheRestTimeOut) {
    ASSERT_EQ(8, FLAGS_raft_max_append_entries_cache_size);
    std::vector<std::unique_ptr<Call>> parked;
    for (int i = 0; i < 9; ++i) {
        parked.push_back(send(1, 10 + 2 * i, 1));
    }
    ASSERT_TRUE(parked.back()->answered_within(5000));
    EXPECT_FALSE(parked.back()->response.success());
    const int64_t released_at_ms = base::monotonic_time_ms();
    EXPECT_FALSE(parked.front()->answered_within(kCacheTimeoutMs / 4));
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(parked[i]->answered_within(kCacheTimeoutMs + 5000));
        EXPECT_FALSE(parked[i]->response.success());
        EXPECT_EQ(0, parked[i]->response.last_log_index());
    }
    EXPECT_GE(base::monotonic_time_ms() - released_at_ms, kCacheTimeoutMs / 2);
}

TEST_F(AppendEntriesCacheTest, OverlappingCallReleasesEverythingParked) {
    std::unique_ptr<Call> first = send(1, 5, 2);
    std::unique_ptr<Call> same_start = send(1, 5, 1);
    ASSERT_TRUE(first->answered_within(5000));
    EXPECT_FALSE(first->response.success());
    EXPECT_FALSE(same_start->answered_within(100));
    std::unique_ptr<Call> inside = send(1, 4, 3);
    ASSERT_TRUE(same_start->answered_within(5000));
    EXPECT_FALSE(same_start->response.success());
    std::unique_ptr<Call> fill = send(1, 0, 4);
    ASSERT_TRUE(fill->answered_within(5000));
    ASSERT_TRUE(inside->answered_within(5000));
    EXPECT_TRUE(inside->response.success());
    EXPECT_EQ(7, last_log_index());
}

TEST_F(AppendEntriesCacheTest, SteppingDownReleasesParkedCalls) {
    std::unique_ptr<Call> parked = send(1, 3, 1);
    EXPECT_FALSE(parked->answered_within(100));
    std::unique_ptr<Call> newer_term = send(2, 0, 0);
    ASSERT_TRUE(newer_term->answered_within(5000));
    ASSERT_TRUE(parked->answered_within(5000));
    EXPECT_FALSE(parked->response.success());
    EXPECT_EQ(2, parked->response.term());
}

}  // namespace
}  // namespace testing
}  // namespace raft
