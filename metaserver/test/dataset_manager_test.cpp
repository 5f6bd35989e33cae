// The dataset job manager: the checks a submission passes, one job per (namespace, uuid), the two
// generations of finished records and their clean timer, cancel, the leader stop, the
// policy-triggered meta-sync rules and the in-process NamespaceControlService entries. Warm-up and
// evict jobs run against the shared master and data-server fakes; meta-sync jobs are scripted.

#include "metaserver/dataset_job_manager.h"

#include <errno.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/data_client.h"
#include "common/namespace_config.h"
#include "common/test/test_wait.h"
#include "metaserver/bg_dataset_job.h"
#include "metaserver/evict_dataset_job.h"
#include "metaserver/namespace_job_executor.h"
#include "metaserver/test/dataset_cluster_test_util.h"
#include "metaserver/test/dataset_manager_test_util.h"
#include "metaserver/warmup_batch.h"
#include "proto/error_codes.h"

namespace tovrafs {
namespace {

const uint64_t kChunk = 4194304;

class DatasetJobManagerTest : public ::testing::Test, public ManagerFixture {};

TEST_F(DatasetJobManagerTest, RefusedRequestsStartNothing) {
    AddNamespace(1, NAMESPACE_STATUS_CREATING);
    AddNamespace(2, NAMESPACE_STATUS_DELETING);
    AddNamespace(3, NAMESPACE_STATUS_DELETED);
    AddNamespace(4, NAMESPACE_STATUS_IN_SERVICE, false);
    AddNamespace(5);
    Mkdir(5, "d");
    const struct {
        uint64_t nsid;
        const char* path;
        const char* expected;
    } cases[] = {
        {9, "/d", "300001 No such namespace"},
        {1, "/d", "11 Namespace is still creating"},
        {2, "/d", "300001 Namespace is deleted"},
        {3, "/d", "300001 Namespace is deleted"},
        {4, "/d", "100001 Not leader"},
        {5, "/missing", "2 No such directory"},
        {5, "relative", "22 Abosulute path not start with slash"},
    };
    for (const auto& c : cases) {
        uint64_t data_size = 77;
        EXPECT_EQ(c.expected, Text(manager->evict(c.nsid, "u", c.path, &data_size)))
            << c.nsid << " " << c.path;
        EXPECT_EQ(0u, data_size);
        EXPECT_EQ(c.expected, Text(manager->warmup(c.nsid, "u", c.path, false, nullptr)));
        EXPECT_EQ("2 No such job", Text(manager->stat_job(c.nsid, "u", nullptr)));
    }
    // A meta-sync names a directory by its trailing "/"; it is not looked up.
    EXPECT_EQ("22 invalid path:a/b, need be dir", Text(manager->meta_sync(5, "u", "a/b", false)));
    EXPECT_EQ("22 invalid path:, need be dir", Text(manager->meta_sync(5, "u", "", true)));
    EXPECT_EQ("11 Namespace is still creating", Text(manager->meta_sync(1, "u", "a/", false)));
    EXPECT_EQ("100001 Not leader", Text(manager->meta_sync(4, "u", "a/", false)));
    EXPECT_TRUE(SyncJob("u") == nullptr);
    // cancel and clear of what does not run change nothing.
    manager->cancel_job(5, "u");
    manager->clear_jobs(5);
    EXPECT_EQ("2 No such job", Text(manager->stat_job(5, "u", nullptr)));
}

TEST_F(DatasetJobManagerTest, MetaSyncWithoutAJobFactoryIsRefused) {
    AddNamespace(5);
    manager->set_meta_sync_job_factory(nullptr);
    EXPECT_EQ(ENOSYS, manager->meta_sync(5, "u", "a/", false).error_code());
    EXPECT_EQ("2 No such job", Text(manager->stat_job(5, "u", nullptr)));
}

// Meta-sync jobs end when the test finishes them, so every state of a job can be looked at.
TEST_F(DatasetJobManagerTest, CancelEndsTheJobWith125Once) {
    AddNamespace(5);
    EXPECT_EQ("115 Operation in progress", Text(manager->meta_sync(5, "s", "a/", false)));
    scoped_refptr<ScriptedSyncJob> job = SyncJob("s");
    ASSERT_TRUE(job != nullptr);
    // The same uuid again: the running job answers, nothing new is built.
    EXPECT_EQ("115 Operation in progress", Text(manager->meta_sync(5, "s", "a/", false)));
    EXPECT_EQ(job, SyncJob("s"));

    manager->cancel_job(5, "s");
    EXPECT_EQ(1, job->cancels.load());
    job->Finish();  // the success that comes after the cancel is not the final status
    EXPECT_EQ("125 Job is canceled", Text(manager->stat_job(5, "s", nullptr)));
    manager->cancel_job(5, "s");
    EXPECT_EQ(1, job->cancels.load());
    EXPECT_EQ("125 Job is canceled", Text(manager->meta_sync(5, "s", "a/", false)));
    EXPECT_EQ(job, SyncJob("s"));
}

TEST_F(DatasetJobManagerTest, ConcurrentSubmissionsOfOneUuidStartOneJob) {
    AddNamespace(5);
    std::vector<std::thread> callers;
    std::atomic<int> in_progress{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            if (manager->meta_sync(5, "once", "d/", false).error_code() == EINPROGRESS) {
                ++in_progress;
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(8, in_progress.load());
    EXPECT_EQ(1, sync_jobs_built.load());
    SyncJob("once")->Finish();
}

TEST_F(DatasetJobManagerTest, AUuidIsBoundToItsNamespace) {
    AddNamespace(5);
    AddNamespace(6);
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "same", "a/", false).error_code());
    scoped_refptr<ScriptedSyncJob> first = SyncJob("same");
    // Namespace 6 neither sees nor stops namespace 5's job, and gets its own under the uuid.
    EXPECT_EQ("2 No such job", Text(manager->stat_job(6, "same", nullptr)));
    manager->cancel_job(6, "same");
    EXPECT_EQ(0, first->cancels.load());
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(6, "same", "b/", false).error_code());
    scoped_refptr<ScriptedSyncJob> second = SyncJob("same");
    EXPECT_NE(first, second);

