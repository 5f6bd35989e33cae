// The namespace-configuration map and cache: snapshots and versions, fetches from a fake master
// (one per namespace however many wait), revalidation of deleted and changed namespaces, and the
// super namespace's metric settings.

#include "common/namespace_config.h"

#include <errno.h>
#include <unistd.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "common/closure_helper.h"
#include "common/config.h"
#include "common/master_tracker.h"
#include "common/raft_tracker.h"
#include "common/types.h"
#include "testing/cpp/cluster_server_fake.h"

namespace tovrafs {
namespace {

using tovra::testing::ClusterServerFake;

NamespaceConfig make_config(uint64_t nsid, bool block_mode, uint64_t version = 1) {
    NamespaceConfig config;
    config.set_nsid(nsid);
    config.set_type(1);
    config.set_version(version);
    config.set_source_endpoint("127.0.0.1:80");
    config.set_namespace_endpoint("127.0.0.1:1");
    config.set_group(nsid);
    config.set_inode_range(1);
    config.set_status(NAMESPACE_STATUS_IN_SERVICE);
    config.set_block_mode(block_mode);
    return config;
}

// Waits (bounded) until pred holds.
template <typename Pred>
bool WaitFor(Pred pred) {
    const int64_t deadline = base::gettimeofday_ms() + 30000;
    while (!pred()) {
        if (base::gettimeofday_ms() > deadline) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

TEST(NamespaceConfigMapTest, SnapshotsOutliveNewVersionsAndRemoval) {
    NamespaceConfigMap map;
    NamespaceConfigReadPtr untouched;
    map.put(make_config(5, false));
    map.get(5, &untouched);
    EXPECT_EQ(ENOENT, map.get(6, &untouched).error_code());
    EXPECT_EQ("No such namespace", map.get(6, &untouched).error_str());
    EXPECT_EQ(5u, untouched->nsid());  // a failed get leaves the snapshot as it was

    NamespaceConfigReadPtr first;
    ASSERT_TRUE(map.get(5, &first).ok());
    map.put(make_config(5, true, 2));
    NamespaceConfigReadPtr second;
    ASSERT_TRUE(map.get(5, &second).ok());
    EXPECT_EQ(1u, first->version());
    EXPECT_EQ(2u, second->version());

    map.put(make_config(9, false));
    std::vector<NamespaceConfigReadPtr> all(1);
    map.list_all(&all);
    EXPECT_EQ(3u, all.size());
    map.remove(5);
    map.remove(42);
    EXPECT_EQ(ENOENT, map.get(5, &untouched).error_code());
    map.clear();
    EXPECT_EQ(2u, second->version());  // still readable
    EXPECT_TRUE(second->block_mode());
}

// Installs a fetcher for one test and removes it at the end, even on failure. Each test uses
// namespace ids of its own, since the cache is the process's one.
class FetcherScope {
public:
    explicit FetcherScope(NamespaceConfigFetcher fetcher) {
        set_namespace_config_fetcher(std::move(fetcher));
    }
    ~FetcherScope() { set_namespace_config_fetcher(NamespaceConfigFetcher()); }
};

TEST(NamespaceConfigCacheTest, FetcherStandsInForTheMaster) {
    std::atomic<int> fetches{0};
    FetcherScope scope([&](uint64_t nsid, NamespaceConfig* config) {
        ++fetches;
        if (nsid == 102) {
            return base::Status(ENOENT, "No such namespace");
        }
        *config = make_config(nsid, true);
        if (nsid == 103) {
            config->set_status(NAMESPACE_STATUS_DELETED);
        }
        return base::Status();
    });
    NamespaceConfigCache* cache = NamespaceConfigCache::GetInstance();
    NamespaceConfigReadPtr first;
    ASSERT_TRUE(cache->query(101, &first).ok());
    EXPECT_TRUE(first->block_mode());
    NamespaceConfigReadPtr second;
    ASSERT_TRUE(cache->query(101, &second).ok());
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(1, cache->block_mode(101));
    EXPECT_EQ(1, fetches.load());

    NamespaceConfigReadPtr missing;
    EXPECT_EQ(ENOENT, cache->query(102, &missing).error_code());
    EXPECT_FALSE(missing);
    EXPECT_EQ(-1, cache->block_mode(102));
    EXPECT_EQ(3, fetches.load());  // not remembered: asked twice

    // The cache serves the object-store clients too.
    NamespaceConfigSnapshot snapshot;
    ASSERT_TRUE(namespace_config_cache_source()->query(101, &snapshot).ok());
    EXPECT_EQ(first.get(), snapshot.get());
    EXPECT_EQ(ENOENT, namespace_config_cache_source()->query(102, &snapshot).error_code());

    NamespaceConfigReadPtr deleted;
    base::Status st = cache->query(103, &deleted);
    EXPECT_EQ(EINVAL, st.error_code());
    EXPECT_EQ("namespace config invalid", st.error_str());
    ASSERT_TRUE(deleted);
    EXPECT_EQ(NAMESPACE_STATUS_DELETED, deleted->status());
}

// A fake master, the master tracker on it and the cache.
class NamespaceConfigCacheMasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        master = ClusterServerFake::Start("master", &error);
        ASSERT_NE(nullptr, master) << error;
        FLAGS_tovrafs_master = master->address();
        MasterTracker::GetInstance()->stop();
        ASSERT_TRUE(MasterTracker::GetInstance()->start().ok());
        cache = NamespaceConfigCache::GetInstance();
    }
    void TearDown() override {
        MasterTracker::GetInstance()->stop();
        // A refresh of a namespace's group may still be calling its members; wait until each
        // chain has let go of its tracker, so that nothing of this test runs on afterwards.
        RaftTrackerManager* trackers = RaftTrackerManager::GetInstance();
        for (uint64_t nsid : namespaces) {
            scoped_refptr<RaftTracker> tracker =
                trackers->get_tracker(std::to_string(nsid), FLAGS_tovrafs_namespace_rg_id);
            if (!tracker) {
                continue;
            }
            trackers->stop_tracker(std::to_string(nsid), FLAGS_tovrafs_namespace_rg_id);
            const int64_t deadline = base::gettimeofday_ms() + 30000;
            while (!tracker->HasOneRef() && base::gettimeofday_ms() < deadline) {
                usleep(10000);
            }
            EXPECT_TRUE(tracker->HasOneRef()) << "the refresh of group " << nsid << " goes on";
        }
    }

    bool SetNamespace(uint64_t nsid, uint64_t version, const std::string& extra = "") {
        namespaces.insert(nsid);
        return master->Ok("{\"cmd\": \"set_namespace\", \"name\": \"ns" + std::to_string(nsid) +
                          "\", \"nsid\": " + std::to_string(nsid) + ", \"config\": {\"version\": " +
                          std::to_string(version) + ", \"group\": " + std::to_string(nsid) +
                          ", \"type\": 1, \"status\": 2, \"inode_range\": 1, "
                          "\"source_endpoint\": \"0.0.0.0:80\", "
                          "\"namespace_endpoint\": \"127.0.0.1:1\"" +
                          extra + "}}");
    }
    std::string RevalidateRequests() {
        return master->Command(R"({"cmd": "seen", "method": "revalidate"})");
    }

    gflags::FlagSaver saver;
    std::set<uint64_t> namespaces;
    std::unique_ptr<ClusterServerFake> master;
    NamespaceConfigCache* cache = nullptr;
};

TEST_F(NamespaceConfigCacheMasterTest, ConcurrentMissesShareOneQueryAndFailuresAreNotKept) {
    ASSERT_TRUE(SetNamespace(201, 1));
    ASSERT_TRUE(master->Ok(R"({"cmd": "script", "method": "query", "delay_ms": 300, "times": 1})"));
    NamespaceConfigReadPtr first;
    NamespaceConfigReadPtr second;
    base::Status first_status;
    std::thread other([&] { first_status = cache->query(201, &first); });
    SynchronizedClosure done;
    cache->query(201, &second, &done);
    ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(30000)));
    other.join();
    ASSERT_TRUE(first_status.ok()) << first_status.error_str();
    ASSERT_TRUE(done.status().ok()) << done.status().error_str();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(1, master->SeenCount("query"));
    // The namespace's metadata group is tracked from now on.
    RaftTrackerManager* trackers = RaftTrackerManager::GetInstance();
    EXPECT_TRUE(trackers->get_tracker("201", FLAGS_tovrafs_namespace_rg_id));

