// The block-group router cache against a fake master.

#include "common/bg_router_cache.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "common/config.h"
#include "common/master_tracker.h"
#include "proto/error_codes.h"
#include "testing/cpp/cluster_server_fake.h"

namespace tovrafs {
namespace {

using tovra::testing::ClusterServerFake;

TEST(BgRouterCacheTest, OneLookupServesEveryWaiterAndOnlyHealthyRoutesAreCached) {
    gflags::FlagSaver saver;
    std::string error;
    std::unique_ptr<ClusterServerFake> master = ClusterServerFake::Start("master", &error);
    ASSERT_NE(nullptr, master) << error;
    BgRouterCache* cache = BgRouterCache::GetInstance();

    // Without a master tracker the cache refuses to start, and can be started again later.
    MasterTracker::GetInstance()->stop();
    EXPECT_EQ(-1, cache->init());
    EXPECT_FALSE(cache->is_initialized());
    cache->clear();  // not initialised: nothing

    FLAGS_tovrafs_master = master->address();
    ASSERT_TRUE(MasterTracker::GetInstance()->start().ok());
    ASSERT_EQ(0, cache->init());
    EXPECT_EQ(0, cache->init());

    ASSERT_TRUE(master->Ok(R"({"cmd": "set_bg", "id": 3, "node": "127.0.0.9:9003", "node_status": 2})"));
    ASSERT_TRUE(master->Ok(R"({"cmd": "set_bg", "id": 4, "node": "127.0.0.9:9004", "node_status": 4})"));
    ASSERT_TRUE(master->Ok(R"({"cmd": "set_bg", "id": 5, "node_status": 2})"));
    ASSERT_TRUE(master->Ok(R"({"cmd": "script", "method": "query_bg", "delay_ms": 300, "times": 1})"));

    const int kWaiters = 10;
    std::vector<scoped_router_t> routers(kWaiters);
    std::vector<std::unique_ptr<raft::SynchronizedClosure>> dones;
    for (int i = 0; i < kWaiters; ++i) {
        dones.emplace_back(new raft::SynchronizedClosure);
        cache->query(3, false, &routers[i], dones[i].get());
    }
    for (int i = 0; i < kWaiters; ++i) {
        ASSERT_EQ(0, dones[i]->timed_wait(base::milliseconds_from_now(30000)));
        ASSERT_TRUE(dones[i]->status().ok()) << dones[i]->status().error_str();
        ASSERT_TRUE(routers[i].get() != nullptr);
        EXPECT_EQ(routers[0].get(), routers[i].get());
    }
    EXPECT_EQ(9003, routers[0]->server.port);
    EXPECT_EQ(1, master->SeenCount("query_bg"));

    // A hit runs done before query returns and sends nothing.
    raft::SynchronizedClosure hit;
    scoped_router_t cached;
    cache->query(3, false, &cached, &hit);
    EXPECT_EQ(0, hit.timed_wait(base::milliseconds_from_now(0)));
    EXPECT_EQ(routers[0].get(), cached.get());
    EXPECT_EQ(1, master->SeenCount("query_bg"));

    // A DEAD node fails every waiter with EBADNODE and is not cached: the next query asks again.
    for (int round = 0; round < 2; ++round) {
        raft::SynchronizedClosure done;
        scoped_router_t router;
        cache->query(4, false, &router, &done);
        ASSERT_EQ(0, done.timed_wait(base::milliseconds_from_now(30000)));
        EXPECT_EQ(EBADNODE, done.status().error_code());
        EXPECT_EQ("query router failed", done.status().error_str());
        EXPECT_TRUE(router.get() == nullptr);
    }
    EXPECT_EQ(3, master->SeenCount("query_bg"));

    // A record without a node is an error, never a route to 0.0.0.0:0; a missing block group
    // reaches the waiter after one attempt.
    EXPECT_EQ(0, cache->query(5).port);
    scoped_router_t none;
    EXPECT_FALSE(cache->get_router_from_local_cache(5, &none));
    raft::SynchronizedClosure missing;
    cache->query(99, false, &none, &missing);
    ASSERT_EQ(0, missing.timed_wait(base::milliseconds_from_now(30000)));
    EXPECT_EQ(ENOBG, missing.status().error_code());
    EXPECT_EQ(5, master->SeenCount("query_bg"));

    // force drops the entry and asks again; clear empties the map.
    EXPECT_EQ(9003, cache->query(3).port);
    raft::SynchronizedClosure forced;
    scoped_router_t refreshed;
    cache->query(3, true, &refreshed, &forced);
    ASSERT_EQ(0, forced.timed_wait(base::milliseconds_from_now(30000)));
    EXPECT_EQ(6, master->SeenCount("query_bg"));
    cache->clear();
    EXPECT_FALSE(cache->get_router_from_local_cache(3, &none));

    MasterTracker::GetInstance()->stop();
}

}  // namespace
}  // namespace tovrafs