    first->Finish(base::Status(EIO, "bucket unreadable"));
    EXPECT_EQ("5 bucket unreadable", Text(manager->stat_job(5, "same", nullptr)));
    EXPECT_EQ("115 Operation in progress", Text(manager->stat_job(6, "same", nullptr)));
    manager->clear_jobs(5);
    EXPECT_EQ(0, second->aborts.load());
    // The wire's cancel names no namespace: it reaches every running job of the uuid.
    CancelNsDatasetJobRequest request;
    request.set_job_uuid("same");
    CancelNsDatasetJobResponse response;
    manager->cancel_dataset_job(request, &response);
    EXPECT_EQ(0, response.status().errcode());
    EXPECT_EQ(1, second->cancels.load());
    second->Finish();
    EXPECT_EQ("125 Job is canceled", Text(manager->stat_job(6, "same", nullptr)));
}

TEST_F(DatasetJobManagerTest, ClearJobsAbortsTheNamespacesJobsAndRecordsNothing) {
    AddNamespace(5);
    AddNamespace(6);
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "a", "x/", false).error_code());
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "b", "y/", false).error_code());
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(6, "c", "z/", false).error_code());
    scoped_refptr<ScriptedSyncJob> a = SyncJob("a"), b = SyncJob("b"), c = SyncJob("c");

    manager->clear_jobs(5);
    EXPECT_EQ(1, a->aborts.load());
    EXPECT_EQ(1, b->aborts.load());
    EXPECT_EQ(0, c->aborts.load());
    // An aborted job reads as in progress to itself (the next leader may finish the work), but
    // the manager has forgotten it.
    EXPECT_EQ("115 Job is in progress", Text(a->status()));
    EXPECT_EQ("2 No such job", Text(manager->stat_job(5, "a", nullptr)));
    EXPECT_EQ("115 Operation in progress", Text(manager->stat_job(6, "c", nullptr)));
    // Its rename records stay until its completion, which records nothing, but no rename
    // reaches them any more.
    NamespaceJobMeta rename;
    rename.set_type(NAMESPACE_JOB_RENAME_FILE);
    rename.mutable_rename_file()->set_src_path("/x/1");
    rename.mutable_rename_file()->set_dst_path("/x/2");
    manager->register_rename_record(rename, 5);
    EXPECT_FALSE(manager->check_meta_sync_rename_records(5, "a", "x/1", true));
    a->Finish();
    b->Finish();
    EXPECT_EQ("2 No such job", Text(manager->stat_job(5, "a", nullptr)));
    c->Finish();
    EXPECT_EQ("0 ", Text(manager->stat_job(6, "c", nullptr)));
}