    NamespaceConfigReadPtr missing;
    base::Status st = cache->query(202, &missing);
    EXPECT_EQ(ENOENT, st.error_code());
    EXPECT_EQ("namespace not found", st.error_str());
    EXPECT_EQ(ENOENT, cache->query(202, &missing).error_code());
    EXPECT_EQ(3, master->SeenCount("query"));
}

TEST_F(NamespaceConfigCacheMasterTest, DeletedNamespaceAnswersInvalidAndLeavesRevalidation) {
    ASSERT_TRUE(SetNamespace(301, 1));
    ASSERT_TRUE(SetNamespace(302, 1));
    NamespaceConfigReadPtr held;
    ASSERT_TRUE(cache->query(301, &held).ok());
    ASSERT_TRUE(cache->query(302, &held).ok());
    const int queries = master->SeenCount("query");

    // 301 goes away and 302 changes.
    ASSERT_TRUE(master->Ok(R"({"cmd": "remove_namespace", "nsid": 301})"));
    ASSERT_TRUE(SetNamespace(302, 2));
    cache->revalidate();
    NamespaceConfigReadPtr ptr;
    ASSERT_TRUE(WaitFor([&] { return cache->query_local(301, &ptr).error_code() == EINVAL; }));
    ASSERT_TRUE(WaitFor([&] { return cache->query_local(302, &ptr).ok() && ptr->version() == 2; }));
    EXPECT_EQ(1u, held->version());  // a snapshot keeps its version
    RaftTrackerManager* trackers = RaftTrackerManager::GetInstance();
    EXPECT_FALSE(trackers->get_tracker("301", FLAGS_tovrafs_namespace_rg_id));

    base::Status st = cache->query(301, &ptr);
    EXPECT_EQ(EINVAL, st.error_code());
    EXPECT_EQ("namespace config invalid", st.error_str());
    EXPECT_EQ(NAMESPACE_STATUS_DELETED, ptr->status());
    // The asynchronous query answers the same.
    SynchronizedClosure done;
    NamespaceConfigReadPtr async_ptr;
    cache->query(301, &async_ptr, &done);
    ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(30000)));
    EXPECT_EQ(EINVAL, done.status().error_code());
    ASSERT_TRUE(async_ptr);
    EXPECT_EQ(NAMESPACE_STATUS_DELETED, async_ptr->status());
    EXPECT_EQ(queries, master->SeenCount("query"));

    ASSERT_TRUE(master->Ok(R"({"cmd": "clear_seen"})"));
    cache->revalidate();
    ASSERT_TRUE(WaitFor([&] { return master->SeenCount("revalidate") == 1; }));
    const std::string seen = RevalidateRequests();
    EXPECT_NE(std::string::npos, seen.find("\"302\"")) << seen;
    EXPECT_EQ(std::string::npos, seen.find("\"301\"")) << seen;
}

