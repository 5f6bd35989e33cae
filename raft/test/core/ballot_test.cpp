// Quorum counting: one ballot over one or two configurations, and the leader's ballot box that
// turns acknowledgements into a committed index.

#include <errno.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raft/ballot.h"
#include "raft/ballot_box.h"
#include "raft/closure_queue.h"
#include "raft/fsm_caller.h"
#include "raft/test/core/core_test_util.h"

namespace raft {
namespace {

PeerId peer(int n) { return PeerId("10.0.0." + std::to_string(n) + ":8100:0"); }

Configuration conf_of(const std::vector<int>& members) {
    Configuration conf;
    for (int n : members) {
        conf.add_peer(peer(n));
    }
    return conf;
}

TEST(BallotTest, JointChangeNeedsAMajorityOfBothConfigurations) {
    // Three members changing to five: 2 of the old 3 and 3 of the new 5.
    const Configuration old_conf = conf_of({1, 2, 3});
    const Configuration new_conf = conf_of({1, 2, 3, 4, 5});
    struct Case {
        std::vector<int> grants;
        bool granted;
    };
    const Case cases[] = {
        {{4, 5}, false},           // new 2 of 3, old none
        {{4, 5, 1}, false},        // new 3, old 1 of 2
        {{4, 5, 1, 2}, true},      // new 4, old 2
        {{1, 2}, false},           // both count once in each: new 2, old 2
        {{1, 2, 4}, true},         // new 3, old 2
        {{1, 1, 1, 4, 5}, false},  // a second grant by the same peer changes nothing
        {{9, 8, 7, 1}, false},     // outsiders change nothing
        {{3, 4, 2}, true},
    };
    for (const Case& c : cases) {
        Ballot ballot;
        ASSERT_EQ(0, ballot.init(new_conf, &old_conf));
        for (int n : c.grants) {
            ballot.grant(peer(n));
        }
        std::ostringstream grants;
        for (int n : c.grants) {
            grants << n << ' ';
        }
        EXPECT_EQ(c.granted, ballot.granted()) << "grants: " << grants.str();
    }
}

TEST(BallotTest, QuorumIsAMajorityOfOneConfiguration) {
    struct Case {
        std::vector<int> members;
        int grants_needed;  // 0: never granted
    };
    const Case cases[] = {{{1}, 1}, {{1, 2}, 2}, {{1, 2, 3}, 2}, {{1, 2, 3, 4}, 3},
                          {{1, 2, 3, 4, 5}, 3}, {{}, 0}};
    for (const Case& c : cases) {
        Ballot ballot;
        ballot.init(conf_of(c.members), nullptr);
        int granted_after = 0;
        for (size_t i = 0; i < c.members.size() && granted_after == 0; ++i) {
            ballot.grant(peer(c.members[i]));
            if (ballot.granted()) {
                granted_after = static_cast<int>(i) + 1;
            }
        }
        EXPECT_EQ(c.grants_needed, granted_after) << c.members.size() << " members";
    }
}

TEST(BallotTest, HintTellsWhereThePeerWasFound) {
    const Configuration old_conf = conf_of({2, 3});
    const Configuration new_conf = conf_of({1, 2, 3});
    Ballot ballot;
    ballot.init(new_conf, &old_conf);
    Ballot::PosHint hint = ballot.grant(peer(3), Ballot::PosHint());
    EXPECT_EQ(2, hint.pos0);
    EXPECT_EQ(1, hint.pos1);
    // A wrong hint still finds the peer; an outsider gives -1 in both.
    Ballot::PosHint wrong;
    wrong.pos0 = 0;
    wrong.pos1 = 0;
    hint = ballot.grant(peer(2), wrong);
    EXPECT_EQ(1, hint.pos0);
    EXPECT_EQ(0, hint.pos1);
    hint = ballot.grant(peer(9), hint);
    EXPECT_EQ(-1, hint.pos0);
    EXPECT_EQ(-1, hint.pos1);
    EXPECT_TRUE(ballot.granted());
}

// A leader's box with its closure queue; the caller it tells is never started, so commits are
// seen through the box alone.
class BallotBoxTest : public ::testing::Test {
protected:
    BallotBoxTest() : closure_queue_(false) {
        BallotBoxOptions options;
        options.waiter = &caller_;
        options.closure_queue = &closure_queue_;
        EXPECT_EQ(0, box_.init(options));
    }

    // Becomes leader with the first pending entry at first_index and appends count entries of
    // conf (and old_conf).
    void lead(int64_t first_index, int count, const Configuration& conf,
              const Configuration* old_conf = nullptr) {
        box_.reset_pending_index(first_index);
        for (int i = 0; i < count; ++i) {
            box_.append_pending_task(conf, old_conf, nullptr);
        }
    }

    std::string describe() {
        std::ostringstream os;
        box_.describe(os, false);
        return os.str();
    }