TEST_F(DatasetJobManagerTest, ALateCompletionLeavesTheJobStartedAgainAlone) {
    AddNamespace(5);
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "u", "d/", false).error_code());
    scoped_refptr<ScriptedSyncJob> old_run = SyncJob("u");
    manager->clear_jobs(5);
    // The namespace leads again and the caller retries before the aborted run has ended.
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "u", "d/", false).error_code());
    scoped_refptr<ScriptedSyncJob> new_run = SyncJob("u");
    ASSERT_NE(old_run, new_run);
    old_run->Finish();

    EXPECT_EQ("115 Operation in progress", Text(manager->stat_job(5, "u", nullptr)));
    NamespaceJobMeta rename;
    rename.set_type(NAMESPACE_JOB_RENAME_DIRECTORY);
    rename.mutable_rename_directory()->set_src_path("/d/a");
    rename.mutable_rename_directory()->set_dst_path("/d/b");
    manager->register_rename_record(rename, 5);
    EXPECT_TRUE(manager->check_meta_sync_rename_records(5, "u", "d/b/f", false));
    manager->cancel_job(5, "u");
    EXPECT_EQ(1, new_run->cancels.load());
    new_run->Finish();
    EXPECT_EQ("125 Job is canceled", Text(manager->stat_job(5, "u", nullptr)));
}

TEST_F(DatasetJobManagerTest, PolicyTriggeredSyncsStartAgainAfterASuccess) {
    AddNamespace(5);
    const struct {
        const char* uuid;
        base::Status final_status;
        bool policy;
        const char* answer;     // of the request after the run ended
        bool starts_again;      // the request after that one builds a new job
    } cases[] = {
        {"ok-policy", base::Status(), true, "0 ", true},
        {"ok-user", base::Status(), false, "0 ", false},
        {"failed-policy", base::Status(EIO, "list failed"), true, "5 list failed", false},
        // A job that ended with ENOENT leaves a record that counts as none.
        {"enoent", base::Status(ENOENT, "gone"), false, "115 Operation in progress", true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, c.uuid, "d/", c.policy).error_code());
        scoped_refptr<ScriptedSyncJob> first = SyncJob(c.uuid);
        first->Finish(c.final_status);
        EXPECT_EQ(c.answer, Text(manager->meta_sync(5, c.uuid, "d/", c.policy))) << c.uuid;
        manager->meta_sync(5, c.uuid, "d/", c.policy);
        EXPECT_EQ(c.starts_again, SyncJob(c.uuid) != first) << c.uuid;
        if (SyncJob(c.uuid)->stopped() == false) {
            SyncJob(c.uuid)->Finish();
        }
    }
}

TEST_F(DatasetJobManagerTest, FinishedRecordsLiveForTwoCleanRuns) {
    AddNamespace(5);
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "old", "d/", false).error_code());
    SyncJob("old")->Finish();
    manager->clean_finished_jobs();
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "new", "d/", false).error_code());
    SyncJob("new")->Finish(base::Status(EIO, "x"));
    EXPECT_EQ("0 ", Text(manager->stat_job(5, "old", nullptr)));
    EXPECT_EQ("5 x", Text(manager->stat_job(5, "new", nullptr)));
    manager->clean_finished_jobs();
    EXPECT_EQ("2 No such job", Text(manager->stat_job(5, "old", nullptr)));
    EXPECT_EQ("5 x", Text(manager->stat_job(5, "new", nullptr)));
    manager->clean_finished_jobs();
    EXPECT_EQ("2 No such job", Text(manager->stat_job(5, "new", nullptr)));
}

TEST_F(DatasetJobManagerTest, TheNewestRecordOfAUuidAnswers) {
    AddNamespace(5);
    // A run that ends with ENOENT is recorded, the uuid then counts as new: its next run's
    // record, in the other generation, is the one that answers.
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "u", "d/", false).error_code());
    SyncJob("u")->Finish(base::Status(ENOENT, "first run"));
    manager->clean_finished_jobs();
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "u", "d/", false).error_code());
    SyncJob("u")->Finish(base::Status(EIO, "second run"));
    EXPECT_EQ("5 second run", Text(manager->stat_job(5, "u", nullptr)));
    manager->clean_finished_jobs();
    EXPECT_EQ("5 second run", Text(manager->stat_job(5, "u", nullptr)));
}

