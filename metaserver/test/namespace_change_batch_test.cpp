// The change-batch helpers: the parent's attribute put that a delete or rename writes on the
// leader is found again on a follower by (parent inode, name), and the job record travels through
// the batch.

#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proto_helpers.h"
#include "metaserver/namespace.h"
#include "metaserver/path_locker.h"

namespace tovrafs {
namespace {

const uint64_t NSID = 7;
const uint64_t ROOT = 1;

// A write batch that is also the change batch its writes produce, in the same order.
class RecordingBatch : public KVStorageWriteBatch, public KVStorageChangeBatch {
public:
    void put(const std::string& table, const std::string& key,
             const base::IOBuf& value) override {
        Change change;
        change.type = PUT;
        change.table = table;
        change.key = key;
        change.value = value;
        _changes.push_back(change);
    }
    void remove(const std::string& table, const std::string& key) override {
        Change change;
        change.type = REMOVE;
        change.table = table;
        change.key = key;
        _changes.push_back(change);
    }
    void remove_range(const std::string& table, const std::string& begin_key,
                      const std::string& end_key) override {
        Change change;
        change.type = REMOVE_RANGE;
        change.table = table;
        change.key = begin_key;
        change.end_key = end_key;
        _changes.push_back(change);
    }
    void set_user_meta(const base::IOBuf& user_meta) override { _user_meta = user_meta; }
    void set_token(int64_t) override {}
    void set_barrier() override {}

    size_t count() const override { return _changes.size(); }
    const Change& change(size_t i) const override { return _changes[i]; }
    KVStorageChangeBatch* release() override { return new RecordingBatch(*this); }
    const base::IOBuf& user_meta() const override { return _user_meta; }

private:
    std::vector<Change> _changes;
    base::IOBuf _user_meta;
};

class TestJob : public NamespaceJob {
public:
    TestJob(const std::string& id, NamespaceJobMeta* meta) : NamespaceJob(id, meta) {}
    void execute(TaskId, int64_t, raft::Closure* done) override { done->Run(); }
    void finish(int64_t, raft::Closure* done) override { done->Run(); }
    void on_finished(const base::Status&) override {}
};

InodeAttr dir_attr(uint64_t inode, uint64_t nlinks, uint64_t size) {
    InodeAttr attr;
    attr.set_inode(inode);
    attr.set_mode(S_IFDIR | 0755);
    attr.set_nlinks(nlinks);
    attr.set_size(size);
    Timespec* ctime = attr.mutable_ctime();
    ctime->set_tv_sec(1);
    ctime->set_tv_nsec(0);
    *attr.mutable_mtime() = *ctime;
    *attr.mutable_atime() = *ctime;
    return attr;
}

// A tree: / (1) holding a (9) holding b (10) holding c (11), and x (12) holding b (13).
class ChangeBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns = new Namespace(NSID, ROOT, false, nullptr, nullptr);
        ns->root()->set_attr(dir_attr(ROOT, 4, 2));
        add(ns->root().get(), "a", dir_attr(9, 3, 1));
        add(node({"a"}).get(), "b", dir_attr(10, 3, 1));
        add(node({"a", "b"}).get(), "c", dir_attr(11, 2, 0));
        add(ns->root().get(), "x", dir_attr(12, 3, 1));
        add(node({"x"}).get(), "b", dir_attr(13, 2, 0));
    }
    void TearDown() override {
        for (auto& locker : lockers) {
            locker->release();
        }
        ns->stop();
        ns->join();
    }
    static void add(DentryNode* parent, const std::string& name, const InodeAttr& attr) {
        scoped_refptr<DentryNode> child(new DentryNode(attr));
        ASSERT_EQ(0, parent->insert_subentry(name, child.get()));
    }
    scoped_refptr<DentryNode> node(const std::vector<std::string>& names) {
        scoped_refptr<DentryNode> current = ns->root();
        for (const std::string& name : names) {
            current = current->lookup_subentry(name);
        }
        return current;
    }
    // Locks components ("" first) and keeps the locker until the test ends.
    BasicPathLocker* lock(std::vector<std::string> components) {
        lockers.emplace_back(new BasicPathLocker);
        BasicPathLocker* locker = lockers.back().get();
        std::promise<base::Status> outcome;
        locker->init(ns->root().get(), false, AWLT_NONE, std::move(components),
                     [&outcome](const base::Status& st) { outcome.set_value(st); });
        locker->acquire();
        std::future<base::Status> result = outcome.get_future();
        EXPECT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
        EXPECT_TRUE(result.get().ok());
        return locker;
    }

