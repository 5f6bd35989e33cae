// The block-group engine over a scripted key source: batches per block group, the replica passes,
// the end of the job and its single completion.

#include "metaserver/bg_dataset_job.h"

#include <errno.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/memory/scoped_refptr.h"
#include "common/closure_helper.h"
#include "common/data_client.h"
#include "common/test/test_wait.h"
#include "metaserver/test/dataset_cluster_test_util.h"
#include "proto/error_codes.h"
#include "zthread/types.h"

namespace tovrafs {
namespace {

// The block group (of bg_num) that the mount client reads replica 0 of the first block of key
// from.
uint32_t PrimaryGroup(const std::string& key, uint32_t bg_num) {
    return chunk_bg_id(key, 0, 0, bg_num);
}

// Keys "k<i>" whose first block lives in group `group` of bg_num.
std::vector<BlockKey> KeysOnGroup(uint32_t group, uint32_t bg_num, size_t count) {
    std::vector<BlockKey> keys;
    for (int i = 0; keys.size() < count; ++i) {
        const std::string name = "k" + std::to_string(i);
        if (PrimaryGroup(name, bg_num) == group) {
            keys.push_back(BlockKey{name, 0, static_cast<uint64_t>(i)});
        }
    }
    return keys;
}

// A job over a fixed list of keys. Batches are answered at once with `answer`, or held until the
// test releases them.
class ListJob : public BgDatasetJob {
public:
    struct Sent {
        uint32_t bgid;
        std::vector<std::string> keys;
    };

    ListJob(std::vector<BlockKey> keys, uint32_t replica_size, uint32_t bg_num)
        : BgDatasetJob("list-job", replica_size), _keys(std::move(keys)), _bg_num(bg_num) {}

    bool hold_batches = false;
    base::Status answer;
    base::Status fetch_error;

    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> guard(_lock);
        return _sent;
    }
    size_t held() {
        std::lock_guard<std::mutex> guard(_lock);
        return _held.size();
    }
    // Answers every held batch with st.
    void Answer(const base::Status& st) {
        std::vector<raft::Closure*> held;
        {
            std::lock_guard<std::mutex> guard(_lock);
            held.swap(_held);
        }
        for (raft::Closure* done : held) {
            done->status() = st;
            done->Run();
        }
    }
    // The counts asked of the source, in order.
    std::vector<int32_t> wants() {
        std::lock_guard<std::mutex> guard(_lock);
        return _wants;
    }
    int walks() const { return _walks; }
    int stops() const { return _stops; }

protected:
    base::Status on_start() override {
        _walks = 1;
        _cursor = 0;
        return base::Status::OK();
    }
    base::Status rewind() override {
        ++_walks;
        _cursor = 0;
        return base::Status::OK();
    }
    void on_stop() override { ++_stops; }
    base::Status fetch_next_block_keys(int32_t want, std::vector<BlockKey>* keys) override {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _wants.push_back(want);
        }
        if (!fetch_error.ok()) {
            return fetch_error;
        }
        while (want-- > 0 && _cursor < _keys.size()) {
            keys->push_back(_keys[_cursor++]);
        }
        return base::Status::OK();
    }
    void issue_bg_job(uint32_t bgid, const BgJob& job, raft::Closure* done) override {
        Sent sent{bgid, {}};
        for (const BlockKey& key : job.batch) {
            sent.keys.push_back(key.obj_key);
        }
        {
            std::lock_guard<std::mutex> guard(_lock);
            _sent.push_back(sent);
            if (hold_batches) {
                _held.push_back(done);
                return;
            }
        }
        done->status() = answer;
        raft::run_closure_in_zthread(done);
    }
    base::Status query_block_group_count(uint32_t* bg_num) override {
        if (_bg_num == 0) {
            return base::Status(ENOTREADY, "cluster not ready");
        }
        *bg_num = _bg_num;
        return base::Status::OK();
    }

private:
    std::vector<BlockKey> _keys;
    uint32_t _bg_num;
    size_t _cursor = 0;
    std::atomic<int> _walks{0};
    std::atomic<int> _stops{0};
    std::mutex _lock;
    std::vector<Sent> _sent;
    std::vector<raft::Closure*> _held;
    std::vector<int32_t> _wants;
};