TEST(DatasetJobManagerTimerTest, TheCleanTimerDropsRecordsAfterTwoPeriods) {
    gflags::FlagSaver saver;
    FLAGS_tovrafs_dataset_job_gc_interval_s = 1;
    ManagerFixture fixture;
    fixture.AddNamespace(5);
    ASSERT_EQ(EINPROGRESS, fixture.manager->meta_sync(5, "u", "d/", false).error_code());
    fixture.SyncJob("u")->Finish();
    const auto finished = std::chrono::steady_clock::now();
    EXPECT_TRUE(fixture.manager->stat_job(5, "u", nullptr).ok());
    EXPECT_TRUE(wait_until(
        [&] { return fixture.manager->stat_job(5, "u", nullptr).error_code() == ENOENT; },
        10000));
    // One period is at least a second, and the record survives at least one whole period.
    EXPECT_GE(std::chrono::steady_clock::now() - finished, std::chrono::milliseconds(900));
}

// ---- warm-up and evict over the fakes ----

class DatasetJobManagerPoolTest : public DataPoolFixture, public ManagerFixture {
protected:
    void SetUp() override {
        FLAGS_tovrafs_client_evict_rpc_retry_interval_ms = 5;
        FLAGS_tovrafs_client_warmup_rpc_retry_interval_ms = 5;
    }
    // A namespace id the process's configuration cache has not fetched yet (it keeps what it
    // fetched, also across repeated runs of a test).
    static uint64_t UnseenNsid() {
        static std::atomic<uint64_t> next{7100};
        return next++;
    }
    size_t JobsSeen(const std::string& kind) {
        size_t n = 0;
        for (auto& server : data) {
            n += Jobs(server.get(), kind).size();
        }
        return n;
    }
};

TEST_F(DatasetJobManagerPoolTest, EvictUnderAKnownUuidStartsNothing) {
    StartPool(2, 2);
    AllData(R"({"cmd": "job_plan", "method": "evict", "in_progress": 1000000, "data_size": 5})");
    AddNamespace(5);
    Mkdir(5, "d");
    EvictNsDatasetRequest request;
    request.set_nsid(5);
    request.set_job_uuid("ev");
    request.set_path("/d");
    EvictNsDatasetResponse response;
    manager->evict_dataset(request, &response);
    EXPECT_EQ(EINPROGRESS, response.status().errcode());
    ASSERT_TRUE(wait_until([&] { return JobsSeen("evict") == 2; }));

    uint64_t data_size = 99;
    EXPECT_EQ("115 Operation in progress", Text(manager->evict(5, "ev", "/d", &data_size)));
    EXPECT_EQ(0u, data_size);
    manager->cancel_job(5, "ev");
    EXPECT_EQ("125 Job is canceled", WaitFinished(5, "ev"));
    EXPECT_EQ(2u, JobsSeen("evict"));
    manager->cancel_job(5, "ev");
    EXPECT_EQ("125 Job is canceled", Text(manager->evict(5, "ev", "/d", &data_size)));
}

TEST_F(DatasetJobManagerPoolTest, AFinishedEvictAnswersItsRecordUntilTwoCleanRuns) {
    StartPool(3, 2);
    AllData(R"({"cmd": "job_plan", "method": "evict", "in_progress": 1, "data_size": 7})");
    AddNamespace(5);
    Mkdir(5, "d/e");
    uint64_t data_size = 0;
    EXPECT_EQ(EINPROGRESS, manager->evict(5, "ev", "/d/e", &data_size).error_code());
    EXPECT_EQ("0 ", WaitFinished(5, "ev", &data_size));
    EXPECT_EQ(21u, data_size);
    const size_t jobs = JobsSeen("evict");
    EXPECT_EQ(3u, jobs);

    manager->clean_finished_jobs();
    data_size = 0;
    EXPECT_EQ("0 ", Text(manager->evict(5, "ev", "/d/e", &data_size)));
    EXPECT_EQ(21u, data_size);
    EXPECT_EQ(jobs, JobsSeen("evict"));
    manager->clean_finished_jobs();
    EXPECT_EQ(EINPROGRESS, manager->evict(5, "ev", "/d/e", &data_size).error_code());
    EXPECT_EQ("0 ", WaitFinished(5, "ev"));
    EXPECT_EQ(2 * jobs, JobsSeen("evict"));
}

