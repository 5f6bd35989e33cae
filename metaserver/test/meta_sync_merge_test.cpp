// The meta-sync job end to end over a namespace on a one-member store group and the fake zobs
// store: the merge's rows bring the tree in line with the bucket, queued decisions are confirmed
// against the bucket, conflicts are cleared with one re-send, and deletions the namespace refused
// are tried again deepest first.

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/closure_helper.h"
#include "common/namespace_config.h"
#include "common/test/objectstore_test_support.h"
#include "common/test/test_wait.h"
#include "metaserver/dataset_job_manager.h"
#include "metaserver/meta_sync_dataset_job.h"
#include "metaserver/test/namespace_change_fixture.h"
#include "metaserver/zobs_object_attr.h"
#include "proto/error_codes.h"

namespace tovrafs {
namespace {

using testing::attr_of;

const uint32_t EXIST_IN_SOURCE = 1;

// The fake zobs store of the object-store tests, started and stopped by this file's fixture.
class Bucket : public ZobsStoreTest {
public:
    void TestBody() override {}
    void Start() { SetUp(); }
    void Stop() { TearDown(); }
    using ZobsStoreTest::_store;
    using ZobsStoreTest::_table;
    using ZobsStoreTest::requests_of;
};

// A job whose merge first runs a hook: the bucket can change after the listing was taken.
class HookedSyncJob : public MetaSyncDatasetJob {
public:
    HookedSyncJob(Namespace* ns, const std::string& path, std::function<void()> hook)
        : MetaSyncDatasetJob(ns, "sync-job", path, false), _hook(std::move(hook)) {}

protected:
    void ordered_merge(SubtreeIterator* local_iter, SubtreeIterator* remote_iter,
                       bool check_symlink, bool import_symlink_as_file, bool local_eof,
                       bool remote_eof) override {
        if (_hook) {
            _hook();
        }
        MetaSyncDatasetJob::ordered_merge(local_iter, remote_iter, check_symlink,
                                          import_symlink_as_file, local_eof, remote_eof);
    }

private:
    std::function<void()> _hook;
};

class MetaSyncMergeTest : public testing::NamespaceChangeTest {
protected:
    void SetUp() override {
        testing::NamespaceChangeTest::SetUp();
        bucket.Start();
        NamespaceConfig config =
            make_namespace(nsid, NAMESPACE_TYPE_ZOBS, "http://" + bucket._store->endpoint());
        config.mutable_zobs_config()->set_import_symlink_as_file(false);
        bucket._table->put(config);
        NamespaceConfigCache::GetInstance()->put(config);
        saved_enable = FLAGS_tovrafs_meta_sync_enable_double_check_zobs;
        saved_force = FLAGS_tovrafs_meta_sync_force_double_check_zobs;
    }
    void TearDown() override {
        FLAGS_tovrafs_meta_sync_enable_double_check_zobs = saved_enable;
        FLAGS_tovrafs_meta_sync_force_double_check_zobs = saved_force;
        bucket.Stop();
        testing::NamespaceChangeTest::TearDown();
    }

