#include "common/reply_cache.h"

#include <errno.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

namespace tovrafs {
namespace {

RequestId make_id(uint32_t ip, int32_t port, uint64_t log_id, bool retry = false) {
    RequestId id;
    id.mutable_node()->set_ip(ip);
    id.mutable_node()->set_port(port);
    id.set_log_id(log_id);
    id.set_retry(retry);
    return id;
}

NsReplyCacheValue result_with_inode(uint64_t inode) {
    NsReplyCacheValue value;
    value.mutable_status()->set_errcode(0);
    value.mutable_inode_attr()->set_inode(inode);
    return value;
}

class ReplyCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Small shard counts put many ids in one shard; the long period keeps the timer out.
        saver.reset(new gflags::FlagSaver);
        FLAGS_tovrafs_reply_cache_in_processing_shards = 4;
        FLAGS_tovrafs_reply_cache_result_shards = 4;
        FLAGS_tovrafs_reply_cache_evict_duration_s = 3600;
        ReplyCache::Options options;
        options.eagain_result.mutable_status()->set_errcode(EAGAIN);
        options.eagain_result.mutable_status()->set_errmsg("In progress");
        cache.init(options);
    }
    // What begin_request answers: -1 execute, else the answer's inode (0 for "in progress").
    int64_t begin(const RequestId& id) {
        NsReplyCacheValue answer;
        if (cache.begin_request(id, id.retry(), &answer)) {
            return -1;
        }
        if (answer.status().errcode() == EAGAIN) {
            EXPECT_EQ("In progress", answer.status().errmsg());
            return 0;
        }
        return static_cast<int64_t>(answer.inode_attr().inode());
    }
    void end_ok(const RequestId& id, uint64_t inode, bool user_request = true) {
        NsReplyCacheValue result = result_with_inode(inode);
        cache.end_request(id, id.retry(), user_request, &result);
    }

    std::unique_ptr<gflags::FlagSaver> saver;
    ReplyCache cache;
};

TEST_F(ReplyCacheTest, RetriesOfAFirstAttempt) {
    const RequestId first = make_id(10, 80, 1);
    const RequestId retry = make_id(10, 80, 1, true);
    EXPECT_EQ(-1, begin(first));
    EXPECT_EQ(0, begin(retry));  // still being executed
    EXPECT_EQ(0, begin(first));
    end_ok(first, 42);
    EXPECT_EQ(42, begin(retry));
    // Answered from the store, the retry left no entry: a first attempt runs again.
    EXPECT_EQ(-1, begin(first));
    cache.end_request(first, false, true, nullptr);

    // A failed attempt stores nothing: its retry runs again.
    const RequestId failed = make_id(10, 80, 2);
    EXPECT_EQ(-1, begin(failed));
    cache.end_request(failed, false, true, nullptr);
    EXPECT_EQ(-1, begin(make_id(10, 80, 2, true)));
}

TEST_F(ReplyCacheTest, RetryThatRanFirstLeavesASentinelForTheLateFirstAttempt) {
    const RequestId retry = make_id(10, 80, 7, true);
    const RequestId late_first = make_id(10, 80, 7);
    EXPECT_EQ(-1, begin(retry));
    end_ok(retry, 99);
    EXPECT_EQ(99, begin(late_first));
    EXPECT_EQ(99, begin(late_first));  // the sentinel stays
    // Two rotations: the result is no longer searched, the sentinel still there: run again.
    cache.evict_expired_cache();
    cache.evict_expired_cache();
    EXPECT_EQ(-1, begin(late_first));
    // The third rotation removes the result and the sentinel: a first attempt inserts anew.
    cache.evict_expired_cache();
    EXPECT_EQ(-1, begin(late_first));
    EXPECT_EQ(0, begin(late_first));
}

TEST_F(ReplyCacheTest, KeysAndGenerations) {
    // Same log id, other node or port: other keys. The retry mark alone is no other key.
    EXPECT_EQ(-1, begin(make_id(10, 80, 5)));
    EXPECT_EQ(-1, begin(make_id(11, 80, 5)));
    EXPECT_EQ(-1, begin(make_id(10, 81, 5)));
    EXPECT_EQ(0, begin(make_id(10, 80, 5, true)));

    // A first attempt never searches results, even if one is stored for its id.
    const RequestId id = make_id(20, 1, 1);
    end_ok(make_id(20, 1, 1, true), 5);  // a retry's result, stored with a sentinel
    EXPECT_EQ(5, begin(id));             // the sentinel makes it search
    const RequestId plain = make_id(20, 1, 2);
    NsReplyCacheValue stored = result_with_inode(6);
    cache.end_request(plain, false, false, &stored);
    EXPECT_EQ(-1, begin(plain));

    // The searched generations after init are 3 and 0; rotations step back through 2, 1, 0, 3.
    std::vector<int> actives{cache.active_index()};
    for (int i = 0; i < 4; ++i) {
        cache.evict_expired_cache();
        actives.push_back(cache.active_index());
    }
    EXPECT_EQ((std::vector<int>{3, 2, 1, 0, 3}), actives);

    // A replica's job (not a user request) with no result leaves an executing id in place.
    const RequestId replayed = make_id(30, 1, 1);
    EXPECT_EQ(-1, begin(replayed));
    cache.end_request(replayed, false, false, nullptr);
    EXPECT_EQ(0, begin(replayed));
}

TEST_F(ReplyCacheTest, ResultsAreFoundForOneToTwoPeriods) {
    const RequestId id = make_id(1, 1, 1);
    const RequestId retry = make_id(1, 1, 1, true);
    EXPECT_EQ(-1, begin(id));
    end_ok(id, 8);
    EXPECT_EQ(8, begin(retry));
    cache.evict_expired_cache();
    EXPECT_EQ(8, begin(retry));  // previous generation, still searched
    cache.evict_expired_cache();
    EXPECT_EQ(-1, begin(retry));  // no longer searched: executed again
}

TEST(ReplyCacheFlagsTest, ShardCountsAndDurationAreValidated) {
    gflags::FlagSaver saver;
    for (const char* flag : {"tovrafs_reply_cache_in_processing_shards",
                             "tovrafs_reply_cache_result_shards",
                             "tovrafs_reply_cache_evict_duration_s"}) {
        EXPECT_TRUE(gflags::SetCommandLineOption(flag, "0").empty()) << flag;
        EXPECT_FALSE(gflags::SetCommandLineOption(flag, "7").empty()) << flag;
    }
    EXPECT_TRUE(
        gflags::SetCommandLineOption("tovrafs_reply_cache_evict_duration_s", "4294968").empty());
}

}  // namespace
}  // namespace tovrafs
