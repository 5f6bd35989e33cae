// The meta-sync job's driver and helpers: full paths and file types, the configuration read, the
// two walks it opens over a namespace in memory and the fake zobs store, and how cancel and
// abort end it. The merge is replaced by one that records what it was given.

#include "metaserver/meta_sync_dataset_job.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/closure_helper.h"
#include "common/namespace_config.h"
#include "common/test/objectstore_test_support.h"
#include "common/test/test_wait.h"
#include "metaserver/dentry_node.h"
#include "metaserver/namespace.h"
#include "metaserver/test/subtree_iterator/memory_kv_storage.h"
#include "zthread/types.h"

namespace tovrafs {
namespace {

typedef std::vector<std::string> Paths;

// The job with a merge that walks both sides and keeps their full paths.
class RecordingSyncJob : public MetaSyncDatasetJob {
public:
    RecordingSyncJob(Namespace* ns, const std::string& path)
        : MetaSyncDatasetJob(ns, "sync-1", path, false) {}

    std::atomic<int> merges{0};
    Paths local, remote;
    bool local_is_null = false;
    bool local_eof = false, remote_eof = false, check_symlink = false;

protected:
    void ordered_merge(SubtreeIterator* local_iter, SubtreeIterator* remote_iter,
                       bool check_symlink_in, bool import_symlink_as_file, bool local_eof_in,
                       bool remote_eof_in) override {
        local_is_null = local_iter == nullptr;
        local_eof = local_eof_in;
        remote_eof = remote_eof_in;
        check_symlink = check_symlink_in;
        for (; local_iter != nullptr && local_iter->valid(); local_iter->next()) {
            local.push_back(get_full_path(local_iter->full_path()));
        }
        for (; remote_iter->valid(); remote_iter->next()) {
            remote.push_back(get_full_path(remote_iter->full_path()));
        }
        ++merges;
    }
};

struct Completion {
    std::atomic<int> runs{0};
    std::atomic<int> code{1};
    raft::Closure* New() {
        return create_closure([this](const base::Status& st) {
            code = st.error_code();
            ++runs;
        });
    }
    bool Wait() { return wait_until([&] { return runs.load() == 1; }, 30000); }
};

TEST(MetaSyncJobHelpersTest, FullPathsAndFileTypes) {
    MemoryKVStorage store({FILE_ENTRY_TABLE});
    scoped_refptr<Namespace> ns(new Namespace(3, 1, false, &store, nullptr));
    scoped_refptr<MetaSyncDatasetJob> job(new MetaSyncDatasetJob(ns.get(), "u", "/x", false));
    EXPECT_EQ("x/", job->prefix());
    EXPECT_EQ("meta sync job u on 3:x/", job->tag());
    EXPECT_EQ("x/a/b", job->get_full_path("a/b/"));
    EXPECT_EQ("x/", job->get_full_path(""));
    EXPECT_EQ("x/a/", job->get_full_path("a//"));
    EXPECT_EQ("", MetaSyncDatasetJob::remove_suffix_slash("/"));
    EXPECT_EQ("", MetaSyncDatasetJob::remove_suffix_slash(""));

    const struct {
        uint32_t l, r;
        bool same;
    } cases[] = {
        {0100644, 0100600, true},  {0100644, 0120777, false}, {040755, 040700, true},
        {0120777, 0120777, true},  {010644, 010644, true},    {0140644, 0140644, true},
        {0644, 0644, false},       {0644, 0100644, false},    {0160000, 0160000, false},
    };
    for (const auto& c : cases) {
        InodeAttr l, r;
        l.set_mode(c.l);
        r.set_mode(c.r);
        EXPECT_EQ(c.same, MetaSyncDatasetJob::is_object_same_type(l, r)) << std::oct << c.l;
    }
}

// Namespace 1 of the fake zobs store, held in memory: directories as dentry nodes, files in the
// "file_entry" table; its configuration is in the process's cache.
class MetaSyncJobTest : public ZobsStoreTest {
protected:
    void SetUp() override {
        ZobsStoreTest::SetUp();
        NamespaceConfig config = make_namespace(1, NAMESPACE_TYPE_ZOBS, "http://127.0.0.1:1");
        config.mutable_zobs_config()->set_import_symlink_as_file(false);
        NamespaceConfigCache::GetInstance()->put(config);
        ns = new Namespace(1, 1, false, &store, nullptr);
        ns->on_leader_start(1);
    }
    void TearDown() override {
        ns->stop();
        ns->join();
        ZobsStoreTest::TearDown();
    }
    void Put(const std::vector<std::string>& keys) {
        std::string list;
        for (const std::string& key : keys) {
            list += (list.empty() ? "" : ",") + tovra::testing::ZobsStoreFake::Quote(key);
        }
        std::string reply;
        ASSERT_TRUE(_store->Command(
            "{\"cmd\": \"put\", \"bucket\": \"bucket\", \"keys\": [" + list + "], \"data\": \"\"}",
            &reply));
        ASSERT_NE(std::string::npos, reply.find("\"ok\": true")) << reply;
    }
    // A local file at dir/name, dir made below the root.
    void CreateLocal(const std::string& dir, const std::string& name) {
        scoped_refptr<DentryNode> node = ns->root()->lookup_subentry(dir);
        if (node == nullptr) {
            node = new DentryNode(next_inode++);
            ASSERT_EQ(0, ns->root()->insert_subentry(dir, node.get()));
        }
        InodeAttr attr;
        attr.set_inode(next_inode++);
        attr.set_mode(0100644);
        store.set(FILE_ENTRY_TABLE, Namespace::generate_entry_key(1, node->inode(), name),
                  attr.SerializeAsString());
    }