    scoped_refptr<Namespace> ns;
    std::vector<std::unique_ptr<BasicPathLocker>> lockers;
};

TEST_F(ChangeBatchTest, ParentPutIsKeyedByTheParentsOwnEntry) {
    const struct {
        std::vector<std::string> target;
        uint64_t key_parent;
        const char* key_name;
        uint64_t parent_inode;
        uint64_t nlinks;
        uint64_t size;
    } cases[] = {
        {{"", "a"}, ROOT, "", ROOT, 4, 2},
        {{"", "a", "b"}, ROOT, "a", 9, 3, 1},
        {{"", "a", "b", "c"}, 9, "b", 10, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.back());
        BasicPathLocker* locker = lock(c.target);
        RecordingBatch batch;
        InodeAttr attr;
        ns->prepare_parent_attributes_change(locker, attr, &batch);
        ASSERT_EQ(1u, batch.count());
        const KVStorageChangeBatch::Change& put = batch.change(0);
        EXPECT_EQ(KVStorageChangeBatch::PUT, put.type);
        EXPECT_EQ(DIRECTORY_ENTRY_TABLE, put.table);
        EXPECT_EQ(Namespace::generate_entry_key(NSID, c.key_parent, c.key_name), put.key);
        InodeAttr stored;
        ASSERT_TRUE(parse_message_from_iobuf(&stored, put.value, nullptr));
        EXPECT_EQ(attr.ShortDebugString(), stored.ShortDebugString());
        EXPECT_EQ(c.parent_inode, stored.inode());
        EXPECT_EQ(c.nlinks, stored.nlinks());
        EXPECT_EQ(c.size, stored.size());
        EXPECT_GT(stored.ctime().tv_sec(), 1);
        EXPECT_EQ(stored.ctime().ShortDebugString(), stored.mtime().ShortDebugString());
        EXPECT_EQ(stored.ctime().ShortDebugString(), stored.atime().ShortDebugString());

        InodeAttr restored;
        ns->restore_parent_attributes_from_change(batch, locker, restored);
        EXPECT_EQ(stored.ShortDebugString(), restored.ShortDebugString());
        locker->release();
        lockers.pop_back();
    }
}

TEST_F(ChangeBatchTest, RestoreSkipsASameNamedDirectoryUnderAnotherParent) {
    // A rename from /x/b/... to /a/b/c writes both parents' puts; each restore finds its own.
    BasicPathLocker* source = lock({"", "x", "b"});
    BasicPathLocker* destination = lock({"", "a", "b", "c"});
    RecordingBatch batch;
    batch.remove(FILE_ENTRY_TABLE, Namespace::generate_entry_key(NSID, 13, "f"));
    InodeAttr source_parent;
    ns->prepare_parent_attributes_change(source, source_parent, &batch);
    InodeAttr destination_parent;
    ns->prepare_parent_attributes_change(destination, destination_parent, &batch);
    ASSERT_EQ(3u, batch.count());

    InodeAttr restored;
    ns->restore_parent_attributes_from_change(batch, destination, restored);
    EXPECT_EQ(10u, restored.inode());
    ns->restore_parent_attributes_from_change(batch, source, restored);
    EXPECT_EQ(12u, restored.inode());
}

TEST_F(ChangeBatchTest, JobRecordTravelsAndTheFirstOneWins) {
    NamespaceJobMeta* first_meta = new NamespaceJobMeta;
    first_meta->set_type(NAMESPACE_JOB_DELETE_FILE);
    first_meta->mutable_delete_file()->set_path("/a/f");
    TestJob first("job-1", first_meta);
    NamespaceJobMeta* second_meta = new NamespaceJobMeta;
    second_meta->set_type(NAMESPACE_JOB_RMDIR_RECURSIVE);
    second_meta->mutable_rmdir_recursive()->set_path("/a");
    TestJob second("job-2", second_meta);

    RecordingBatch batch;
    batch.put(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(NSID, ROOT, "a"),
              base::IOBuf());
    ns->append_job_meta_to_batch(&batch, &first);
    ns->append_job_meta_to_batch(&batch, &second);
    ASSERT_EQ(3u, batch.count());
    EXPECT_EQ(NS_JOB_TABLE, batch.change(1).table);
    EXPECT_EQ(Namespace::generate_job_key(NSID, "job-1"), batch.change(1).key);

    std::string job_id;
    NamespaceJobMeta restored;
    ns->restore_job_meta_from_change(batch, job_id, &restored);
    EXPECT_EQ("job-1", job_id);
    EXPECT_EQ(first_meta->ShortDebugString(), restored.ShortDebugString());
}

}  // namespace
}  // namespace tovrafs
