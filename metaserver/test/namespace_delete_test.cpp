// Deletes of a namespace on one and on three replicas (which then end with the same rows and
// tree): which delete becomes one change and which a job (and what each change holds), the
// refusals, the recursive removal in batches, a job rebuilt from the store at load, a finishing
// change that overtakes a rebuilt job's locks, and a recursive delete that clears the namespace's
// objects in the fake zobs store.

#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/memory/singleton.h"
#include "common/proto_helpers.h"
#include "common/test/objectstore_test_support.h"
#include "common/zvar_monitor.h"
#include "metaserver/namespace.h"
#include "metaserver/path_locker.h"
#include "metaserver/test/namespace_change_fixture.h"
#include "metaserver/test/namespace_delete_test_util.h"
#include "metaserver/test/namespace_test_util.h"
#include "metaserver/test/replica_test_util.h"
#include "metaserver/zobs_executor.h"
#include "metaserver/zobs_prefix_ops.h"

namespace tovrafs {
namespace {

using testing::RecordingBatch;
using testing::ReplicatedNamespaces;
using testing::wait_until;
using namespace testing::deletes;

class NamespaceDeleteTest : public testing::NamespaceChangeTest {
protected:
    void SetUp() override {
        NamespaceChangeTest::SetUp();
        if (leader < 0) {
            return;
        }
        steps.install();
        group()->capture(leader)->set_observer(recorded.observer());
    }
    void TearDown() override {
        if (leader >= 0) {
            steps.release_held();
        }
        NamespaceChangeTest::TearDown();
        steps.uninstall();
    }

    // Rows written through the leader; every replica has them on return (load them with reload).
    void put_dir(uint64_t parent, const std::string& name, uint64_t inode, uint32_t flags = 0) {
        put_entry(DIRECTORY_ENTRY_TABLE, parent, name, entry_attr(inode, S_IFDIR | 0755, flags));
    }
    void put_file(uint64_t parent, const std::string& name, uint64_t inode,
                  uint32_t mode = S_IFREG | 0644, uint32_t flags = 0) {
        put_entry(FILE_ENTRY_TABLE, parent, name, entry_attr(inode, mode, flags));
    }
    std::string lookup_code(const std::string& path) {
        InodeAttr attr;
        const base::Status st = ns->lookup(path, &attr);
        return st.ok() ? std::to_string(attr.inode()) : std::to_string(st.error_code());
    }
    // The op types the leader applied since the last call.
    std::string ops() { return recorded.take_ops(nsid); }

