// Weakly referable shared objects, the cache of shared load balancers and its key text, and the
// atomically replaced pointer that readers hold without a lock.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/atomic_shared_pointer.h"
#include "zelno-rpc/channel_options.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/shared_load_balancer.h"
#include "zelno-rpc/shared_object_cache.h"

namespace zelno {
namespace rpc {
namespace {

TEST(SharedObjectCacheTest, KeyHoldsOnlyTheOptionsThatMatter) {
    ChannelOptions options;
    options.lb_name = "rr";
    EXPECT_EQ("NS:list://127.0.0.1:80;LB:rr",
              SharedObjectCache::CreateSharedObjectKey("list://127.0.0.1:80", options, false));
    options.timeout_ms = 1234;
    EXPECT_EQ("NS:u;LB:rr", SharedObjectCache::CreateSharedObjectKey("u", options, false));
    options.lb_config = std::make_shared<mesh::LbConfig>();
    options.lb_config->mutable_c_hash()->set_request_code_warning(false);
    options.stats_tags = {"b", "a"};
    EXPECT_EQ("NS:u;LB:rr;LBC:c_hash { request_code_warning: false };SK:a,b",
              SharedObjectCache::CreateSharedObjectKey("u", options, false));
    ChannelOptions apc;
    apc.mesh_state = MESH_STATE_MESH_LITE;
    apc.flow_drop_ratio = 0.25;
    EXPECT_EQ("NS:u;LB:;APC:1;FDR:0.25;RERO:0;MESH:2",
              SharedObjectCache::CreateSharedObjectKey("u", apc, true));
}

TEST(SharedObjectCacheTest, HoldsWeakReferencesOnly) {
    GlobalInitializeOrDie();
    SharedObjectCache cache;
    std::ostringstream empty;
    cache.Describe(empty, DescribeOptions());
    EXPECT_EQ("{SharedObjectCache shared_objects=[]}", empty.str());

    boost::intrusive_ptr<SharedLoadBalancer> lb(new SharedLoadBalancer);
    ASSERT_EQ(0, lb->Init("rr"));
    cache.Set("k", lb);
    EXPECT_EQ(lb.get(), cache.Get("k").get());
    EXPECT_EQ(1, cache.CountValid());
    std::ostringstream one;
    cache.Describe(one, DescribeOptions());
    EXPECT_NE(std::string::npos, one.str().find(" lb={SharedLoadBalancer")) << one.str();

    lb.reset();  // the cache kept nothing alive
    EXPECT_EQ(nullptr, cache.Get("k"));
    EXPECT_EQ(0, cache.CountValid());
    boost::intrusive_ptr<SharedLoadBalancer> other(new SharedLoadBalancer);
    cache.Set("k", other);  // an expired entry stays until cleared
    EXPECT_EQ(nullptr, cache.Get("k"));
    cache.ClearUnused();
    cache.Set("k", other);
    EXPECT_EQ(other.get(), cache.Get("k").get());
    cache.ClearAll();
    EXPECT_EQ(nullptr, cache.Get("k"));
    EXPECT_EQ(1, other->ref_count());
}

// Counts its destructions.
struct Tracked {
    explicit Tracked(std::atomic<int>* freed) : freed(freed) {}
    ~Tracked() { freed->fetch_add(1); }
    std::atomic<int>* freed;
    int value = 0;
};

TEST(AtomicSharedPointerTest, PreviousObjectLivesWhileAReaderHoldsIt) {
    std::atomic<int> freed(0);
    AtomicSharedPointer<Tracked> pointer;
    EXPECT_FALSE(pointer.get());
    EXPECT_EQ(0, pointer.reset(nullptr));
    ASSERT_EQ(0, pointer.reset(new Tracked(&freed)));
    AtomicSharedResource::Ptr<Tracked> reader = pointer.get();
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader.get(), pointer.get().get());
    ASSERT_EQ(0, pointer.reset(new Tracked(&freed)));
    EXPECT_EQ(0, freed.load());
    EXPECT_NE(reader.get(), pointer.get().get());
    reader.reset();
    EXPECT_EQ(1, freed.load());
    pointer.reset(nullptr);
    EXPECT_EQ(2, freed.load());
}

TEST(AtomicSharedPointerTest, StaleIdNamesNoObject) {
    std::atomic<int> freed(0);
    uint64_t id = 0;
    AtomicSharedResource* slot = AtomicSharedResource::Create(new Tracked(&freed), &id);
    ASSERT_NE(nullptr, slot);
    slot->Dereference();
    EXPECT_EQ(1, freed.load());
    AtomicSharedResource::Ptr<Tracked> ptr;
    EXPECT_EQ(-1, AtomicSharedResource::Address(id, &ptr));
    EXPECT_FALSE(ptr);
}

TEST(AtomicSharedPointerTest, ResetUnderEightReadersFreesEachObjectOnce) {
    std::atomic<int> freed(0);
    AtomicSharedPointer<Tracked> pointer;
    const int resets = getenv("TOVRA_STRESS") != nullptr ? 200000 : 5000;
    std::atomic<bool> stop(false);
    std::atomic<long> reads(0);
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                AtomicSharedResource::Ptr<Tracked> ptr = pointer.get();
                if (ptr) {
                    // Read the object: a freed one would show under the sanitizers.
                    reads.fetch_add(1 + ptr->value, std::memory_order_relaxed);
                }
            }
        });
    }
    for (int i = 0; i < resets; ++i) {
        ASSERT_EQ(0, pointer.reset(new Tracked(&freed)));
    }
    // On a loaded machine the resets can end before a reader was ever scheduled.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads.load() == 0 && std::chrono::steady_clock::now() < patience) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    pointer.reset(nullptr);
    EXPECT_EQ(resets, freed.load());
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