// Namespaces of one metadata group share its tracker: the deletion of one of them leaves the
// tracker to the others (and to the super namespace's deletion, which a master may report), the
// deletion of the last one stops it.
TEST_F(NamespaceConfigCacheMasterTest, GroupTrackerStaysUntilTheGroupsLastNamespaceGoes) {
    ASSERT_TRUE(SetNamespace(401, 1));
    ASSERT_TRUE(SetNamespace(402, 1, ", \"group\": 401"));
    NamespaceConfigReadPtr held;
    ASSERT_TRUE(cache->query(401, &held).ok());
    ASSERT_TRUE(cache->query(402, &held).ok());
    RaftTrackerManager* trackers = RaftTrackerManager::GetInstance();
    ASSERT_TRUE(trackers->get_tracker("401", FLAGS_tovrafs_namespace_rg_id));

    ASSERT_TRUE(master->Ok(R"({"cmd": "remove_namespace", "nsid": 402})"));
    cache->revalidate();
    NamespaceConfigReadPtr ptr;
    ASSERT_TRUE(WaitFor([&] { return cache->query_local(402, &ptr).error_code() == EINVAL; }));
    EXPECT_TRUE(trackers->get_tracker("401", FLAGS_tovrafs_namespace_rg_id));

    ASSERT_TRUE(master->Ok(R"({"cmd": "remove_namespace", "nsid": 401})"));
    cache->revalidate();
    ASSERT_TRUE(WaitFor([&] { return cache->query_local(401, &ptr).error_code() == EINVAL; }));
    EXPECT_FALSE(trackers->get_tracker("401", FLAGS_tovrafs_namespace_rg_id));
}