    MemoryKVStorage store{FILE_ENTRY_TABLE};
    scoped_refptr<Namespace> ns;
    uint64_t next_inode = 100;
};

TEST_F(MetaSyncJobTest, TheMergeGetsBothWalksOfThePrefix) {
    CreateLocal("p", "local");
    CreateLocal("q", "elsewhere");
    Put({"p/a", "p/b/", "p/b/c", "q/x"});
    scoped_refptr<RecordingSyncJob> job(new RecordingSyncJob(ns.get(), "/p"));
    Completion done;
    job->start(done.New());
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(0, done.code.load());
    EXPECT_EQ(1, job->merges.load());
    EXPECT_EQ((Paths{"p/local"}), job->local);
    EXPECT_EQ((Paths{"p/a", "p/b", "p/b/c"}), job->remote);
    EXPECT_FALSE(job->local_eof);
    EXPECT_FALSE(job->remote_eof);
    EXPECT_TRUE(job->check_symlink);
}

TEST_F(MetaSyncJobTest, ASubtreeMissingLocallyIsMergedAsEmpty) {
    Put({"new/a"});
    scoped_refptr<RecordingSyncJob> job(new RecordingSyncJob(ns.get(), "new/"));
    Completion done;
    job->start(done.New());
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(0, done.code.load());
    EXPECT_TRUE(job->local_is_null);
    EXPECT_TRUE(job->local_eof);
    EXPECT_EQ((Paths{"new/a"}), job->remote);

    // An empty listing is at its end from the start.
    scoped_refptr<RecordingSyncJob> empty(new RecordingSyncJob(ns.get(), "none/"));
    Completion empty_done;
    empty->start(empty_done.New());
    ASSERT_TRUE(empty_done.Wait());
    EXPECT_TRUE(empty->remote_eof);
}

TEST_F(MetaSyncJobTest, WithoutItsConfigurationTheJobOpensNoWalk) {
    set_namespace_config_fetcher([](uint64_t, NamespaceConfig*) {
        return base::Status(EIO, "master unreachable");
    });
    MemoryKVStorage other_store({FILE_ENTRY_TABLE});
    scoped_refptr<Namespace> unknown(new Namespace(987654, 1, false, &other_store, nullptr));
    scoped_refptr<RecordingSyncJob> job(new RecordingSyncJob(unknown.get(), "p/"));
    Completion done;
    job->start(done.New());
    ASSERT_TRUE(done.Wait());
    set_namespace_config_fetcher(nullptr);
    EXPECT_EQ(EIO, done.code.load());
    EXPECT_EQ(0, job->merges.load());
    unknown->stop();
    unknown->join();
}

TEST_F(MetaSyncJobTest, CancelAndAbortEndTheJobOnce) {
    {
        // Cancelled before it starts: the completion still comes, with 125; an abort after the
        // cancel changes nothing.
        scoped_refptr<RecordingSyncJob> job(new RecordingSyncJob(ns.get(), "p/"));
        job->cancel();
        job->abort();
        EXPECT_EQ(ECANCELED, job->status().error_code());
        Completion done;
        job->start(done.New());
        ASSERT_TRUE(done.Wait());
        EXPECT_EQ(ECANCELED, done.code.load());
    }
    {
        // An aborted job reads as in progress, but its completion gets the abort itself.
        scoped_refptr<RecordingSyncJob> job(new RecordingSyncJob(ns.get(), "p/"));
        job->abort();
        EXPECT_EQ("Job is in progress", job->status().error_str());
        EXPECT_EQ("Job is aborted", job->final_status().error_str());
        Completion done;
        job->start(done.New());
        ASSERT_TRUE(done.Wait());
        EXPECT_EQ(ESTOP, done.code.load());
    }
}

}  // namespace
}  // namespace tovrafs