// The job's completion: counts its runs and keeps the last status.
struct Completion {
    std::atomic<int> runs{0};
    base::Status status;
    std::mutex lock;

    raft::Closure* New() {
        return create_closure([this](const base::Status& st) {
            std::lock_guard<std::mutex> guard(lock);
            status = st;
            ++runs;
        });
    }
    bool WaitRuns(int n) { return wait_until([&] { return runs.load() >= n; }, 20000); }
    int code() {
        std::lock_guard<std::mutex> guard(lock);
        return status.error_code();
    }
};

class BgDatasetJobTest : public ::testing::Test {
protected:
    // A job over 100 keys of one group, batches of 2 with 4 in flight, whose batches stay
    // unanswered until the test answers them; started with done.
    scoped_refptr<ListJob> StartHeldJob(Completion* done) {
        FLAGS_tovrafs_namespace_dataset_job_batch_size = 2;
        std::vector<BlockKey> keys;
        for (int i = 0; i < 100; ++i) {
            keys.push_back(BlockKey{"f" + std::to_string(i), 0, 1});
        }
        scoped_refptr<ListJob> job(new ListJob(keys, 1, 4));
        job->hold_batches = true;
        job->start(done->New());
        return job;
    }

    gflags::FlagSaver saver;
};

TEST_F(BgDatasetJobTest, FiveKeysOfOneGroupGoOutAsTwoTwoOne) {
    FLAGS_tovrafs_namespace_dataset_job_batch_size = 2;
    const std::vector<BlockKey> keys = KeysOnGroup(1, 2, 5);
    scoped_refptr<ListJob> job(new ListJob(keys, 1, 2));
    Completion done;
    job->start(done.New());
    ASSERT_TRUE(done.WaitRuns(1));
    EXPECT_EQ(0, done.code());
    const std::vector<ListJob::Sent> sent = job->sent();
    ASSERT_EQ(3u, sent.size());
    const std::vector<size_t> sizes = {2, 2, 1};
    size_t next = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(1u, sent[i].bgid);
        ASSERT_EQ(sizes[i], sent[i].keys.size());
        for (const std::string& key : sent[i].keys) {
            EXPECT_EQ(keys[next++].obj_key, key);
        }
    }
    EXPECT_EQ(1, job->walks());
    // The key source is released right after the completion was handed to its zthread.
    EXPECT_TRUE(wait_until([&] { return job->stops() == 1; }));
    EXPECT_EQ(0, job->final_status().error_code());
}

TEST_F(BgDatasetJobTest, EveryReplicaOfEveryBlockReachesItsGroup) {
    struct Case {
        uint32_t replica_size;
        int walks;
    };
    for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 2}}) {
        SCOPED_TRACE(c.replica_size);
        FLAGS_tovrafs_namespace_dataset_job_batch_size = 3;
        const uint32_t bg_num = 5;
        std::vector<BlockKey> keys;
        for (int i = 0; i < 40; ++i) {
            keys.push_back(BlockKey{"file" + std::to_string(i % 7), static_cast<uint64_t>(i), 9});
        }
        scoped_refptr<ListJob> job(new ListJob(keys, c.replica_size, bg_num));
        Completion done;
        job->start(done.New());
        ASSERT_TRUE(done.WaitRuns(1));
        EXPECT_EQ(0, done.code());
        EXPECT_EQ(c.walks, job->walks());
        // Every (key, replica) pair arrives once, at the group the mount client reads it from.
        std::map<std::pair<std::string, uint32_t>, int> arrivals;
        for (const ListJob::Sent& sent : job->sent()) {
            EXPECT_LE(sent.keys.size(), 3u);
            for (const std::string& key : sent.keys) {
                ++arrivals[{key, sent.bgid}];
            }
        }
        std::map<std::pair<std::string, uint32_t>, int> expected;
        for (const BlockKey& key : keys) {
            for (uint32_t r = 0; r < c.replica_size; ++r) {
                const int64_t offset = static_cast<int64_t>(key.index) * FLAGS_tovrafs_client_chunk_size;
                ++expected[{key.obj_key, chunk_bg_id(key.obj_key, offset, r, bg_num)}];
            }
        }
        EXPECT_EQ(expected, arrivals);
    }
}

