// The trash's garbage collection over the fake zobs store: the retention boundary, passes that
// count only directories and regular files, a trashed directory's file entries in pages, a file's
// block objects in listing pages, and failed deletions that leave their entries for the next run.

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "common/block_mode_def.h"
#include "common/test/objectstore_test_support.h"
#include "metaserver/test/trash_test_util.h"
#include "testing/cpp/zobs_store_fake.h"

DECLARE_int32(zobs_request_timeout_s);

namespace tovrafs {
namespace testing {
namespace {

const uint64_t WEEK = 604800;

class TrashGcTest : public ZobsStoreTest {
protected:
    void SetUp() override {
        ZobsStoreTest::SetUp();
        _table->put(make_namespace(ns.nsid(), NAMESPACE_TYPE_ZOBS, "http://" + _store->endpoint()));
        FLAGS_tovrafs_trash_timeout_s = static_cast<int32_t>(WEEK);
        FLAGS_zobs_request_timeout_s = 2;
        ns.load();
        ns.lead();
        now = static_cast<uint64_t>(time(nullptr));
    }

    std::string block_key(uint64_t ino, int i) {
        char tail[16];
        snprintf(tail, sizeof(tail), "%010d", i);
        return BlockModeDef::generate_object_prefix(ino) + tail;
    }
    void put_blocks(uint64_t ino, int count) {
        std::set<std::string> names;
        for (int i = 0; i < count; ++i) {
            names.insert(block_key(ino, i));
        }
        put_keys(names);
    }
    size_t blocks_left(uint64_t ino) {
        const std::string prefix = BlockModeDef::generate_object_prefix(ino);
        size_t n = 0;
        for (const std::string& key : keys()) {
            n += key.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }
    void fail_deletes_of(const std::string& key) {
        tovra::testing::ZobsFault fault;
        fault.op = "delete_object";
        fault.key = key;
        fault.status = 403;
        fault.code = "AccessDenied";
        fault.times = -1;
        ASSERT_TRUE(_store->AddFault(fault));
    }
    std::vector<LeaseChangeRecorder::Batch> gc_batches() {
        return ns.recorder()->batches(ns.nsid(), Namespace::OP_TYPE_GC_ENTRY);
    }
    std::string prefix() { return std::to_string(ns.nsid()) + "//"; }

    gflags::FlagSaver saver;
    TrashNamespace ns;
    uint64_t now = 0;
};

TEST_F(TrashGcTest, YoungTrashWritesNothing) {
    ns.trash_row(now, 1, "f", 100, S_IFREG | 0644);
    ns.peer().gc();
    EXPECT_TRUE(gc_batches().empty());
    EXPECT_EQ(1u, ns.trash_rows().size());
}

// An entry exactly the retention old goes; a younger one stays with its blocks.
TEST_F(TrashGcTest, RetentionBoundary) {
    ns.trash_row(now - WEEK, 1, "old", 100, S_IFREG | 0644);
    ns.trash_row(now - WEEK + 5, 1, "young", 101, S_IFREG | 0644);
    put_blocks(100, 2);
    put_blocks(101, 1);
    ns.peer().gc();
    EXPECT_EQ(0u, blocks_left(100));
    EXPECT_EQ(1u, blocks_left(101));
    const std::vector<TrashRow> rows = ns.trash_rows();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("young", rows[0].name);
    const std::vector<LeaseChangeRecorder::Batch> batches = gc_batches();
    ASSERT_EQ(1u, batches.size());
    const std::string old_key = TrashManager::generate_trash_key(ns.nsid(), now - WEEK, 1, "old",
                                                                 100);
    EXPECT_EQ("trash_entry_table [" + old_key + ", " + old_key + std::string(1, '\0') + ")",
              batches[0].ranges.at(0));
}

// Entries without data of their own (a link here) leave with their pass and count toward no
// pass's limit.
TEST_F(TrashGcTest, PassesCountDirectoriesAndFilesOnly) {
    FLAGS_tovrafs_trash_gc_file_batch_count = 2;
    const uint64_t ts = now - WEEK - 10;
    ns.trash_row(ts, 1, "a", 100, S_IFREG | 0644);
    ns.trash_row(ts, 1, "b", 101, S_IFLNK | 0777);
    ns.trash_row(ts, 1, "c", 102, S_IFREG | 0644);
    ns.trash_row(ts, 1, "d", 103, S_IFDIR | 0755);
    ns.peer().gc();
    EXPECT_TRUE(ns.trash_rows().empty());
    const std::vector<LeaseChangeRecorder::Batch> batches = gc_batches();
    ASSERT_EQ(2u, batches.size());
    const std::string c_key = TrashManager::generate_trash_key(ns.nsid(), ts, 1, "c", 102);
    EXPECT_EQ("trash_entry_table [" + TrashManager::generate_trash_key(ns.nsid(), ts, 1, "a", 100) +
                  ", " + c_key + std::string(1, '\0') + ")",
              batches[0].ranges.at(0));
}

// A trashed directory (9) with 300 file entries f000..f299: three pages, each page's files losing
// their blocks before their entries go.
TEST_F(TrashGcTest, DirectoryFilesInThreePages) {
    ns.trash_row(now - WEEK - 10, 1, "d", 9, S_IFDIR | 0755);
    std::set<std::string> names;
    char name[8];
    for (int i = 0; i < 300; ++i) {
        snprintf(name, sizeof(name), "f%03d", i);
        ns.file(9, name, 3000 + i);
        names.insert(block_key(3000 + i, 0));
    }
    put_keys(names);
    ns.peer().gc();
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ("", ns.keys(FILE_ENTRY_TABLE));
    EXPECT_TRUE(ns.trash_rows().empty());
    const std::vector<LeaseChangeRecorder::Batch> batches = gc_batches();
    ASSERT_EQ(4u, batches.size());
    EXPECT_EQ("file_entry [" + prefix() + "9//, " + prefix() + "9//f128)", batches[0].ranges.at(0));
    EXPECT_EQ("file_entry [" + prefix() + "9//f128, " + prefix() + "9//f256)",
              batches[1].ranges.at(0));
    EXPECT_EQ("file_entry [" + prefix() + "9//f256, " + prefix() + "9/0)",
              batches[2].ranges.at(0));
}

TEST_F(TrashGcTest, FileBlocksInListingPages) {
    ns.trash_row(now - WEEK - 10, 1, "f", 100, S_IFREG | 0644);
    put_blocks(100, 300);
    ns.peer().gc();
    EXPECT_EQ(0u, blocks_left(100));
    EXPECT_EQ(3u, requests_of("list_objects").size());  // 128, 128 and 44 objects
    EXPECT_TRUE(ns.trash_rows().empty());
}

// A block that cannot be deleted ends the run before any entry goes; the next run does the pass
// again, and the file cleared the first time finishes after one empty listing.
TEST_F(TrashGcTest, FailedDeletionEndsTheRunAndTheNextRunRedoesIt) {
    const uint64_t ts = now - WEEK - 10;
    ns.trash_row(ts, 1, "a", 100, S_IFREG | 0644);
    ns.trash_row(ts, 1, "b", 101, S_IFREG | 0644);
    put_blocks(100, 2);
    put_blocks(101, 2);
    fail_deletes_of(block_key(101, 1));
    ns.peer().gc();
    EXPECT_EQ(0u, blocks_left(100));
    EXPECT_LE(1u, blocks_left(101));
    EXPECT_EQ(2u, ns.trash_rows().size());
    EXPECT_TRUE(gc_batches().empty());

    ASSERT_TRUE(_store->ClearFaults());
    ns.peer().gc();
    EXPECT_EQ(0u, blocks_left(101));
    EXPECT_TRUE(ns.trash_rows().empty());
    EXPECT_EQ(1u, gc_batches().size());
}

// Below a trashed directory too: a file whose blocks remain keeps its entry, so a later run
// still finds and deletes them.
TEST_F(TrashGcTest, DirectoryFileKeepsItsEntryWhileItsBlocksRemain) {
    ns.trash_row(now - WEEK - 10, 1, "d", 9, S_IFDIR | 0755);
    ns.file(9, "f", 300);
    put_blocks(300, 1);
    fail_deletes_of(block_key(300, 0));
    ns.peer().gc();
    EXPECT_EQ(1u, blocks_left(300));
    EXPECT_NE("", ns.keys(FILE_ENTRY_TABLE));
    EXPECT_EQ(1u, ns.trash_rows().size());

    ASSERT_TRUE(_store->ClearFaults());
    ns.peer().gc();
    EXPECT_EQ(0u, blocks_left(300));
    EXPECT_EQ("", ns.keys(FILE_ENTRY_TABLE));
    EXPECT_TRUE(ns.trash_rows().empty());
}

}  // namespace
}  // namespace testing
}  // namespace tovrafs