    ObjectStoreSteps steps;
    AppliedChanges recorded;
};

// Rows run in order on one tree:
//   / (1): a (9) holding the files f (regular), l (link to "target"), p (fifo, in the source
//   bucket), q (fifo), v (regular, etag e1); e (11) empty; s (12) empty, in the source bucket;
//   n (13) holding the file x.
TEST_P(NamespaceDeleteTest, OneStageOrJobByKindAndTheRefusals) {
    put_dir(ROOT, "a", 9);
    put_file(9, "f", 20);
    put_entry(FILE_ENTRY_TABLE, 9, "l", [] {
        InodeAttr attr = entry_attr(21, S_IFLNK | 0777, 0);
        attr.set_path("target");
        return attr;
    }());
    put_file(9, "p", 22, S_IFIFO | 0644, 1);
    put_file(9, "q", 23, S_IFIFO | 0644);
    put_entry(FILE_ENTRY_TABLE, 9, "v", [] {
        InodeAttr attr = entry_attr(24, S_IFREG | 0644, 0);
        attr.set_etag("e1");
        return attr;
    }());
    put_dir(ROOT, "e", 11);
    put_dir(ROOT, "s", 12, 1);
    put_dir(ROOT, "n", 13);
    put_file(13, "x", 25);
    reload();
    zvar::Adder<long>* directories = Singleton<ZvarMonitor>::get()->GetMultiAdder(
        NAMESPACE_DIRECTORY_NUM, {std::to_string(nsid)});
    const long directories_before = directories->get_value();

    typedef std::function<void(DeletePathRequest*)> Edit;
    const Edit none = [](DeletePathRequest*) {};
    const Edit only_dir = [](DeletePathRequest* r) { r->set_type(ONLY_DIRECTORY); };
    const Edit expect = [](DeletePathRequest* r) {
        r->set_abort_on_ver_change(true);
        r->mutable_expect_ver()->set_etag("e2");
        r->mutable_expect_ver()->set_inode(24);
    };
    const struct {
        const char* path;
        Edit edit;
        const char* answer;  // the response's code
        const char* ops;     // the changes applied, by op type
        const char* bucket;  // the object-store steps called
    } rows[] = {
        {"/", none, "1", "", ""},
        {"/a/f", only_dir, "20", "", ""},
        {"/nothing", only_dir, "20", "", ""},
        {"/nothing", none, "2", "", ""},
        {"/e", [](DeletePathRequest* r) {
             r->set_type(ONLY_FILE);
             r->set_recursive(true);
         }, "21", "", ""},
        {"/n", none, "39", "", ""},
        {"/a/v", expect, "16", "", ""},
        {"/a/l", [](DeletePathRequest* r) {
             // A link without an etag is compared by its target.
             r->set_abort_on_ver_change(true);
             r->mutable_expect_ver()->set_etag("target");
             r->mutable_expect_ver()->set_inode(21);
         }, "0", "6", ""},
        {"/a/q", none, "0", "6", ""},
        {"/a/p", none, "0", "3 4", "delete_object /a/p"},
        {"/a/f", [](DeletePathRequest* r) { r->set_delete_zobs(false); }, "0", "3 4", ""},
        {"/a/v", [](DeletePathRequest* r) { r->set_abort_on_ver_change(true); }, "0", "3 4",
         "delete_object /a/v"},
        {"/e", none, "0", "6", ""},
        {"/s", none, "0", "7 1 8", "delete_objects /s"},
        {"/n", [](DeletePathRequest* r) { r->set_recursive(true); }, "0", "7 1 8",
         "delete_objects /n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.answer, delete_path(ns.get(), row.path, row.edit));
        EXPECT_EQ(row.ops, ops());
        EXPECT_EQ(row.bucket, steps.take_journal());
    }
    for (const char* gone : {"/a/f", "/a/l", "/a/p", "/a/q", "/a/v", "/e", "/s", "/n"}) {
        EXPECT_EQ("2", lookup_code(gone)) << gone;
    }
    EXPECT_EQ("9", lookup_code("/a"));
    EXPECT_TRUE(ns->directory_empty(ns->root().get()) == false);
    EXPECT_TRUE(ns->directory_empty(ns->lookup_directory({"", "a"}, 2).get()));
    EXPECT_EQ("", store_keys(store, NS_JOB_TABLE, nsid));
    // e, s and n, on every replica (they share the metric in this process).
    EXPECT_TRUE(wait_until(
        [&] { return directories->get_value() - directories_before == -3 * GetParam(); }, 5000))
        << directories->get_value() - directories_before;
}

TEST_P(NamespaceDeleteTest, ChangesCarryTheParentAndTheJobRecord) {
    put_dir(ROOT, "a", 9);
    put_file(9, "f", 20);
    put_file(9, "q", 23, S_IFIFO | 0644);
    reload();
    const std::string a = std::to_string(nsid) + "//1//a";

    ASSERT_EQ("0", delete_path(ns.get(), "/a/q", nullptr));
    EXPECT_EQ("6: remove file_entry " + std::to_string(nsid) + "//9//q, put directory_entry " + a,
              recorded.take_changes(nsid));

    ASSERT_EQ("0", delete_path(ns.get(), "/a/f", nullptr));
    const std::string changes = recorded.take_changes(nsid);
    const std::string job_prefix = std::to_string(nsid) + "//";
    // First the record alone, then its removal with the parent's put and the entry's removal.
    EXPECT_EQ(0u, changes.find("3: put ns_job " + job_prefix)) << changes;
    EXPECT_NE(std::string::npos, changes.find("4: remove ns_job " + job_prefix)) << changes;
    EXPECT_NE(std::string::npos,
              changes.find(", put directory_entry " + a + ", remove file_entry " +
                           std::to_string(nsid) + "//9//f"))
        << changes;

    // The parent's times moved; its link count and size stayed.
    InodeAttr parent;
    ASSERT_TRUE(ns->lookup("/a", &parent).ok());
    EXPECT_GT(parent.mtime().tv_sec(), 1);
    EXPECT_EQ(entry_attr(9, S_IFDIR | 0755, 0).nlinks(), parent.nlinks());
}

TEST_P(NamespaceDeleteTest, RecursiveRemovalWritesOneBatchPerDirectoryDeepestFirst) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_namespace_rmdir_recursive_batch_size = 1;
    // /r (30) holds x (31) holding y (32), and z (33); each holds one file.
    put_dir(ROOT, "r", 30);
    put_dir(30, "x", 31);
    put_dir(31, "y", 32);
    put_dir(30, "z", 33);
    put_file(30, "f", 40);
    put_file(31, "g", 41);
    put_file(32, "h", 42);
    put_file(33, "i", 43);
    put_dir(ROOT, "keep", 34);
    put_file(34, "k", 44);
    reload();

    ASSERT_EQ("0", delete_path(ns.get(), "/r", [](DeletePathRequest* r) {
                  r->set_recursive(true);
              }));
    EXPECT_EQ("32 31 33 30", recorded.cleared_directories(nsid));
    EXPECT_EQ("7 1 1 1 1 8", ops());
    EXPECT_EQ("2", lookup_code("/r"));
    EXPECT_EQ("34", lookup_code("/keep"));
    EXPECT_EQ("44", lookup_code("/keep/k"));
    const std::string n = std::to_string(nsid) + "//";
    EXPECT_EQ(n + "1//, " + n + "1//keep", store_keys(store, DIRECTORY_ENTRY_TABLE, nsid));
    EXPECT_EQ(n + "34//k", store_keys(store, FILE_ENTRY_TABLE, nsid));
    EXPECT_EQ("delete_objects /r", steps.take_journal());
}

TEST_P(NamespaceDeleteTest, AStoredJobIsRebuiltAtLoadAndFinishedByTheLeader) {
    put_dir(ROOT, "a", 9);
    put_file(9, "f", 20);
    NamespaceJobMeta meta;
    meta.set_type(NAMESPACE_JOB_DELETE_FILE);
    meta.mutable_delete_file()->set_path("/a/f");
    meta.set_directory_num_delta(0);
    ASSERT_TRUE(group()->write([&](KVStorageWriteBatch* batch) {
                         put_job(batch, nsid, "job-1", meta);
                     }).ok());
    // As after a restart: every replica loads the record with the tree and locks the job's path;
    // the leader runs it and its finishing change ends every copy.
    reload();
    EXPECT_TRUE(wait_until([&] { return lookup_code("/a/f") == "2"; }, 10000));
    EXPECT_TRUE(wait_until([&] { return ns->job_executor()->get_job("job-1") == nullptr; }, 5000));
    EXPECT_EQ("delete_object /a/f", steps.take_journal());
    EXPECT_EQ("4", ops());
    EXPECT_EQ("", store_keys(store, NS_JOB_TABLE, nsid));
    EXPECT_EQ("", store_keys(store, FILE_ENTRY_TABLE, nsid));
}

TEST_P(NamespaceDeleteTest, AFailedBucketStepKeepsTheJobUntilItSucceeds) {
    put_dir(ROOT, "a", 9);
    put_file(9, "f", 20);
    reload();
    steps.fail_next(2, base::Status(EIO, "bucket down"));
    ASSERT_EQ("0", delete_path(ns.get(), "/a/f", nullptr));
    EXPECT_EQ("3 4", ops());
    EXPECT_EQ("delete_object /a/f delete_object /a/f delete_object /a/f", steps.take_journal());
}

TEST_P(NamespaceDeleteTest, ARetryOfADoneDeleteIsAnsweredFromTheReplyCache) {
    put_dir(ROOT, "a", 9);
    put_file(9, "q", 23, S_IFIFO | 0644);
    put_file(9, "f", 20);
    reload();
    for (const char* path : {"/a/q", "/a/f"}) {
        SCOPED_TRACE(path);
        const auto from_client = [](DeletePathRequest* r) {
            r->mutable_req_id()->mutable_node()->set_ip(0x7f000001);
            r->mutable_req_id()->mutable_node()->set_port(4000);
            r->mutable_req_id()->set_log_id(std::hash<std::string>()(r->path()));
        };
        ASSERT_EQ("0", delete_path(ns.get(), path, from_client));
        EXPECT_NE("", ops());
        EXPECT_EQ("0", delete_path(ns.get(), path, [&](DeletePathRequest* r) {
                      from_client(r);
                      r->mutable_req_id()->set_retry(true);
                  }));
        EXPECT_EQ("", ops()) << "the retry ran nothing";
    }
    steps.take_journal();
}

// Without a store: the changes are handed to on_change as a follower receives them.
class RebuiltJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns = new Namespace(NSID, ROOT, false, nullptr, nullptr);
        InodeAttr a = entry_attr(9, S_IFDIR | 0755, 0);
        ASSERT_EQ(0, ns->root()->insert_subentry("a", new DentryNode(a)));
    }
    void TearDown() override {
        ns->stop();
        ns->join();
    }
    static NsChange change(Namespace::OpType op, const std::string& job_id = std::string()) {
        NsChange meta;
        meta.set_nsid(NSID);
        meta.set_op_type(op);
        if (!job_id.empty()) {
            meta.set_job_id(job_id);
        }
        return meta;
    }
    // The first change of a delete job of /a/f.
    static RecordingBatch first_change(const std::string& job_id) {
        NamespaceJobMeta meta;
        meta.set_type(NAMESPACE_JOB_DELETE_FILE);
        meta.mutable_delete_file()->set_path("/a/f");
        meta.set_directory_num_delta(0);
        base::IOBuf record;
        CHECK(serialize_message_to_iobuf(&meta, &record, nullptr));
        RecordingBatch batch;
        batch.put(NS_JOB_TABLE, Namespace::generate_job_key(NSID, job_id), record);
        return batch;
    }
    // Its finishing change, giving /a the modification time mtime_s.
    static RecordingBatch finish_change(const std::string& job_id, int64_t mtime_s) {
        RecordingBatch batch;
        batch.remove(NS_JOB_TABLE, Namespace::generate_job_key(NSID, job_id));
        InodeAttr parent = entry_attr(9, S_IFDIR | 0755, 0);
        parent.mutable_mtime()->set_tv_sec(mtime_s);
        base::IOBuf parent_value;
        CHECK(serialize_message_to_iobuf(&parent, &parent_value, nullptr));
        batch.put(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(NSID, ROOT, "a"),
                  parent_value);
        batch.remove(FILE_ENTRY_TABLE, Namespace::generate_entry_key(NSID, 9, "f"));
        return batch;
    }
    int64_t a_mtime() { return ns->root()->lookup_subentry("a")->attr().mtime().tv_sec(); }
    // Whether /a/f can be locked within a bound (and unlocks it again).
    bool can_lock_a_f() {
        struct Lock {
            BasicPathLocker locker;
            raft::SynchronizedClosure locked;
        };
        Lock* lock = new Lock;
        lock->locker.init(ns->root().get(), false, AWLT_NONE, {"", "a", "f"},
                          [lock](const base::Status& st) {
                              lock->locked.status() = st;
                              lock->locked.Run();
                          });
        lock->locker.acquire();
        if (lock->locked.timed_wait(base::microseconds_from_now(5000000)) != 0) {
            return false;  // a lock was left behind; the waiting locker is left to it
        }
        lock->locker.release();
        const bool ok = lock->locked.status().ok();
        delete lock;
        return ok;
    }