    // An object of size bytes with etag; larger than 1024 bytes it is no symlink candidate.
    void put_object(const std::string& key, const std::string& etag, int size = 2000) {
        std::string reply;
        ASSERT_TRUE(bucket._store->Command(
            "{\"cmd\": \"put\", \"bucket\": \"bucket\", \"key\": " +
                tovra::testing::ZobsStoreFake::Quote(key) + ", \"etag\": \"" + etag +
                "\", \"pattern_size\": " + std::to_string(size) + "}",
            &reply));
        ASSERT_NE(std::string::npos, reply.find("\"ok\": true")) << reply;
    }
    // An object as a client writes it: its mode, uid and gid in the user metadata.
    void put_object_with_owner(const std::string& key, const std::string& etag,
                               const std::string& mode, const std::string& uid) {
        std::string reply;
        ASSERT_TRUE(bucket._store->Command(
            "{\"cmd\": \"put\", \"bucket\": \"bucket\", \"key\": " +
                tovra::testing::ZobsStoreFake::Quote(key) + ", \"etag\": \"" + etag +
                "\", \"pattern_size\": 2000, \"user_meta\": {\"mode\": \"" + mode +
                "\", \"uid\": \"" + uid + "\", \"gid\": \"" + uid + "\"}}",
            &reply));
        ASSERT_NE(std::string::npos, reply.find("\"ok\": true")) << reply;
    }
    void fault(const std::string& json) {
        std::string reply;
        ASSERT_TRUE(bucket._store->Command("{\"cmd\": \"fault\", " + json + "}", &reply));
    }
    // Local entries, made through the namespace's own calls.
    void local_file(const std::string& path, const std::string& etag) {
        ASSERT_EQ("0", create(path, attr_of(S_IFREG | 0640, 100, etag))) << path;
    }
    // A file still being written: no etag yet, which no create accepts; written to the store.
    void local_writing_file(const std::string& dir, const std::string& name) {
        const InodeAttr parent = lookup(dir);
        ASSERT_TRUE(parent.has_inode()) << dir;
        put_entry(FILE_ENTRY_TABLE, parent.inode(), name,
                  with_inode(attr_of(S_IFREG | 0640, 100), next_inode++));
    }
    void local_dir(const std::string& path, bool in_source) {
        MkdirRequest request;
        request.set_path(path);
        request.set_recursive(true);
        InodeAttr attr = attr_of(S_IFDIR | 0750, 100);
        if (in_source) {
            attr.set_flags(EXIST_IN_SOURCE);
        }
        *request.mutable_inode_attr() = attr;
        ASSERT_EQ("0", call_mkdir(&request)) << path;
    }

    // The job's final status after it ran to its end.
    base::Status run(MetaSyncDatasetJob* job) {
        std::atomic<int> runs{0};
        base::Status result;
        scoped_refptr<MetaSyncDatasetJob> hold(job);
        job->start(create_closure([&](const base::Status& st) {
            result = st;
            ++runs;
        }));
        EXPECT_TRUE(wait_until([&] { return runs.load() == 1; }, 60000));
        return result;
    }
    base::Status sync(const std::string& path, std::function<void()> hook = nullptr) {
        return run(new HookedSyncJob(ns.get(), path, std::move(hook)));
    }

    // Every entry below path as "name" (file, with its etag after ":") or "name/" (directory).
    std::set<std::string> tree(const std::string& prefix) {
        SubtreeIterator::Options options;
        options.type = SubtreeIterator::ORDERED_LOCAL;
        options.ns = ns.get();
        options.path = prefix;
        options.mode = SubtreeIterator::ITERATE_ALL;
        SubtreeIterator* opened = nullptr;
        std::set<std::string> out;
        if (!SubtreeIterator::open(options, &opened).ok()) {
            return out;
        }
        std::unique_ptr<SubtreeIterator> iter(opened);
        for (; iter->valid(); iter->next()) {
            std::string name = prefix + MetaSyncDatasetJob::remove_suffix_slash(iter->full_path());
            if (iter->is_directory()) {
                out.insert(name + "/");
            } else {
                const InodeAttr& attr = iter->attr();
                out.insert(name + ((attr.mode() & S_IFMT) == S_IFLNK ? "->" + attr.path()
                                                                        : ":" + attr.etag()));
            }
        }
        return out;
    }
    void put_symlink(const std::string& key, const std::string& target) {
        ZOBSController::PutSymlinkOptions options;
        options.object = key;
        options.target = target;
        ZOBSController cntl(nsid, TaskId{0});
        cntl.options = &options;
        ASSERT_TRUE(run_request(&cntl).ok());
    }
    std::vector<std::string> head_keys() {
        std::vector<std::string> keys;
        for (const Json::Value& request : bucket.requests_of("head_object")) {
            keys.push_back(request["key"].asString());
        }
        return keys;
    }

