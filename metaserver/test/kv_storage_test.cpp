// The RocksDB key-value store as the machine of a one-member replica: writes through the log,
// reads, iterators, range removals, the change capture, refusals, and a restart that skips what
// the database already holds.

#include <errno.h>

#include <mutex>

#include <gtest/gtest.h>

#include "metaserver/rocksdb_kv_storage.h"
#include "metaserver/test/replica_test_util.h"

namespace tovrafs {
namespace {

using testing::LocalMember;
using testing::TempFolder;

// Records the applied batches and runs their closures.
class RecordingCapture : public KVStorageChangeCapture {
public:
    void on_load(KVStorage* storage) override { ++loads; }
    void on_change(Iterator& iter) override {
        for (; iter.valid(); iter.next()) {
            KVStorageChangeBatch& changes = iter.changes();
            std::string text = changes.user_meta().to_string() + ":";
            for (size_t i = 0; i < changes.count(); ++i) {
                const KVStorageChangeBatch::Change& change = changes.change(i);
                text += " " + std::to_string(change.type) + "/" + change.table + "/" + change.key;
                if (change.type == KVStorageChangeBatch::REMOVE_RANGE) {
                    text += "-" + change.end_key;
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                batches.push_back(text);
                with_done.push_back(iter.done() != nullptr);
            }
            if (iter.done() != nullptr) {
                iter.done()->Run();
            }
        }
    }
    void on_leader_start(int64_t term) override { ++leader_starts; }
    void on_leader_stop() override {}

    std::mutex mutex;
    std::vector<std::string> batches;
    std::vector<bool> with_done;
    int loads = 0;
    std::atomic<int> leader_starts{0};
};

class KVStorageTest : public ::testing::Test {
protected:
    // A member with its store, over the folders of the fixture.
    void start() {
        // A restarted member keeps its address: the group's configuration names it.
        member.reset(new LocalMember(folder.path() + "/raft", "kv_group", port));
        store.reset(new RocksDBKVStorage);
        KVStorageOptions options;
        options.path = folder.path() + "/kv";
        options.tables = {"t1", "t2"};
        options.replica = member->replica();
        options.change_capture = &capture;
        ASSERT_TRUE(store->init(options).ok());
        ASSERT_TRUE(member->start().ok());
        ASSERT_TRUE(testing::wait_until([this] { return store->is_leader(); }, 20000));
    }
    void stop() {
        member.reset();
        store.reset();
    }
    void TearDown() override { stop(); }

    base::Status write(KVStorageWriteBatch* batch) {
        raft::SynchronizedClosure done;
        store->write(batch, &done);
        done.wait();
        return done.status();
    }
    base::Status put(const std::string& table, const std::string& key, const std::string& value) {
        std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
        base::IOBuf data;
        data.append(value);
        batch->put(table, key, data);
        return write(batch.get());
    }
    std::string get(const std::string& table, const std::string& key,
                    bool ignore_range_deletions = false) {
        KVStorageReadOptions options;
        options.ignore_range_deletions = ignore_range_deletions;
        base::IOBuf value;
        const base::Status status = store->get(options, table, key, &value);
        return status.ok() ? value.to_string() : "error " + std::to_string(status.error_code());
    }
    std::string scan(const std::string& table, const std::string& from) {
        std::unique_ptr<KVStorageIterator> iter(store->new_iterator(table));
        std::string keys;
        for (iter->seek(from); iter->valid(); iter->next()) {
            keys += iter->key() + "=" + std::string(iter->raw_value(), iter->value_size()) + " ";
        }
        EXPECT_TRUE(iter->status().ok());
        return keys;
    }