    static const uint64_t NSID = 8;
    scoped_refptr<Namespace> ns;
};

TEST_F(RebuiltJobTest, AFinishingChangeThatOvertakesTheLocksIsAppliedOnceTheyAreHeld) {
    // Another change still holds /a/f.
    BasicPathLocker holder;
    raft::SynchronizedClosure held;
    holder.init(ns->root().get(), false, AWLT_NONE, {"", "a", "f"},
                [&held](const base::Status& st) {
                    held.status() = st;
                    held.Run();
                });
    holder.acquire();
    ASSERT_EQ(0, held.timed_wait(base::microseconds_from_now(5000000)));
    ASSERT_TRUE(held.status().ok());

    RecordingBatch first = first_change("job-9");
    ns->on_change(change(Namespace::OP_TYPE_DELETE_FILE), first, nullptr);
    RecordingBatch finish = finish_change("job-9", 77);
    ns->on_change(change(Namespace::OP_TYPE_DELETE_FILE_FINISH, "job-9"), finish, nullptr);
    // A finishing change of a job nobody knows is logged and ignored.
    ns->on_change(change(Namespace::OP_TYPE_DELETE_FILE_FINISH, "job-unknown"), finish,
                  nullptr);
    EXPECT_EQ(1, a_mtime());

    holder.release();
    EXPECT_TRUE(wait_until([&] { return a_mtime() == 77; }, 5000));
    EXPECT_TRUE(ns->job_executor()->get_job("job-9") == nullptr) << "finished, never registered";
    EXPECT_TRUE(can_lock_a_f());
}