    FSMCaller caller_;
    ClosureQueue closure_queue_;
    BallotBox box_;
};

TEST_F(BallotBoxTest, InitNeedsWaiterAndClosureQueue) {
    BallotBox box;
    EXPECT_EQ(EINVAL, box.init(BallotBoxOptions()));
}

TEST_F(BallotBoxTest, CommitAtTable) {
    const Configuration conf = conf_of({1, 2, 3});
    lead(10, 5, conf);  // pending 10..14
    struct Case {
        int64_t first;
        int64_t last;
        int peer;
        int result;
        int64_t committed;
    };
    const Case cases[] = {
        {10, 12, 1, 0, 0},       // one grant of three
        {10, 15, 2, ERANGE, 0},  // one past the last pending ballot
        {8, 11, 2, 0, 11},       // starts below the pending index: 10 and 11 commit
        {10, 11, 3, 0, 11},      // wholly committed already
        {12, 14, 9, 0, 11},      // an outsider commits nothing
        {12, 14, 2, 0, 12},      // ends exactly at the last ballot: 12 has two grants now
        {13, 14, 3, 0, 14},
        {13, 14, 3, 0, 14},      // repeated acknowledgement
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, box_.commit_at(c.first, c.last, peer(c.peer)))
            << c.first << ".." << c.last << " by " << c.peer;
        EXPECT_EQ(c.committed, box_.last_committed_index())
            << c.first << ".." << c.last << " by " << c.peer;
    }
    EXPECT_EQ("last_committed_index: 14\r\n", describe());
}

TEST_F(BallotBoxTest, HighestGrantedBallotCommitsEverythingBeforeIt) {
    // The entry at 5 counts against {1,2,3}; the one at 6 against {1} alone.
    box_.reset_pending_index(5);
    box_.append_pending_task(conf_of({1, 2, 3}), nullptr, nullptr);
    box_.append_pending_task(conf_of({1}), nullptr, nullptr);
    EXPECT_EQ(0, box_.commit_at(5, 6, peer(1)));
    EXPECT_EQ(6, box_.last_committed_index());
    EXPECT_EQ(ERANGE, box_.commit_at(5, 7, peer(1)));
}

TEST_F(BallotBoxTest, GroupOfOneCommitsAtOnce) {
    lead(1, 3, conf_of({1}));
    EXPECT_EQ(0, box_.commit_at(1, 3, peer(1)));
    EXPECT_EQ(3, box_.last_committed_index());
}

TEST_F(BallotBoxTest, JointEntriesCommitOnBothQuorums) {
    const Configuration old_conf = conf_of({1, 2, 3});
    const Configuration new_conf = conf_of({1, 2, 3, 4, 5});
    lead(1, 2, new_conf, &old_conf);
    EXPECT_EQ(0, box_.commit_at(1, 2, peer(4)));
    EXPECT_EQ(0, box_.commit_at(1, 2, peer(5)));
    EXPECT_EQ(0, box_.commit_at(1, 2, peer(1)));
    EXPECT_EQ(0, box_.last_committed_index());
    EXPECT_EQ(0, box_.commit_at(1, 2, peer(2)));
    EXPECT_EQ(2, box_.last_committed_index());
}

TEST_F(BallotBoxTest, FollowerBoxTable) {
    EXPECT_EQ(EINVAL, box_.commit_at(1, 1, peer(1)));
    struct Case {
        int64_t index;
        int result;
        int64_t committed;
    };
    const Case cases[] = {{5, 0, 5}, {5, 0, 5}, {4, EINVAL, 5}, {9, 0, 9}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, box_.set_last_committed_index(c.index)) << c.index;
        EXPECT_EQ(c.committed, box_.last_committed_index()) << c.index;
    }
    EXPECT_EQ("last_committed_index: 9\r\n", describe());
    BallotBoxStatus status;
    box_.get_status(&status);
    EXPECT_EQ(9, status.committed_index);
    EXPECT_EQ(0, status.pending_index);
    EXPECT_EQ(0, status.pending_queue_size);
    box_.get_status(nullptr);
}

TEST_F(BallotBoxTest, LeaderRefusesTheFollowersCommit) {
    lead(1, 2, conf_of({1, 2, 3}));
    EXPECT_EQ(-1, box_.set_last_committed_index(0));
    EXPECT_EQ(-1, box_.set_last_committed_index(5));  // also reported as a failed check
    std::ostringstream os;
    box_.describe(os, true);
    EXPECT_EQ("last_committed_index: 0<br>pending_index: 1<br>pending_queue_size: 2<br>", os.str());
    BallotBoxStatus status;
    box_.get_status(&status);
    EXPECT_EQ(1, status.pending_index);
    EXPECT_EQ(2, status.pending_queue_size);
}

TEST_F(BallotBoxTest, SteppingDownCompletesTheClosuresAndAFreshTermLinesUpAgain) {
    const Configuration conf = conf_of({1, 2, 3});
    testing::RecordingClosure first;
    testing::RecordingClosure second;
    box_.reset_pending_index(1);
    box_.append_pending_task(conf, nullptr, &first);
    box_.append_pending_task(conf, nullptr, &second);
    box_.commit_at(1, 1, peer(1));
    box_.commit_at(1, 1, peer(2));
    ASSERT_EQ(1, box_.last_committed_index());

    EXPECT_EQ(0, box_.clear_pending_tasks());
    EXPECT_EQ(1, box_.last_committed_index());
    EXPECT_EQ(EINVAL, box_.commit_at(2, 2, peer(1)));
    // Entry 1 committed but its closure was not taken by the caller yet: both learn of the
    // step-down from the closure queue.
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(EPERM, second.seen_status().error_code());
    EXPECT_STREQ("leader stepped down", second.seen_status().error_cstr());

    testing::RecordingClosure third;
    box_.reset_pending_index(5);
    box_.append_pending_task(conf, nullptr, &third);
    std::vector<Closure*> closures;
    int64_t first_index = 0;
    ASSERT_EQ(0, closure_queue_.pop_closure_until(5, &closures, &first_index));
    EXPECT_EQ(5, first_index);
    ASSERT_EQ(1u, closures.size());
    EXPECT_EQ(&third, closures[0]);
}

}  // namespace
}  // namespace raft