    TempFolder folder;
    const int port = testing::pick_free_port();
    RecordingCapture capture;
    std::unique_ptr<LocalMember> member;
    std::unique_ptr<RocksDBKVStorage> store;
};

TEST_F(KVStorageTest, WritesAreReadBackInByteOrder) {
    start();
    ASSERT_TRUE(put("t1", "b", "2").ok());
    std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
    base::IOBuf one;
    one.append("1");
    batch->put("t1", "a", one);
    batch->put("t1", std::string("\xff", 1), one);
    batch->put("t2", "a", one);
    batch->remove("t1", "b");
    ASSERT_TRUE(write(batch.get()).ok());
    EXPECT_EQ("1", get("t1", "a"));
    EXPECT_EQ("error 2", get("t1", "b"));
    EXPECT_EQ("1", get("t2", "a"));
    EXPECT_EQ("error 22", get("nope", "a"));
    EXPECT_EQ(std::string("a=1 \xff=1 ", 8), scan("t1", ""));
    EXPECT_EQ(nullptr, store->new_iterator("nope"));
}

TEST_F(KVStorageTest, RangeRemovalIsHalfOpen) {
    start();
    for (const char* key : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(put("t1", key, key).ok());
    }
    std::unique_ptr<KVStorageIterator> before(store->new_iterator("t1"));
    std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
    batch->remove_range("t1", "b", "d");
    ASSERT_TRUE(write(batch.get()).ok());
    EXPECT_EQ("a=a d=d ", scan("t1", ""));
    // Reads that ignore range removals still see the removed keys.
    EXPECT_EQ("b", get("t1", "b", true));
    EXPECT_EQ("error 2", get("t1", "b"));
    // An iterator keeps its view until refreshed.
    before->seek("b");
    ASSERT_TRUE(before->valid());
    EXPECT_EQ("b", before->key());
    before->refresh();
    before->seek("b");
    ASSERT_TRUE(before->valid());
    EXPECT_EQ("d", before->key());
}

TEST_F(KVStorageTest, TheCaptureGetsEveryBatchAndRunsTheWritersClosure) {
    start();
    EXPECT_GE(capture.leader_starts.load(), 1);
    std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
    base::IOBuf meta;
    meta.append("change-1");
    batch->set_user_meta(meta);
    base::IOBuf value;
    value.append("v");
    batch->put("t1", "k", value);
    batch->remove_range("t2", "a", "z");
    ASSERT_TRUE(write(batch.get()).ok());
    std::lock_guard<std::mutex> lock(capture.mutex);
    ASSERT_EQ(1u, capture.batches.size());
    EXPECT_EQ("change-1: 0/t1/k 2/t2/a-z", capture.batches[0]);
    EXPECT_TRUE(capture.with_done[0]);
}

TEST_F(KVStorageTest, RefusedWritesRunTheirClosureWithTheCause) {
    start();
    struct Case {
        const char* name;
        std::string table;
        int64_t token_offset;  // from the current term; 0: no token
        int errcode;
    };
    const Case cases[] = {
        {"unknown table", "nope", 0, EINVAL},
        {"the default family is no table", "default", 0, EINVAL},
        {"token of another term", "t1", 5, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
        base::IOBuf value;
        value.append("v");
        batch->put(c.table, "k", value);
        if (c.token_offset != 0) {
            batch->set_token(member->replica()->term() + c.token_offset);
        }
        EXPECT_EQ(c.errcode, write(batch.get()).error_code());
    }
    std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
    base::IOBuf value;
    value.append("v");
    batch->put("t1", "k", value);
    batch->set_token(member->replica()->term());
    EXPECT_TRUE(write(batch.get()).ok());
}

TEST_F(KVStorageTest, ARestartSkipsWhatTheDatabaseHolds) {
    start();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(put("t1", "k" + std::to_string(i), "v").ok());
    }
    const int64_t stored = store->applied_index();
    stop();

    start();
    EXPECT_EQ(stored, store->applied_index());
    ASSERT_TRUE(put("t1", "after", "v").ok());
    EXPECT_EQ(10, store->skipped_entry_count());
    EXPECT_EQ(1, store->applied_entry_count());
    EXPECT_EQ("v", get("t1", "k9"));
}

TEST_F(KVStorageTest, ASnapshotKeepsTheLiveDatabaseWhenItIsAhead) {
    start();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(put("t1", "k" + std::to_string(i), "v").ok());
    }
    raft::SynchronizedClosure saved;
    member->replica()->snapshot(&saved);
    saved.wait();
    ASSERT_TRUE(saved.status().ok()) << saved.status();
    for (int i = 5; i < 8; ++i) {
        ASSERT_TRUE(put("t1", "k" + std::to_string(i), "v").ok());
    }
    stop();

    start();
    ASSERT_TRUE(put("t1", "after", "v").ok());
    // The snapshot is loaded at start but is older than the database: only the three entries
    // after it are replayed, and skipped.
    EXPECT_EQ(3, store->skipped_entry_count());
    EXPECT_EQ(0, capture.loads);
    EXPECT_EQ("v", get("t1", "k7"));
}

TEST(KVStorageOpenTest, RefusesWhatItCannotServe) {
    KVStorage* storage = nullptr;
    EXPECT_EQ(EINVAL, KVStorage::open("leveldb", KVStorageOptions(), &storage).error_code());
    EXPECT_EQ(nullptr, storage);
    EXPECT_EQ(EINVAL, KVStorage::open("rocksdb", KVStorageOptions(), &storage).error_code());
    EXPECT_EQ(nullptr, storage);
}

}  // namespace
}  // namespace tovrafs