TEST_F(RebuiltJobTest, ARecordMetTwiceIsRebuiltOnce) {
    RecordingBatch first = first_change("job-7");
    ns->on_change(change(Namespace::OP_TYPE_DELETE_FILE), first, nullptr);
    ns->on_change(change(Namespace::OP_TYPE_DELETE_FILE), first, nullptr);
    ASSERT_TRUE(ns->job_executor()->get_job("job-7") != nullptr);
    RecordingBatch finish = finish_change("job-7", 78);
    ns->on_change(change(Namespace::OP_TYPE_DELETE_FILE_FINISH, "job-7"), finish, nullptr);
    EXPECT_TRUE(wait_until([&] { return a_mtime() == 78; }, 5000));
    EXPECT_TRUE(wait_until([&] { return ns->job_executor()->get_job("job-7") == nullptr; }, 5000));
    EXPECT_TRUE(can_lock_a_f()) << "no copy of the job holds /a/f";
}

INSTANTIATE_TEST_SUITE_P(Replicas, NamespaceDeleteTest, ::testing::Values(1, 3),
                         testing::replica_count_name);

// A recursive delete in namespace 1, whose source is the fake zobs store: the bucket keeps only
// what lies outside the deleted directory.
class ZobsDeleteTest : public ZobsStoreTest {
protected:
    // Never freed: a Raft node may outlive its group.
    static ReplicatedNamespaces* group() {
        static ReplicatedNamespaces* one = new ReplicatedNamespaces(1);
        return one;
    }
};