TEST_F(BgDatasetJobTest, TheBudgetCountsEveryReplicaAKeyIsSentTo) {
    // 4 groups x batch 2 x 2 = 16 units. The first pass takes all 6 keys (6 units) and the
    // second, where each key goes to 2 more groups, only 5 keys (10 units) until batches return.
    FLAGS_tovrafs_namespace_dataset_job_batch_size = 2;
    std::vector<BlockKey> keys;
    for (int i = 0; i < 6; ++i) {
        keys.push_back(BlockKey{"f" + std::to_string(i), 0, 1});
    }
    scoped_refptr<ListJob> job(new ListJob(keys, 3, 4));
    job->hold_batches = true;
    Completion done;
    job->start(done.New());
    ASSERT_TRUE(wait_until([&] { return job->walks() == 2 && job->held() > 0; }));
    zthread_usleep(20000);
    EXPECT_EQ((std::vector<int32_t>{16, 5}), job->wants());
    ASSERT_TRUE(wait_until([&] {
        job->Answer(base::Status::OK());
        return done.runs.load() == 1;
    }));
    EXPECT_EQ(0, done.code());
    size_t sent = 0;
    for (const ListJob::Sent& batch : job->sent()) {
        sent += batch.keys.size();
    }
    EXPECT_EQ(6u * 3u, sent);
}

TEST_F(BgDatasetJobTest, AnEmptySourceEndsAtOnceWithSuccess) {
    for (uint32_t replica_size : {1u, 3u}) {
        scoped_refptr<ListJob> job(new ListJob({}, replica_size, 4));
        Completion done;
        job->start(done.New());
        ASSERT_TRUE(done.WaitRuns(1));
        EXPECT_EQ(0, done.code());
        EXPECT_TRUE(job->sent().empty());
        EXPECT_EQ(replica_size == 1 ? 1 : 2, job->walks());
    }
}

