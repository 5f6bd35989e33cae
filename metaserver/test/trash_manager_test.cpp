// The trash of deleted directories: the trash key, the hand-over of a removed directory at its
// deletion and at load, the trash jobs' batches and their page bounds, and the roots queued while
// the replica follows.

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "metaserver/test/trash_test_util.h"

namespace tovrafs {
namespace testing {
namespace {

TEST(TrashKeyTest, TwentyDigitTimeAndParseBack) {
    const std::string key = TrashManager::generate_trash_key(7, 123, 16, "a", 42);
    EXPECT_EQ("7//00000000000000000123//16//a//42", key);
    uint64_t nsid = 0, ts = 0, pino = 0, ino = 0;
    std::string name;
    ASSERT_TRUE(TrashManager::parse_trash_key(key, &nsid, &ts, &pino, &name, &ino));
    EXPECT_EQ(7u, nsid);
    EXPECT_EQ(123u, ts);
    EXPECT_EQ(16u, pino);
    EXPECT_EQ("a", name);
    EXPECT_EQ(42u, ino);
    // Keys of one namespace sort by deletion time.
    EXPECT_LT(TrashManager::generate_trash_key(7, 99, 900, "z", 1),
              TrashManager::generate_trash_key(7, 100, 1, "a", 1));
}

TEST(TrashKeyTest, ParseCases) {
    struct Case {
        const char* key;
        bool ok;
        uint64_t ts;
        const char* name;
        uint64_t ino;
    } cases[] = {
        {"7//x1//16//a//42", false, 0, "", 0},       // time not a number
        {"7//1//16//a", false, 0, "", 0},            // four fields
        {"7//1//16//a//42x", false, 0, "", 0},       // inode with trailing text
        {"7//1//16//a//42//tail", true, 1, "a", 42},  // text after the fifth field ignored
        {"7////16//a//42", true, 0, "a", 42},         // empty time reads 0
        {"7//5//16////42", true, 5, "", 42},          // empty name
    };
    for (const Case& c : cases) {
        uint64_t nsid = 0, ts = 0, pino = 0, ino = 0;
        std::string name;
        EXPECT_EQ(c.ok, TrashManager::parse_trash_key(c.key, &nsid, &ts, &pino, &name, &ino))
            << c.key;
        if (c.ok) {
            EXPECT_EQ(c.ts, ts) << c.key;
            EXPECT_EQ(c.name, name) << c.key;
            EXPECT_EQ(c.ino, ino) << c.key;
        }
    }
}

class TrashJobTest : public ::testing::Test {
protected:
    std::vector<LeaseChangeRecorder::Batch> trash_batches() {
        return ns.recorder()->batches(ns.nsid(), Namespace::OP_TYPE_TRASH_ENTRY);
    }
    std::string remove(const std::string& path) {
        return deletes::delete_path(ns.ns(), path,
                                    [](DeletePathRequest* r) { r->set_recursive(true); });
    }
    // (parent, name, inode) of every trash entry, in key order.
    std::set<std::string> trashed() {
        std::set<std::string> out;
        for (const TrashRow& row : ns.trash_rows()) {
            out.insert(std::to_string(row.pino) + "/" + row.name + "=" + std::to_string(row.ino));
        }
        return out;
    }
    std::string root_row() { return Namespace::generate_entry_key(ns.nsid(), LEASE_ROOT, ""); }

