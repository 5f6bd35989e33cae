// The subtree dataset job over a scripted walk: files cut into block keys, pending blocks kept
// across fetches, filters, the data size counted once, and the warm-up job sending every key
// once per replica to its block group.

#include "metaserver/subtree_dataset_job.h"

#include <errno.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "common/closure_helper.h"
#include "common/data_client.h"
#include "common/test/test_wait.h"
#include "metaserver/test/dataset_cluster_test_util.h"
#include "metaserver/warmup_batch.h"
#include "metaserver/warmup_dataset_job.h"

namespace tovrafs {
namespace {

struct FakeFile {
    std::string path;
    uint64_t inode;
    uint64_t size;
};

// Files of a walk in order; fails with fail_status once it reaches index fail_at.
class FakeIterator : public SubtreeIterator {
public:
    FakeIterator(std::vector<FakeFile> files, size_t fail_at, base::Status fail_status)
        : _files(std::move(files)), _fail_at(fail_at), _fail_status(std::move(fail_status)) {
        settle();
    }
    bool valid() override { return _status.ok() && _cursor < _files.size(); }
    bool is_file() override { return true; }
    bool is_directory() override { return false; }
    void next() override {
        ++_cursor;
        settle();
    }
    const base::Status& status() override { return _status; }
    const std::string& full_path() override { return _files[_cursor].path; }
    const InodeAttr& attr() override {
        _attr.Clear();
        _attr.set_inode(_files[_cursor].inode);
        _attr.set_size(_files[_cursor].size);
        return _attr;
    }
    DentryNode* base_directory() override { return nullptr; }
    int64_t timestamp() override { return -1; }

private:
    void settle() {
        if (_cursor == _fail_at) {
            _status = _fail_status;
        }
    }
    std::vector<FakeFile> _files;
    size_t _fail_at;
    base::Status _fail_status;
    size_t _cursor = 0;
    base::Status _status;
    InodeAttr _attr;
};

// Skips files whose path starts with "skip".
class SkipFilter : public SubtreeDatasetFilter {
public:
    bool filter(SubtreeIterator* it, std::vector<Range>* ranges) override {
        if (it->full_path().compare(0, 4, "skip") == 0) {
            return false;
        }
        ranges->push_back(entire_range());
        return true;
    }
};

// The subtree job over a scripted walk, with direct access to its fetch.
class ScriptedJob : public SubtreeDatasetJob {
public:
    ScriptedJob(std::vector<FakeFile> files, uint32_t replica_size,
                SubtreeDatasetFilter* filter = nullptr)
        : SubtreeDatasetJob(nullptr, "subtree-job", "/data//set", replica_size, filter),
          _files(std::move(files)) {}

    size_t fail_at = SIZE_MAX;
    std::atomic<int> opens{0};