TEST_F(BgDatasetJobTest, FailuresEndTheJobWithTheFirstError) {
    struct Case {
        const char* name;
        uint32_t bg_num;
        base::Status fetch_error;
        base::Status answer;
        int code;
    };
    const std::vector<Case> cases = {
        {"no block group", 0, base::Status::OK(), base::Status::OK(), ENOTREADY},
        {"fetch fails", 4, base::Status(EIO, "walk failed"), base::Status::OK(), EIO},
        {"batch fails", 4, base::Status::OK(), base::Status(EDQUOT, "full"), EDQUOT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FLAGS_tovrafs_namespace_dataset_job_batch_size = 2;
        std::vector<BlockKey> keys;
        for (int i = 0; i < 30; ++i) {
            keys.push_back(BlockKey{"f" + std::to_string(i), 0, 1});
        }
        scoped_refptr<ListJob> job(new ListJob(keys, 1, c.bg_num));
        job->fetch_error = c.fetch_error;
        job->answer = c.answer;
        Completion done;
        job->start(done.New());
        ASSERT_TRUE(done.WaitRuns(1));
        EXPECT_EQ(c.code, done.code());
        EXPECT_EQ(c.code, job->status().error_code());
    }
}

TEST_F(BgDatasetJobTest, CancelEndsTheJobOnceAndSendsNothingMore) {
    Completion done;
    scoped_refptr<ListJob> job = StartHeldJob(&done);
    ASSERT_TRUE(wait_until([&] { return job->held() >= 2; }));
    job->cancel();
    ASSERT_TRUE(done.WaitRuns(1));
    EXPECT_EQ(ECANCELED, done.code());
    const size_t sent = job->sent().size();
    job->Answer(base::Status::OK());
    job->cancel();
    job->abort();
    // The results of the batches in flight are booked and nothing new goes out.
    zthread_usleep(50000);
    EXPECT_EQ(sent, job->sent().size());
    EXPECT_EQ(1, done.runs.load());
    EXPECT_EQ(ECANCELED, job->status().error_code());
    EXPECT_EQ("Job is canceled", job->status().error_str());
    EXPECT_TRUE(wait_until([&] { return job->stops() == 1; }));
    zthread_usleep(20000);
    EXPECT_EQ(1, job->stops());
}

TEST_F(BgDatasetJobTest, AnAbortedJobCompletesWithTheRawStatus) {
    Completion done;
    scoped_refptr<ListJob> job = StartHeldJob(&done);
    ASSERT_TRUE(wait_until([&] { return job->held() >= 2; }));
    job->abort();
    ASSERT_TRUE(done.WaitRuns(1));
    // The manager records what the completion receives: -20, never "in progress".
    EXPECT_EQ(ESTOP, done.code());
    EXPECT_EQ(EINPROGRESS, job->status().error_code());
    EXPECT_EQ("Job is in progress", job->status().error_str());
    EXPECT_TRUE(job->stopped());
    job->Answer(base::Status(EIO, "late failure"));
    zthread_usleep(20000);
    EXPECT_EQ(1, done.runs.load());
    EXPECT_EQ(ESTOP, job->final_status().error_code());
}

TEST_F(BgDatasetJobTest, BlockGroupsMatchTheMountClientsPlacement) {
    const uint32_t bg_num = 1000;
    scoped_refptr<ListJob> job(new ListJob({}, 3, bg_num));
    job->hold_batches = true;
    Completion done;
    job->start(done.New());
    ASSERT_TRUE(done.WaitRuns(1));
    std::mt19937_64 random(20261217);
    const int64_t chunk = FLAGS_tovrafs_client_chunk_size;
    for (int i = 0; i < 10000; ++i) {
        BlockKey key;
        const size_t length = 1 + random() % 40;
        for (size_t j = 0; j < length; ++j) {
            key.obj_key.push_back(static_cast<char>(' ' + random() % 95));
        }
        key.index = random() % (1u << 20);
        const uint32_t replica = static_cast<uint32_t>(random() % 3);
        // The mount client names a chunk by any offset inside it.
        const int64_t offset = static_cast<int64_t>(key.index) * chunk + static_cast<int64_t>(random() % chunk);
        ASSERT_EQ(chunk_bg_id(key.obj_key, offset, replica, bg_num), job->get_bgid(key, replica))
            << key.obj_key << " " << key.index;
    }
}

class BgDatasetJobReadTest : public DataPoolFixture {};

TEST_F(BgDatasetJobReadTest, BlockGroupsAreWhereTheMountClientReads) {
    const uint32_t bg_num = 16;
    StartPool(bg_num, 1);
    scoped_refptr<ListJob> job(new ListJob({}, 3, bg_num));
    Completion done;
    job->start(done.New());
    ASSERT_TRUE(done.WaitRuns(1));
    std::mt19937_64 random(7);
    const int64_t chunk = FLAGS_tovrafs_client_chunk_size;
    for (int i = 0; i < 20; ++i) {
        const BlockKey key{"dir/file-" + std::to_string(random() % 1000), random() % 64, 1};
        const uint32_t replica = static_cast<uint32_t>(i % 3);
        ReadDataRequest request;
        request.set_nsid(1);
        request.set_key(key.obj_key);
        request.set_offset(static_cast<int64_t>(key.index) * chunk + static_cast<int64_t>(random() % chunk));
        request.set_size(16);
        request.mutable_version();
        ReadDataResponse response;
        base::IOBuf bytes;
        raft::SynchronizedClosure read;
        read_data(&request, &response, replica, 3, &bytes, &read);
        ASSERT_EQ(0, read.timed_wait(base::milliseconds_from_now(30000)));
        ASSERT_EQ(0, response.status().errcode()) << response.status().errmsg();
        EXPECT_EQ(request.bg_id(), job->get_bgid(key, replica)) << key.obj_key << " " << key.index;
    }
}

TEST(BlockKeyTest, TextFormEncodesTheObjectKeyWithItsSlashes) {
    EXPECT_EQ("docs%2Fa%2Bb.txt:3:12", block_key_text(BlockKey{"docs/a+b.txt", 3, 12}));
    EXPECT_EQ("a%2Fb%20c:0:7", block_key_text(BlockKey{"a/b c", 0, 7}));
    EXPECT_EQ(":18446744073709551615:0", block_key_text(BlockKey{"", UINT64_MAX, 0}));
}

}  // namespace
}  // namespace tovrafs
