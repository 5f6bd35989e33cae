// The rename records of meta-sync jobs: what falls under a job's prefix, the walk up to recorded
// ancestors, the byte budget and what a full budget does to the job, and the manager feeding
// completed renames of a namespace to its running meta-sync jobs.

#include "metaserver/meta_sync_rename_records.h"

#include <errno.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "metaserver/namespace_job_executor.h"
#include "metaserver/test/dataset_manager_test_util.h"

namespace tovrafs {
namespace {

class RenameRecordsTest : public ::testing::Test {
protected:
    scoped_refptr<RenamePathRecords> Records(const std::string& path, int budget = 209715200) {
        gflags::FlagSaver saver;
        FLAGS_tovrafs_meta_sync_max_rename_record_size_bytes = budget;
        return new RenamePathRecords(5, path);
    }
    // "s" for a hit among the sources, "d" among the destinations, "-" for neither.
    static std::string Sides(const RenamePathRecords& records, const std::string& path) {
        std::string sides;
        sides += records.prefix_exist_in_records(path, true) ? "s" : "";
        sides += records.prefix_exist_in_records(path, false) ? "d" : "";
        return sides.empty() ? "-" : sides;
    }
};

TEST_F(RenameRecordsTest, OnlyPathsUnderThePrefixAreRecorded) {
    scoped_refptr<RenamePathRecords> records = Records("/dir/");
    EXPECT_EQ("dir/", records->prefix());
    EXPECT_TRUE(records->add_rename_record("dir/a", "dir/b"));
    EXPECT_EQ(10u, records->total_size());
    EXPECT_TRUE(records->add_rename_record("other/x", "dir/y"));
    EXPECT_TRUE(records->add_rename_record("other/x", "elsewhere/z"));
    EXPECT_EQ(15u, records->total_size());
    const struct {
        const char* path;
        const char* sides;
    } cases[] = {
        {"dir/a", "s"},       {"dir/b", "d"},       {"dir/y", "d"},
        {"dir/a/b/c", "s"},   {"dir/b/x/", "d"},    {"dir/ab", "-"},
        {"other/x", "-"},     {"elsewhere/z", "-"}, {"dir", "-"},
        {"dir/a/", "s"},  // a directory object finds its recorded name
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.sides, Sides(*records, c.path)) << c.path;
    }
}

TEST_F(RenameRecordsTest, ClientPathsAndObjectNamesMeetInOneForm) {
    scoped_refptr<RenamePathRecords> records = Records("dir//sub");
    EXPECT_EQ("dir/sub/", records->prefix());
    // The mount client renames namespace paths; the merge asks with bucket object names.
    EXPECT_TRUE(records->add_rename_record("/dir/sub/a", "/dir//sub/b/"));
    EXPECT_EQ(18u, records->total_size());
    EXPECT_EQ("s", Sides(*records, "dir/sub/a/f"));
    EXPECT_EQ("d", Sides(*records, "dir/sub/b/"));
    EXPECT_EQ("d", Sides(*records, "/dir/sub/b/g"));
}

TEST_F(RenameRecordsTest, TheJobsOwnDirectoryAndTheRoot) {
    scoped_refptr<RenamePathRecords> records = Records("dir/");
    EXPECT_TRUE(records->add_rename_record("dir", "moved"));
    EXPECT_EQ("s", Sides(*records, "dir/anything/below"));
    EXPECT_EQ("-", Sides(*records, "moved"));

    scoped_refptr<RenamePathRecords> root = Records("/");
    EXPECT_EQ("", root->prefix());
    EXPECT_TRUE(root->add_rename_record("/x", "/y/z"));
    EXPECT_EQ("s", Sides(*root, "x/1"));
    EXPECT_EQ("d", Sides(*root, "y/z"));
    EXPECT_EQ("-", Sides(*root, "y"));
}

TEST_F(RenameRecordsTest, RepeatedRenamesCountAgain) {
    scoped_refptr<RenamePathRecords> records = Records("dir/");
    EXPECT_TRUE(records->add_rename_record("dir/a", "dir/b"));
    EXPECT_TRUE(records->add_rename_record("dir/a", "dir/b"));
    EXPECT_EQ(20u, records->total_size());
    EXPECT_EQ("s", Sides(*records, "dir/a"));
}

TEST_F(RenameRecordsTest, AFullBudgetProtectsTheWholePrefix) {
    scoped_refptr<RenamePathRecords> records = Records("dir/", 15);
    EXPECT_TRUE(records->add_rename_record("dir/aa", "dir/bb"));
    EXPECT_EQ(12u, records->total_size());
    EXPECT_FALSE(records->is_full());
    EXPECT_EQ("-", Sides(*records, "dir/other"));
    // The source still fits (the budget is checked before a path), the destination does not.
    EXPECT_FALSE(records->add_rename_record("dir/cc", "dir/dd"));
    EXPECT_EQ(18u, records->total_size());
    EXPECT_TRUE(records->is_full());
    EXPECT_EQ("sd", Sides(*records, "dir/dd"));
    EXPECT_EQ("sd", Sides(*records, "dir/other"));
    EXPECT_EQ("-", Sides(*records, "outside"));
    // Renames outside the prefix do not need the budget.
    EXPECT_TRUE(records->add_rename_record("x/1", "x/2"));

    scoped_refptr<RenamePathRecords> none = Records("dir/", 0);
    EXPECT_FALSE(none->add_rename_record("dir/a", "dir/b"));
    EXPECT_EQ(0u, none->total_size());

    scoped_refptr<RenamePathRecords> unbounded = Records("dir/", -1);
    EXPECT_EQ(UINT64_MAX, unbounded->max_rename_record_size_B());
    EXPECT_TRUE(unbounded->add_rename_record("dir/a", "dir/b"));
}

// ---- the manager's side ----

class ManagerRenameRecordsTest : public ::testing::Test, public ManagerFixture {
protected:
    static NamespaceJobMeta Rename(uint32_t type, const std::string& src, const std::string& dst) {
        NamespaceJobMeta meta;
        meta.set_type(type);
        auto* rename = type == NAMESPACE_JOB_RENAME_FILE ? meta.mutable_rename_file() : nullptr;
        if (rename != nullptr) {
            rename->set_src_path(src);
            rename->set_dst_path(dst);
        } else {
            meta.mutable_rename_directory()->set_src_path(src);
            meta.mutable_rename_directory()->set_dst_path(dst);
        }
        return meta;
    }
    bool Check(uint64_t nsid, const std::string& uuid, const std::string& path, bool is_src) {
        return manager->check_meta_sync_rename_records(nsid, uuid, path, is_src);
    }
};

TEST_F(ManagerRenameRecordsTest, EveryRunningSyncOfTheNamespaceGetsTheRename) {
    AddNamespace(5);
    AddNamespace(6);
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "dir", "dir/", false).error_code());
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "root", "/", false).error_code());
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(6, "other-ns", "dir/", false).error_code());

    manager->register_rename_record(Rename(NAMESPACE_JOB_RENAME_FILE, "/dir/a", "/top"), 5);
    manager->register_rename_record(
        Rename(NAMESPACE_JOB_RENAME_DIRECTORY, "/x", "/dir/d"), 5);
    EXPECT_TRUE(Check(5, "dir", "dir/a", true));
    EXPECT_FALSE(Check(5, "dir", "top", false));
    EXPECT_TRUE(Check(5, "dir", "dir/d/f", false));
    EXPECT_TRUE(Check(5, "root", "top", false));
    EXPECT_TRUE(Check(5, "root", "x/y/", true));
    EXPECT_FALSE(Check(6, "other-ns", "dir/a", true));
    EXPECT_FALSE(Check(5, "no-such-job", "dir/a", true));
    // A job of another kind is no rename.
    NamespaceJobMeta deletion;
    deletion.set_type(NAMESPACE_JOB_DELETE_FILE);
    deletion.mutable_delete_file()->set_path("/dir/zz");
    manager->register_rename_record(deletion, 5);
    EXPECT_FALSE(Check(5, "root", "dir/zz", true));
    // A namespace without meta-sync jobs: nothing to record.
    manager->register_rename_record(Rename(NAMESPACE_JOB_RENAME_FILE, "/a", "/b"), 9);

    // Records leave with their job.
    SyncJob("dir")->Finish();
    EXPECT_FALSE(Check(5, "dir", "dir/a", true));
    EXPECT_TRUE(Check(5, "root", "dir/a", true));
    SyncJob("root")->Finish();
    SyncJob("other-ns")->Finish();
}