TEST_F(ZobsDeleteTest, RecursiveDeleteRemovesTheDirectorysObjects) {
    // /d (50, marker) holds f0..f9, s (51, no marker) holding g, t (52, marker) empty; /o is a
    // file outside.
    std::set<std::string> objects{"d/", "d/s/g", "d/t/", "o", "dx"};
    const uint32_t dir = S_IFDIR | 0755;
    const uint32_t file = S_IFREG | 0644;
    ASSERT_TRUE(group()->write([&](KVStorageWriteBatch* batch) {
                         put_entry(batch, DIRECTORY_ENTRY_TABLE, 1, ROOT, "",
                                   entry_attr(ROOT, dir, 0));
                         put_entry(batch, DIRECTORY_ENTRY_TABLE, 1, ROOT, "d",
                                   entry_attr(50, dir, 1));
                         put_entry(batch, DIRECTORY_ENTRY_TABLE, 1, 50, "s",
                                   entry_attr(51, dir, 0));
                         put_entry(batch, DIRECTORY_ENTRY_TABLE, 1, 50, "t",
                                   entry_attr(52, dir, 1));
                         for (int i = 0; i < 10; ++i) {
                             const std::string name = "f" + std::to_string(i);
                             put_entry(batch, FILE_ENTRY_TABLE, 1, 50, name,
                                       entry_attr(60 + i, file, 1));
                             objects.insert("d/" + name);
                         }
                         put_entry(batch, FILE_ENTRY_TABLE, 1, 51, "g", entry_attr(70, file, 1));
                         put_entry(batch, FILE_ENTRY_TABLE, 1, ROOT, "o", entry_attr(71, file, 1));
                     }).ok());
    put_keys(objects);
    group()->open(1);
    Namespace* ns = group()->ns(0, 1);

    gflags::FlagSaver saver;
    FLAGS_tovrafs_namespace_zobs_executor_batch_size = 4;
    ASSERT_EQ("0", delete_path(ns, "/d", [](DeletePathRequest* r) { r->set_recursive(true); }));
    EXPECT_EQ((std::set<std::string>{"o", "dx"}), keys());
    InodeAttr attr;
    EXPECT_EQ(ENOENT, ns->lookup("/d", &attr).error_code());
    EXPECT_TRUE(ns->lookup("/o", &attr).ok());
}

}  // namespace
}  // namespace tovrafs