    base::Status Open() { return on_start(); }
    std::vector<BlockKey> Fetch(int32_t want, base::Status* st) {
        std::vector<BlockKey> keys;
        *st = fetch_next_block_keys(want, &keys);
        return keys;
    }

protected:
    base::Status open_subtree_iterator(SubtreeIterator** iterator) override {
        ++opens;
        *iterator = new FakeIterator(_files, fail_at, base::Status(EIO, "store failed"));
        return base::Status::OK();
    }
    void issue_bg_job(uint32_t bgid, const BgJob& job, raft::Closure* done) override {
        done->Run();
    }
    base::Status query_block_group_count(uint32_t* bg_num) override {
        *bg_num = 4;
        return base::Status::OK();
    }

private:
    std::vector<FakeFile> _files;
};

std::vector<std::string> Texts(const std::vector<BlockKey>& keys) {
    std::vector<std::string> texts;
    for (const BlockKey& key : keys) {
        texts.push_back(block_key_text(key));
    }
    return texts;
}

const uint64_t kChunk = 4194304;

TEST(SubtreeDatasetJobTest, FilesBecomeBlockKeysInWalkOrder) {
    scoped_refptr<ScriptedJob> job(new ScriptedJob(
        {{"a", 1, 4194305}, {"b/empty", 2, 0}, {"b/c", 3, 4194304}, {"d", 4, 5 * kChunk}}, 1));
    EXPECT_EQ("data/set/", job->prefix());
    ASSERT_TRUE(job->Open().ok());
    base::Status st;
    // Fetches of 3 keys: an empty file gives none, and the last file's five blocks span two
    // fetches.
    EXPECT_EQ((std::vector<std::string>{"data%2Fset%2Fa:0:1", "data%2Fset%2Fa:1:1",
                                        "data%2Fset%2Fb%2Fc:0:3"}),
              Texts(job->Fetch(3, &st)));
    EXPECT_TRUE(st.ok());
    EXPECT_EQ((std::vector<std::string>{"data%2Fset%2Fd:0:4", "data%2Fset%2Fd:1:4",
                                        "data%2Fset%2Fd:2:4"}),
              Texts(job->Fetch(3, &st)));
    EXPECT_EQ((std::vector<std::string>{"data%2Fset%2Fd:3:4", "data%2Fset%2Fd:4:4"}),
              Texts(job->Fetch(3, &st)));
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(job->Fetch(3, &st).empty());
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(4194305u + 4194304u + 5 * kChunk, job->data_size());
}

TEST(SubtreeDatasetJobTest, SkippedFilesAndWalkErrors) {
    scoped_refptr<ScriptedJob> job(new ScriptedJob(
        {{"skip-me", 1, 100}, {"x", 2, 10}, {"y", 3, 10}}, 1, new SkipFilter));
    job->fail_at = 2;
    ASSERT_TRUE(job->Open().ok());
    base::Status st;
    // The keys gathered before the failure come back with it.
    EXPECT_EQ((std::vector<std::string>{"data%2Fset%2Fx:0:2"}), Texts(job->Fetch(10, &st)));
    EXPECT_EQ(EIO, st.error_code());
    EXPECT_EQ(10u, job->data_size());
}

TEST(SubtreeDatasetJobTest, TwoPassesCountTheDataOnce) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_namespace_dataset_job_batch_size = 2;
    scoped_refptr<ScriptedJob> job(
        new ScriptedJob({{"a", 1, 3 * kChunk}, {"b", 2, 1}, {"c", 3, 0}}, 3));
    std::atomic<int> code{-1};
    job->start(create_closure([&](const base::Status& s) { code = s.error_code(); }));
    ASSERT_TRUE(wait_until([&] { return code.load() != -1; }));
    EXPECT_EQ(0, code.load());
    EXPECT_EQ(2, job->opens.load());
    EXPECT_EQ(3 * kChunk + 1, job->data_size());
}

// The warm-up job end to end over the data-server fakes: every block key reaches, once per
// replica, the block group the mount client reads it from.
class WarmupJobOverScriptedWalk : public WarmupDatasetJob {
public:
    WarmupJobOverScriptedWalk(std::vector<FakeFile> files, uint32_t replica_size)
        : WarmupDatasetJob(nullptr, "warm-e2e", nullptr, "w", replica_size, false),
          _files(std::move(files)) {}

protected:
    base::Status open_subtree_iterator(SubtreeIterator** iterator) override {
        *iterator = new FakeIterator(_files, SIZE_MAX, base::Status::OK());
        return base::Status::OK();
    }

private:
    std::vector<FakeFile> _files;
};

class WarmupDatasetJobTest : public DataPoolFixture {};

TEST_F(WarmupDatasetJobTest, EveryKeyReachesItsGroupOncePerReplica) {
    FLAGS_tovrafs_client_warmup_rpc_retry_interval_ms = 5;
    FLAGS_tovrafs_namespace_dataset_job_batch_size = 8;
    StartPool(6, 2);
    AllData(R"({"cmd": "job_plan", "method": "warm", "in_progress": 1})");
    std::vector<FakeFile> files;
    for (int i = 0; i < 30; ++i) {
        files.push_back({"f" + std::to_string(i), static_cast<uint64_t>(100 + i),
                         static_cast<uint64_t>(i % 4) * kChunk + 1});
    }
    scoped_refptr<WarmupJobOverScriptedWalk> job(new WarmupJobOverScriptedWalk(files, 2));
    std::atomic<int> code{-1};
    job->start(create_closure([&](const base::Status& s) { code = s.error_code(); }));
    ASSERT_TRUE(wait_until([&] { return code.load() != -1; }, 60000));
    EXPECT_EQ(0, code.load());

    std::map<std::pair<std::string, uint32_t>, int> expected;
    for (const FakeFile& file : files) {
        const std::string key = "w/" + file.path;
        for (uint64_t index = 0; index * kChunk < file.size; ++index) {
            for (uint32_t r = 0; r < 2; ++r) {
                BlockKey block{key, index, file.inode};
                ++expected[{block_key_text(block),
                            chunk_bg_id(key, static_cast<int64_t>(index * kChunk), r, 6)}];
            }
        }
    }
    std::map<std::pair<std::string, uint32_t>, int> arrived;
    for (auto& server : data) {
        for (const Json::Value& warmed : Jobs(server.get(), "warm")) {
            EXPECT_TRUE(warmed["done"].asBool());
            EXPECT_EQ("w/", warmed["base_path"].asString());
            const uint32_t bg = warmed["bg_id"].asUInt();
            EXPECT_EQ(ServerOf(bg), server.get());
            EXPECT_LE(warmed["keys"].size(), 8u);
            for (const Json::Value& key : warmed["keys"]) {
                ++arrived[{key.asString(), bg}];
            }
        }
    }
    EXPECT_EQ(expected, arrived);
}

}  // namespace
}  // namespace tovrafs