    gflags::FlagSaver saver;
    TrashNamespace ns;
};

// d (10) holds a (11) and b (12), a holds c (13): c is trashed from a's batch, a and b from the
// root's, and the root leaves the manager with the last batch.
TEST_F(TrashJobTest, NestedDirectoryIsTrashedDeepestFirst) {
    ns.dir(LEASE_ROOT, "d", 10);
    ns.dir(10, "a", 11);
    ns.dir(10, "b", 12);
    ns.dir(11, "c", 13);
    ns.load();
    ns.lead();
    ASSERT_EQ("0", remove("/d"));
    ASSERT_TRUE(ns.wait_trash_done());
    EXPECT_EQ((std::set<std::string>{"1/d=10", "11/c=13", "10/a=11", "10/b=12"}), trashed());
    EXPECT_EQ(root_row(), ns.keys(DIRECTORY_ENTRY_TABLE));
    const std::vector<LeaseChangeRecorder::Batch> batches = trash_batches();
    ASSERT_EQ(2u, batches.size());
    EXPECT_EQ(2u, batches[0].count);  // c and the range removal
    EXPECT_EQ(3u, batches[1].count);  // a, b and the range removal
    const std::string prefix = "directory_entry [" + std::to_string(ns.nsid()) + "//";
    EXPECT_EQ(prefix + "11//c, " + std::to_string(ns.nsid()) + "//11//c" + std::string(1, '\0') +
                  ")",
              batches[0].ranges.at(0));
    EXPECT_EQ(prefix + "10//a, " + std::to_string(ns.nsid()) + "//10//b" + std::string(1, '\0') +
                  ")",
              batches[1].ranges.at(0));
}

TEST_F(TrashJobTest, ThreeHundredSubdirectoriesInBatchesOf128) {
    ns.dir(LEASE_ROOT, "d", 10);
    char name[8];
    for (int i = 0; i < 300; ++i) {
        snprintf(name, sizeof(name), "s%03d", i);
        ns.dir(10, name, 1000 + i);
    }
    ns.load();
    ns.lead();
    ASSERT_EQ("0", remove("/d"));
    ASSERT_TRUE(ns.wait_trash_done());
    std::vector<size_t> counts;
    for (const auto& batch : trash_batches()) {
        counts.push_back(batch.count);
    }
    EXPECT_EQ((std::vector<size_t>{129, 129, 45}), counts);
    std::set<uint64_t> times;
    size_t children = 0;
    for (const TrashRow& row : ns.trash_rows()) {
        if (row.pino == 10) {
            ++children;
            times.insert(row.deleted_ts);
        }
    }
    EXPECT_EQ(300u, children);
    EXPECT_EQ(1u, times.size());  // one deletion time for the whole directory
    EXPECT_EQ(root_row(), ns.keys(DIRECTORY_ENTRY_TABLE));
}

// A page ends just past its last name: a longer name that begins with it, and a name that ends
// in 0xFF, keep their rows until their own page writes their trash entries.
TEST_F(TrashJobTest, PageBoundTakesNoFurtherName) {
    FLAGS_tovrafs_trash_dir_batch_count = 2;
    ns.dir(LEASE_ROOT, "d", 10);
    ns.dir(10, "x", 11);
    ns.dir(10, "y", 12);
    ns.dir(10, "y0", 13);
    ns.dir(10, "\xff", 14);
    ns.load();
    ns.lead();
    ASSERT_EQ("0", remove("/d"));
    ASSERT_TRUE(ns.wait_trash_done());
    EXPECT_EQ((std::set<std::string>{"1/d=10", "10/x=11", "10/y=12", "10/y0=13", "10/\xff=14"}),
              trashed());
    EXPECT_EQ(2u, trash_batches().size());
    EXPECT_EQ(root_row(), ns.keys(DIRECTORY_ENTRY_TABLE));
}

TEST_F(TrashJobTest, EmptyDirectoryIsNotHandedOver) {
    ns.dir(LEASE_ROOT, "d", 10);
    ns.load();
    ns.lead();
    ASSERT_EQ("0", remove("/d"));
    EXPECT_EQ(0u, ns.peer().roots());
    EXPECT_EQ((std::set<std::string>{"1/d=10"}), trashed());
    EXPECT_TRUE(trash_batches().empty());
}

// A hand-over while the replica follows only queues the root; leadership starts it.
TEST_F(TrashJobTest, RootQueuedWhileFollowingStartsWithLeadership) {
    ns.dir(LEASE_ROOT, "d", 10);
    ns.dir(10, "a", 11);
    ns.load();
    scoped_refptr<DentryNode> d = ns.ns()->root()->lookup_subentry("d");
    ASSERT_TRUE(d != nullptr);
    ns.trash()->add_trash_dir_job(d.get());
    EXPECT_EQ(1u, ns.peer().roots());
    EXPECT_EQ(1u, ns.peer().queued());
    EXPECT_FALSE(d->first_subentry_valid());  // the live node gave its children away
    ns.lead();
    ASSERT_TRUE(ns.wait_trash_done());
    EXPECT_EQ((std::set<std::string>{"10/a=11"}), trashed());
}

// A restart in the middle of a trash: d's own row is gone, its subdirectories' rows are not. The
// load hands d over under its real inode and the new leader finishes the trash.
TEST_F(TrashJobTest, LoadHandsOverDirectoriesLeftByAnUnfinishedTrash) {
    ns.dir(LEASE_ROOT, "e", 20);
    ns.dir(10, "a", 11);
    ns.dir(10, "b", 12);
    ns.dir(11, "c", 13);
    ns.load();
    EXPECT_EQ(1u, ns.peer().roots());
    ns.lead();
    ASSERT_TRUE(ns.wait_trash_done());
    EXPECT_EQ((std::set<std::string>{"11/c=13", "10/a=11", "10/b=12"}), trashed());
    EXPECT_EQ(root_row() + ", " + Namespace::generate_entry_key(ns.nsid(), LEASE_ROOT, "e"),
              ns.keys(DIRECTORY_ENTRY_TABLE));
}

// With one job at a time, a second root waits and starts when the first job ends.
TEST_F(TrashJobTest, RootBeyondTheConcurrencyWaitsForAJob) {
    FLAGS_tovrafs_trash_dir_concurrency = 1;
    ns.dir(LEASE_ROOT, "d", 10);
    ns.dir(10, "a", 11);
    ns.dir(LEASE_ROOT, "e", 20);
    ns.dir(20, "b", 21);
    ns.load();
    ns.lead();
    ASSERT_EQ("0", remove("/d"));
    ASSERT_EQ("0", remove("/e"));
    ASSERT_TRUE(ns.wait_trash_done());
    EXPECT_EQ((std::set<std::string>{"1/d=10", "1/e=20", "10/a=11", "20/b=21"}), trashed());
    EXPECT_EQ(root_row(), ns.keys(DIRECTORY_ENTRY_TABLE));
}

// A follower applies a trash batch to its own copy of the detached subtree from the batch alone:
// the root by the change's inode, the directory by its relative path, the names by the range.
TEST_F(TrashJobTest, FollowerAppliesBatchesToItsCopy) {
    ns.dir(LEASE_ROOT, "d", 10);
    ns.dir(10, "a", 11);
    ns.dir(10, "b", 12);
    ns.dir(11, "c", 13);
    ns.dir(11, "c0", 14);
    ns.load();
    scoped_refptr<DentryNode> d = ns.ns()->root()->lookup_subentry("d");
    ns.trash()->add_trash_dir_job(d.get());
    ASSERT_EQ(1u, ns.peer().queued());
    const uint64_t nsid = ns.nsid();
    auto apply = [&](uint64_t rino, const std::string& path, uint64_t pino,
                     const std::string& begin, const std::string& last) {
        RecordingBatch batch;
        batch.remove_range(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(nsid, pino, begin),
                           Namespace::generate_entry_key(nsid, pino,
                                                         TrashManager::bound_after(last)));
        NsChange change;
        change.set_nsid(nsid);
        change.set_op_type(Namespace::OP_TYPE_TRASH_ENTRY);
        change.set_inode(rino);
        change.set_path(path);
        ns.ns()->on_change(change, batch, nullptr);
    };
    apply(99, "a/", 11, "c", "c");   // a root this replica does not hold
    apply(10, "zz/", 11, "c", "c");  // a path that does not resolve
    EXPECT_EQ(1u, ns.peer().roots());
    apply(10, "a/", 11, "c", "c");   // c only, not c0
    scoped_refptr<DentryNode> copy = ns.peer().root_entry(10);
    ASSERT_TRUE(copy != nullptr);
    scoped_refptr<DentryNode> a = copy->lookup_subentry("a");
    ASSERT_TRUE(a != nullptr);
    EXPECT_TRUE(a->lookup_subentry("c") == nullptr);
    EXPECT_TRUE(a->lookup_subentry("c0") != nullptr);
    apply(10, "", 10, "a", "b");
    EXPECT_EQ(0u, ns.peer().roots());
    EXPECT_EQ(0u, ns.peer().queued());
}

// A second hand-over for the same inode replaces the queued root, which leaves the queue first.
TEST_F(TrashJobTest, ReplacedRootLeavesTheQueue) {
    InodeAttr attr = deletes::entry_attr(10, S_IFDIR | 0755, 0);
    for (int round = 0; round < 2; ++round) {
        scoped_refptr<DentryNode> node(new DentryNode(attr));
        ASSERT_EQ(0, node->insert_subentry("x", new DentryNode(deletes::entry_attr(
                                                     30 + round, S_IFDIR | 0755, 0))));
        ns.trash()->add_trash_dir_job(node.get());
    }
    EXPECT_EQ(1u, ns.peer().roots());
    EXPECT_EQ(1u, ns.peer().queued());
    ns.load();
    ns.lead();
    ASSERT_TRUE(ns.wait_trash_done());
    EXPECT_EQ((std::set<std::string>{"10/x=31"}), trashed());
}

}  // namespace
}  // namespace testing
}  // namespace tovrafs