TEST_F(NamespaceConfigCacheMasterTest, SuperNamespaceChangeSetsTheReportSettings) {
    std::string error;
    std::unique_ptr<ClusterServerFake> agent = ClusterServerFake::Start("metrics", &error);
    ASSERT_NE(nullptr, agent) << error;
    const std::string agent_addr = "127.0.0.1%3A" + std::to_string(agent->port());
    cache->init_super_namespace_config();
    NamespaceConfigReadPtr super;
    ASSERT_TRUE(cache->query_local(SUPER_NAMESPACE_CONFIG_NSID, &super).ok());
    EXPECT_EQ("super_namespace", super->zobs_config().bucket_name());
    FLAGS_tovrafs_metric_report_interval_s = 10;
    ASSERT_TRUE(SetNamespace(SUPER_NAMESPACE_CONFIG_NSID, 1,
                             ", \"metric_agent_addr\": \"" + agent_addr +
                                 "\", \"module_config\": "
                                 "{\"module\": \"client\", \"metric_report_interval\": 3, "
                                 "\"metric_extra_list\": \"foo%2A\"}"));
    cache->revalidate();
    ASSERT_TRUE(WaitFor([] { return FLAGS_tovrafs_metric_report_interval_s == 3; }));
    std::string extra_list;
    google::GetCommandLineOption("tovrafs_metric_extra_list", &extra_list);
    EXPECT_EQ("foo%2A", extra_list);
    ASSERT_TRUE(cache->query_local(SUPER_NAMESPACE_CONFIG_NSID, &super).ok());
    EXPECT_EQ(agent_addr, super->metric_agent_addr());

    // The report pass goes to the agent the super namespace names.
    FLAGS_tovrafs_service_module = "client";
    set_report_metrics_dump_options(std::make_shared<zvar::DumpOptions>(),
                                    std::make_shared<zvar::DumpOptions>());
    cache->report_metrics();
    set_report_metrics_dump_options(nullptr, nullptr);
    EXPECT_EQ(1, agent->SeenCount("report_metrics"));

    // An interval below 1 becomes 1.
    ASSERT_TRUE(SetNamespace(SUPER_NAMESPACE_CONFIG_NSID, 2,
                             ", \"module_config\": {\"module\": \"client\"}"));
    cache->revalidate();
    ASSERT_TRUE(WaitFor([] { return FLAGS_tovrafs_metric_report_interval_s == 1; }));
}

TEST(NamespaceConfigCacheTest, PutConfigIsAnsweredWithoutFetchAndReplacedByTheNextPut) {
    NamespaceConfigCache* cache = NamespaceConfigCache::GetInstance();
    ASSERT_TRUE(cache->put(make_config(105, false)).ok());
    NamespaceConfigReadPtr first;
    ASSERT_TRUE(cache->query(105, &first).ok());  // no fetcher installed: from memory
    EXPECT_FALSE(first->block_mode());
    ASSERT_TRUE(cache->put(make_config(105, true)).ok());
    NamespaceConfigReadPtr second;
    ASSERT_TRUE(cache->query(105, &second).ok());
    EXPECT_TRUE(second->block_mode());
    EXPECT_FALSE(first->block_mode());  // a held snapshot never changes
}

}  // namespace
}  // namespace tovrafs