    Bucket bucket;
    bool saved_enable = true;
    bool saved_force = false;
    uint64_t next_inode = 900000;
};

TEST_P(MetaSyncMergeTest, TheSubtreeEndsAsTheBucket) {
    struct Mode {
        const char* name;
        bool enable;
        bool force;
    };
    const Mode modes[] = {{"at once", false, false}, {"double checked", true, true}};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        const std::string p = std::string(mode.force ? "c" : "d") + "/";
        FLAGS_tovrafs_meta_sync_enable_double_check_zobs = mode.enable;
        FLAGS_tovrafs_meta_sync_force_double_check_zobs = mode.force;
        local_file("/" + p + "same", "e1");            // S5: kept
        local_file("/" + p + "changed", "old");        // S8 / S7: updated
        local_file("/" + p + "gone", "g");             // L6 / L5: deleted
        local_writing_file("/" + p.substr(0, 1), "writing");  // L4: still being written
        local_dir("/" + p + "mine", false);            // L2: never came from the bucket
        local_dir("/" + p + "old", true);              // L5/L6 after its file
        local_file("/" + p + "old/f", "of");
        local_file("/" + p + "was_file", "wf");        // S4 / S3: a directory now
        local_dir("/" + p + "known", true);            // S2: nothing to do
        put_object(p + "same", "e1");
        put_object(p + "changed", "new");
        put_object(p + "known/", "");
        put_object(p + "newdir/", "");                 // R3 / R2
        put_object(p + "newdir/f", "nf");              // R6 / R5
        put_object(p + "deep/x/y", "dy");
        put_object(p + "was_file/", "");
        put_object(p + "was_file/in", "wi");
        put_object(p + "./dot", "bad");                // skipped: no entry has this name
        put_object(p + "a/../up", "bad");

        ASSERT_TRUE(sync(p).ok());
        const std::set<std::string> expected{
            p + "same:e1",     p + "changed:new", p + "writing:",     p + "mine/",
            p + "was_file/",   p + "was_file/in:wi", p + "known/",    p + "newdir/",
            p + "newdir/f:nf", p + "deep/",       p + "deep/x/",      p + "deep/x/y:dy"};
        EXPECT_EQ(expected, tree(p));
        // Imported entries get the configured default permission bits, not 0777.
        EXPECT_EQ(uint64_t(S_IFREG | 0644), lookup("/" + p + "newdir/f").mode());
        EXPECT_EQ(uint64_t(S_IFREG | 0640), lookup("/" + p + "changed").mode())
            << "an updated file keeps its own permission bits";
        EXPECT_TRUE(lookup("/" + p + "newdir").flags() & EXIST_IN_SOURCE);
    }
}

TEST_P(MetaSyncMergeTest, QueuedDecisionsAreConfirmedByTheBucket) {
    FLAGS_tovrafs_meta_sync_force_double_check_zobs = true;
    local_file("/p/back", "e-back");   // gone from the listing, back before the check: 17
    local_file("/p/upd", "e1");        // listed as e2, e1 again before the check: 17
    put_object("p/upd", "e2");
    put_object("p/vanish", "v");       // listed, gone before the check: 100005
    put_object("p/later", "l1");       // listed as l1, l2 at the check: created as l2
    const base::Status st = sync("p/", [&] {
        put_object("p/back", "e-back");
        put_object("p/upd", "e1");
        put_object("p/later", "l2");
        fault("\"op\": \"head_object\", \"key\": \"p/vanish\", \"action\": \"error\", "
              "\"status\": 404, \"code\": \"NoSuchKey\", \"times\": -1");
    });
    ASSERT_TRUE(st.ok()) << st;
    EXPECT_EQ((std::set<std::string>{"p/back:e-back", "p/upd:e1", "p/later:l2"}), tree("p/"));
}

TEST_P(MetaSyncMergeTest, ByDefaultADecisionMadeWithinAMinuteOfTheListingIsConfirmed) {
    // The delay setting is in seconds: a walk of microseconds is well inside it.
    local_file("/p/gone", "g");
    put_object("p/new", "n");
    ASSERT_TRUE(sync("p/").ok());
    std::vector<std::string> heads = head_keys();
    std::sort(heads.begin(), heads.end());
    EXPECT_EQ((std::vector<std::string>{"p/gone", "p/new"}), heads);
    EXPECT_EQ((std::set<std::string>{"p/new:n"}), tree("p/"));
}

TEST_P(MetaSyncMergeTest, SmallObjectsAreAskedForSymlinkTargets) {
    FLAGS_tovrafs_meta_sync_enable_double_check_zobs = false;
    put_symlink("p/link", "p/small");
    put_object("p/small", "s", 10);
    put_object("p/big", "b", 1025);
    ASSERT_TRUE(sync("p/").ok());
    EXPECT_EQ((std::set<std::string>{"p/link->p/small", "p/small:s", "p/big:b"}), tree("p/"));
    EXPECT_EQ(uint64_t(S_IFLNK | 0777), lookup("/p/link").mode());
    std::set<std::string> asked;
    for (const Json::Value& request : bucket.requests_of("get_symlink")) {
        asked.insert(request["key"].asString());
    }
    EXPECT_EQ((std::set<std::string>{"p/link", "p/small"}), asked);
    // The small object that is no symlink is version-checked; the symlink needs no check.
    EXPECT_EQ((std::vector<std::string>{"p/small"}), head_keys());
}

TEST_P(MetaSyncMergeTest, RenamedPathsAreLeftAlone) {
    FLAGS_tovrafs_meta_sync_enable_double_check_zobs = false;
    // Read before a client renamed p/a to p/b, listed after the bucket followed.
    local_file("/p/a", "ea");
    put_object("p/b", "ea");
    DatasetJobManager* manager = DatasetJobManager::GetInstance();
    manager->set_namespace_lookup([this](uint64_t id, NamespaceStatus* status) {
        *status = NAMESPACE_STATUS_IN_SERVICE;
        return id == nsid ? ns : scoped_refptr<Namespace>();
    });
    const uint64_t id = nsid;
    manager->set_meta_sync_job_factory([id, manager](Namespace* target, const std::string& uuid,
                                                     const std::string& path, bool) -> DatasetJob* {
        return new HookedSyncJob(target, path, [manager, id]() {
            NamespaceJobMeta rename;
            rename.set_type(NAMESPACE_JOB_RENAME_FILE);
            rename.mutable_rename_file()->set_src_path("/p/a");
            rename.mutable_rename_file()->set_dst_path("/p/b");
            manager->register_rename_record(rename, id);
        });
    });
    manager->meta_sync(nsid, "sync-job", "p/", false);
    const bool ended = wait_until([&] {
        return manager->stat_job(nsid, "sync-job", nullptr).error_code() != EINPROGRESS;
    }, 60000);
    const base::Status st = manager->stat_job(nsid, "sync-job", nullptr);
    manager->set_meta_sync_job_factory([](Namespace* target, const std::string& uuid,
                                          const std::string& path, bool policy) -> DatasetJob* {
        return new MetaSyncDatasetJob(target, uuid, path, policy);
    });
    manager->set_namespace_lookup(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(st.ok()) << st;
    EXPECT_EQ((std::set<std::string>{"p/a:ea"}), tree("p/"));
}

TEST_P(MetaSyncMergeTest, AStoredModeAndOwnerAreKeptWhenValid) {
    FLAGS_tovrafs_meta_sync_force_double_check_zobs = true;
    put_object_with_owner("p/owned", "o", "33216", "1000");   // 0100700
    put_object_with_owner("p/dir_mode", "d", "16877", "x");   // a directory's mode, bad uid
    ASSERT_TRUE(sync("p/").ok());
    const InodeAttr owned = lookup("/p/owned");
    EXPECT_EQ(uint64_t(S_IFREG | 0700), owned.mode());
    EXPECT_EQ(1000u, owned.uid());
    EXPECT_EQ(1000u, owned.gid());
    const InodeAttr refused = lookup("/p/dir_mode");
    EXPECT_EQ(uint64_t(S_IFREG | 0644), refused.mode()) << "the configured default";
    EXPECT_EQ(0u, refused.uid());
}

TEST_P(MetaSyncMergeTest, A400FromTheBucketSkipsTheChange) {
    FLAGS_tovrafs_meta_sync_force_double_check_zobs = true;
    local_file("/p/kept", "k");
    fault("\"op\": \"head_object\", \"key\": \"p/kept\", \"action\": \"error\", \"status\": 400, "
          "\"code\": \"InvalidArgument\", \"times\": -1");
    ASSERT_TRUE(sync("p/").ok());
    EXPECT_EQ((std::set<std::string>{"p/kept:k"}), tree("p/"));
}

TEST_P(MetaSyncMergeTest, PostponedDirectoriesGoDeepestFirst) {
    FLAGS_tovrafs_meta_sync_enable_double_check_zobs = false;
    // Directories from the bucket that a file being written keeps from being emptied.
    local_dir("/p/a", true);
    local_writing_file("/p/a", "w");
    local_dir("/p/x/y/z", true);
    local_writing_file("/p/x/y/z", "w");
    ASSERT_TRUE(sync("p/").ok());
    EXPECT_EQ((std::vector<std::string>{"p/x/y/z", "p/a"}), head_keys());
    EXPECT_EQ((std::set<std::string>{"p/a/", "p/a/w:", "p/x/", "p/x/y/", "p/x/y/z/",
                                     "p/x/y/z/w:"}),
              tree("p/"));
}

TEST_P(MetaSyncMergeTest, ACreationBelowAFileClearsItAndIsSentOnceMore) {
    local_file("/t/top", "t1");
    scoped_refptr<MetaSyncDatasetJob> job(new MetaSyncDatasetJob(ns.get(), "ops", "t/", false));
    const size_t before = applied_count();
    job->create_new_file("t/top/a/b", std::make_shared<InodeAttr>(attr_of(S_IFREG | 0777, 300, "ab")));
    job->wait_flying_requests_finish();
    EXPECT_EQ((std::set<std::string>{"t/top/", "t/top/a/", "t/top/a/b:ab"}), tree("t/"));
    int creates = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (size_t i = before; i < applied.size(); ++i) {
            creates += applied[i].meta.op_type() == Namespace::OP_TYPE_CREATE_FILE ? 1 : 0;
        }
    }
    EXPECT_EQ(1, creates) << "the creation is sent once more, once";
    EXPECT_EQ(EINPROGRESS, job->status().error_code());

    // A directory over a file: the file goes (EEXIST), the mkdir is sent once more.
    local_file("/t/f", "f1");
    job->create_new_directory("t/f", std::make_shared<InodeAttr>(attr_of(S_IFDIR | 0777, 300)));
    job->wait_flying_requests_finish();
    EXPECT_EQ(uint64_t(S_IFDIR), lookup("/t/f").mode() & S_IFMT);

    // A file being written (no etag yet) is never cleared: the second ENOTDIR fails the job.
    local_writing_file("/t", "w");
    job->create_new_file("t/w/x", std::make_shared<InodeAttr>(attr_of(S_IFREG | 0777, 300, "x")));
    job->wait_flying_requests_finish();
    EXPECT_EQ(uint64_t(S_IFREG), lookup("/t/w").mode() & S_IFMT);
    EXPECT_EQ(ENOTDIR, job->status().error_code());
}

TEST_P(MetaSyncMergeTest, FilesBeingWrittenAreLeftAloneWhileTheSettingSaysSo) {
    FLAGS_tovrafs_meta_sync_enable_double_check_zobs = false;
    local_dir("/p", false);
    local_writing_file("/p", "listed");     // S1
    local_writing_file("/p", "unlisted");   // L4
    put_object("p/listed", "x");
    ASSERT_TRUE(sync("p/").ok());
    EXPECT_EQ((std::set<std::string>{"p/listed:", "p/unlisted:"}), tree("p/"));

    const bool saved = FLAGS_tovrafs_meta_sync_skip_writting_file;
    FLAGS_tovrafs_meta_sync_skip_writting_file = false;
    const base::Status st = sync("p/");
    FLAGS_tovrafs_meta_sync_skip_writting_file = saved;
    ASSERT_TRUE(st.ok()) << st;
    EXPECT_EQ((std::set<std::string>{"p/listed:x"}), tree("p/"));
}

TEST_P(MetaSyncMergeTest, AForcedCheckAsksEvenForTheSameVersion) {
    FLAGS_tovrafs_meta_sync_force_double_check_zobs = true;
    local_file("/p/same", "e");
    put_object("p/same", "e");
    const size_t before = applied_count();
    ASSERT_TRUE(sync("p/").ok());
    EXPECT_EQ((std::vector<std::string>{"p/same"}), head_keys());
    EXPECT_EQ(before, applied_count()) << "the bucket still matches the entry: nothing is sent";
}

TEST_P(MetaSyncMergeTest, AnAbortDuringTheWalkStopsIt) {
    FLAGS_tovrafs_meta_sync_enable_double_check_zobs = false;
    put_object("p/new", "n");
    local_file("/p/old", "o");
    MetaSyncDatasetJob* self = nullptr;
    HookedSyncJob* job = new HookedSyncJob(ns.get(), "p/", [&self] { self->abort(); });
    self = job;
    const base::Status st = run(job);
    EXPECT_EQ(ESTOP, st.error_code());
    EXPECT_EQ((std::set<std::string>{"p/old:o"}), tree("p/"));
}

TEST_P(MetaSyncMergeTest, AnAbortedJobChangesNothing) {
    put_object("p/new", "n");
    local_file("/p/old", "o");
    scoped_refptr<MetaSyncDatasetJob> job(new MetaSyncDatasetJob(ns.get(), "ab", "p/", false));
    job->abort();
    const base::Status st = run(job.get());
    EXPECT_EQ(ESTOP, st.error_code());
    EXPECT_EQ("Job is aborted", st.error_str());
    EXPECT_EQ((std::set<std::string>{"p/old:o"}), tree("p/"));
}

TEST_P(MetaSyncMergeTest, TheManagerRunsTheSyncOfADirectoryOnly) {
    DatasetJobManager manager;
    manager.set_namespace_lookup([this](uint64_t id, NamespaceStatus* status) {
        *status = NAMESPACE_STATUS_IN_SERVICE;
        return id == nsid ? ns : scoped_refptr<Namespace>();
    });
    const base::Status refused = manager.meta_sync(nsid, "u1", "a/b", false);
    EXPECT_EQ(EINVAL, refused.error_code());
    EXPECT_EQ("invalid path:a/b, need be dir", refused.error_str());

    put_object("m/f", "mf");
    FLAGS_tovrafs_meta_sync_enable_double_check_zobs = false;
    manager.meta_sync(nsid, "u2", "m/", false);
    ASSERT_TRUE(wait_until([&] { return manager.stat_job(nsid, "u2", nullptr).ok(); }, 60000))
        << manager.stat_job(nsid, "u2", nullptr);
    EXPECT_EQ((std::set<std::string>{"m/f:mf"}), tree("m/"));
}

TEST(StoredOwnerAndModeTest, OnlyValidValuesReplaceTheRecords) {
    struct Case {
        const char* name;
        const char* mode;
        const char* uid;
        uint64_t expected_mode;
        bool has_uid;
    };
    const Case cases[] = {
        {"f", "33216", "7", 0100700, true},        // a file's full mode
        {"f", "448", "7", 0100700, true},          // permission bits only
        {"d/", "16877", "7", 040755, true},        // a directory's
        {"f", "16877", "7", 0100777, true},        // a directory's mode on a file: refused
        {"f", "0x1ff", "-1", 0100777, false},      // not decimal, negative
        {"f", "", "4294967296", 0100777, false},   // absent, beyond 32 bits
    };
    for (const Case& c : cases) {
        ObjectMetaData meta;
        meta.set_content_length(1);
        meta.set_user_meta("mode", c.mode);
        meta.set_user_meta("uid", c.uid);
        InodeAttr attr;
        update_attr_from_zobs_objectmetadata(c.name, meta, &attr);
        EXPECT_EQ(c.expected_mode, attr.mode()) << c.name << " " << c.mode;
        EXPECT_EQ(c.has_uid, attr.has_uid()) << c.uid;
    }
}

INSTANTIATE_TEST_SUITE_P(Replicas, MetaSyncMergeTest, ::testing::Values(1, 3),
                         testing::replica_count_name);

}  // namespace
}  // namespace tovrafs