TEST_F(DatasetJobManagerPoolTest, WarmupSendsEveryBlockOncePerConfiguredReplica) {
    const uint64_t nsid = UnseenNsid();
    StartPool(4, 2);
    // The configuration the master would give: two replicas.
    set_namespace_config_fetcher([](uint64_t id, NamespaceConfig* config) {
        config->set_nsid(id);
        config->set_replica_size(2);
        return base::Status::OK();
    });
    AllData(R"({"cmd": "job_plan", "method": "warm", "in_progress": 1})");
    AddNamespace(nsid);
    std::map<std::string, std::pair<uint64_t, uint64_t>> files = {
        {"w/a", {0, kChunk + 1}}, {"w/sub/b", {0, 10}}, {"w/sub/empty", {0, 0}}};
    for (auto& file : files) {
        file.second.first = CreateFile(nsid, file.first, file.second.second);
    }
    CreateFile(nsid, "outside", 5);

    WarmupNsDatasetRequest request;
    request.set_nsid(nsid);
    request.set_job_uuid("warm-1");
    request.set_path("/w");
    WarmupNsDatasetResponse response;
    manager->warmup_dataset(request, &response);
    EXPECT_EQ(EINPROGRESS, response.status().errcode()) << response.ShortDebugString();
    uint64_t data_size = 0;
    EXPECT_EQ("0 ", WaitFinished(nsid, "warm-1", &data_size));
    set_namespace_config_fetcher(nullptr);
    EXPECT_EQ(kChunk + 1 + 10, data_size);

    std::map<std::pair<std::string, uint32_t>, int> expected;
    for (const auto& file : files) {
        for (uint64_t index = 0; index * kChunk < file.second.second; ++index) {
            for (uint32_t r = 0; r < 2; ++r) {
                BlockKey block{file.first, index, file.second.first};
                ++expected[{block_key_text(block),
                            chunk_bg_id(file.first, static_cast<int64_t>(index * kChunk), r, 4)}];
            }
        }
    }
    std::map<std::pair<std::string, uint32_t>, int> arrived;
    for (auto& server : data) {
        for (const Json::Value& warmed : Jobs(server.get(), "warm")) {
            EXPECT_EQ("w/", warmed["base_path"].asString());
            for (const Json::Value& key : warmed["keys"]) {
                ++arrived[{key.asString(), warmed["bg_id"].asUInt()}];
            }
        }
    }
    EXPECT_EQ(expected, arrived);
    // Asked again under its uuid, the finished job answers with its record.
    manager->warmup_dataset(request, &response);
    EXPECT_EQ(0, response.status().errcode());
    EXPECT_EQ(kChunk + 1 + 10, response.data_size());
}

TEST_F(DatasetJobManagerPoolTest, AWaitingConfigurationQueryHoldsNoOtherRequest) {
    const uint64_t nsid = UnseenNsid();
    StartPool(2, 1);
    AllData(R"({"cmd": "job_plan", "method": "warm", "in_progress": 0})");
    std::atomic<bool> release{false};
    std::atomic<int> fetches{0};
    set_namespace_config_fetcher([&](uint64_t id, NamespaceConfig* config) {
        ++fetches;
        for (int i = 0; i < 20000 && !release.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        config->set_nsid(id);
        config->set_replica_size(1);
        return base::Status::OK();
    });
    AddNamespace(nsid);
    AddNamespace(5);
    CreateFile(nsid, "w/f", 1);
    std::atomic<int> warm_code{-1};
    std::thread warm([&] { warm_code = manager->warmup(nsid, "w", "/w", false, nullptr).error_code(); });
    EXPECT_TRUE(wait_until([&] { return fetches.load() == 1; }));
    // While the warm-up waits for the master, the manager serves other requests.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(EINPROGRESS, manager->meta_sync(5, "m", "d/", false).error_code());
    EXPECT_EQ(ENOENT, manager->stat_job(nsid, "w", nullptr).error_code());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(-1, warm_code.load());
    release = true;
    warm.join();
    set_namespace_config_fetcher(nullptr);
    EXPECT_EQ(EINPROGRESS, warm_code.load());
    SyncJob("m")->Finish();
    EXPECT_EQ("0 ", WaitFinished(nsid, "w"));
}

}  // namespace
}  // namespace tovrafs