TEST_F(ManagerRenameRecordsTest, AFullBudgetFailsTheJob) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_meta_sync_max_rename_record_size_bytes = 12;
    AddNamespace(5);
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "small", "dir/", false).error_code());
    FLAGS_tovrafs_meta_sync_max_rename_record_size_bytes = 1000;
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "large", "dir/", false).error_code());

    manager->register_rename_record(Rename(NAMESPACE_JOB_RENAME_FILE, "/dir/a", "/dir/b"), 5);
    EXPECT_EQ(EINPROGRESS, manager->stat_job(5, "small", nullptr).error_code());
    EXPECT_FALSE(Check(5, "small", "dir/c", true));
    manager->register_rename_record(Rename(NAMESPACE_JOB_RENAME_FILE, "/dir/c", "/dir/e"), 5);
    // The job ends with the failure and, until it does, leaves every path of its subtree alone.
    EXPECT_EQ(ENOBUFS, SyncJob("small")->status().error_code());
    EXPECT_EQ(1, SyncJob("small")->cancels.load());
    EXPECT_TRUE(Check(5, "small", "dir/untouched", false));
    SyncJob("small")->Finish();
    EXPECT_EQ(ENOBUFS, manager->stat_job(5, "small", nullptr).error_code());
    EXPECT_EQ(EINPROGRESS, manager->stat_job(5, "large", nullptr).error_code());
    EXPECT_FALSE(Check(5, "large", "dir/untouched", false));
    EXPECT_TRUE(Check(5, "large", "dir/e", false));
    SyncJob("large")->Finish();
}

}  // namespace
}  // namespace tovrafs
