#include "base/resource_pool.h"

#include <stdlib.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/object_pool.h"

namespace base {

// Each test uses types of its own, so that it meets fresh pools within the one test process.
template <int kTag, size_t kSize>
struct Item {
    char bytes[kSize - sizeof(int)];
    int value;
};

struct Rejected {
    int value = 0;
};

template <>
struct ResourcePoolValidator<Rejected> {
    static bool validate(const Rejected*) { return false; }
};

struct SmallBlocks {
    int value = 0;
};

template <>
struct ObjectPoolBlockMaxItem<SmallBlocks> {
    static constexpr size_t value = 128;
};

namespace {

// Runs fn on a new thread and waits for it, so that the thread's cache is gone afterwards.
template <typename Fn>
void RunOnThread(Fn fn) {
    std::thread thread(fn);
    thread.join();
}

TEST(ResourcePoolTest, BlockSizesFollowTheObjectSize) {
    EXPECT_EQ(256u, (ResourcePool<Item<0, 32>>::BLOCK_NITEM));
    EXPECT_EQ(215u, (ResourcePool<Item<0, 304>>::BLOCK_NITEM));
    EXPECT_EQ(93u, (ResourcePool<Item<0, 704>>::BLOCK_NITEM));
    EXPECT_EQ(93u, (ResourcePool<Item<0, 704>>::free_chunk_nitem()));
    EXPECT_EQ(128u, ObjectPool<SmallBlocks>::BLOCK_NITEM);
    EXPECT_EQ(128u, ObjectPool<SmallBlocks>::FREE_CHUNK_NITEM);
}

TEST(ResourcePoolTest, IdsCountSlotsAndBlocksAcrossThreads) {
    typedef Item<1, 32> T;
    ResourceId<T> first;
    ResourceId<T> second;
    T* a = get_resource(&first);
    T* b = get_resource(&second);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, first.value);
    EXPECT_EQ(1u, second.value);
    EXPECT_EQ(a, address_resource(first));
    EXPECT_EQ(b, address_resource(second));

    // Another thread carves its own block: the second one.
    ResourceId<T> other{~uint64_t(0)};
    T* c = nullptr;
    RunOnThread([&] { c = get_resource(&other); });
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(ResourcePool<T>::BLOCK_NITEM, other.value);
    EXPECT_EQ(c, address_resource(other));

    // Only constructed slots are addressable.
    EXPECT_EQ(nullptr, address_resource(ResourceId<T>{2}));
    EXPECT_EQ(nullptr, address_resource(ResourceId<T>{other.value + 1}));
    EXPECT_EQ(nullptr, address_resource(ResourceId<T>{3 * ResourcePool<T>::BLOCK_NITEM}));
    EXPECT_EQ(nullptr, address_resource(ResourceId<T>{uint64_t(1) << 40}));
    EXPECT_EQ(nullptr, address_resource(ResourceId<T>{~uint64_t(0)}));
}

TEST(ResourcePoolTest, ReturnedObjectComesBackWithItsState) {
    typedef Item<2, 64> T;
    ResourceId<T> id;
    T* obj = get_resource(&id);
    ASSERT_NE(nullptr, obj);
    obj->value = 42;
    EXPECT_EQ(0, return_resource(id));
    // Still addressable after the return: memory is never given back.
    EXPECT_EQ(obj, address_resource(id));
    ResourceId<T> again;
    EXPECT_EQ(obj, get_resource(&again));
    EXPECT_EQ(id.value, again.value);
    EXPECT_EQ(42, obj->value);
}

TEST(ResourcePoolTest, FullChunkMovesWholeToAnotherThread) {
    typedef Item<3, 32> T;
    const size_t n = ResourcePool<T>::FREE_CHUNK_NITEM;
    std::vector<ResourceId<T>> ids(n + 1);
    RunOnThread([&] {
        for (ResourceId<T>& id : ids) {
            ASSERT_NE(nullptr, get_resource(&id));
        }
        for (const ResourceId<T>& id : ids) {
            ASSERT_EQ(0, return_resource(id));
        }
        // The first n returns filled the thread's chunk; the last one pushed it to the global
        // list. This thread keeps ids[n] until it exits.
    });
    // The exiting thread pushed its one cached id as a second chunk, which lies on top.
    ResourceId<T> got;
    ASSERT_NE(nullptr, get_resource(&got));
    EXPECT_EQ(ids[n].value, got.value);
    // Then the full chunk, most recently returned first.
    for (size_t i = n; i-- > 0;) {
        ASSERT_NE(nullptr, get_resource(&got));
        ASSERT_EQ(ids[i].value, got.value) << i;
    }
    // Every free object has been handed out again: the next one is newly carved.
    ASSERT_NE(nullptr, get_resource(&got));
    EXPECT_EQ(ResourcePool<T>::BLOCK_NITEM * 2 + 0, got.value);
}

TEST(ResourcePoolTest, ExitingThreadHandsItsCacheOverAndIsCounted) {
    typedef Item<4, 48> T;
    const size_t before = describe_resources<T>().local_pool_num;
    std::atomic<int> stage(0);
    ResourceId<T> last{0};
    std::thread thread([&] {
        ResourceId<T> ids[3];
        for (ResourceId<T>& id : ids) {
            get_resource(&id);
        }
        for (ResourceId<T>& id : ids) {
            return_resource(id);
        }
        last = ids[2];
        stage = 1;
        while (stage.load() != 2) {
            std::this_thread::yield();
        }
    });
    while (stage.load() != 1) {
        std::this_thread::yield();
    }
    EXPECT_EQ(before + 1, describe_resources<T>().local_pool_num);
    stage = 2;
    thread.join();
    EXPECT_EQ(before, describe_resources<T>().local_pool_num);
    ResourceId<T> got;
    ASSERT_NE(nullptr, get_resource(&got));
    EXPECT_EQ(last.value, got.value);
}

TEST(ResourcePoolTest, DescribeCountsBlocksNotObjectsInUse) {
    typedef Item<5, 704> T;
    ResourceId<T> ids[10];
    for (ResourceId<T>& id : ids) {
        ASSERT_NE(nullptr, get_resource(&id));
    }
    for (int i = 0; i < 5; ++i) {
        return_resource(ids[i]);
    }
    ResourcePoolInfo info = describe_resources<T>();
    EXPECT_EQ(1u, info.block_group_num);
    EXPECT_EQ(1u, info.block_num);
    EXPECT_EQ(10u, info.item_num);
    EXPECT_EQ(93u, info.block_item_num);
    EXPECT_EQ(93u, info.free_chunk_item_num);
    EXPECT_EQ(65472u, info.total_size);
    std::ostringstream text;
    text << info;
    EXPECT_EQ("local_pool_num: " + std::to_string(info.local_pool_num) +
                  "\nblock_group_num: 1\nblock_num: 1\nitem_num: 10\nblock_item_num: 93"
                  "\nfree_chunk_item_num: 93\ntotal_size: 65472",
              text.str());

    ResourcePoolInfo empty = describe_resources<Item<6, 704>>();
    EXPECT_EQ(0u, empty.block_group_num);
    EXPECT_EQ(0u, empty.total_size);
}

TEST(ResourcePoolTest, RejectedObjectKeepsNoSlot) {
    ResourceId<Rejected> id{7};
    EXPECT_EQ(nullptr, get_resource(&id));
    EXPECT_EQ(7u, id.value);
    EXPECT_EQ(0u, describe_resources<Rejected>().item_num);
}

struct Counted {
    explicit Counted(int v) : value(v) { ++constructions; }
    int value;
    static int constructions;
};
int Counted::constructions = 0;

TEST(ObjectPoolTest, ConstructsOnceAndReusesTheMostRecentReturn) {
    Counted* a = get_object<Counted>(5);
    Counted* b = get_object<Counted>(6);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(5, a->value);
    EXPECT_EQ(6, b->value);
    EXPECT_EQ(2, Counted::constructions);
    EXPECT_EQ(0, return_object(a));
    EXPECT_EQ(0, return_object(b));
    EXPECT_EQ(b, get_object<Counted>(9));
    EXPECT_EQ(a, get_object<Counted>(9));
    EXPECT_EQ(6, b->value);
    EXPECT_EQ(2, Counted::constructions);
    ObjectPoolInfo info = describe_objects<Counted>();
    EXPECT_EQ(2u, info.item_num);
}

// Many threads pass objects among themselves; an object must never be held by two users at once,
// and every id must keep addressing its object. TOVRA_STRESS raises the count.
template <typename T>
struct Shared {
    std::atomic<int> users;
    uint64_t id;
};

// Small by default; TOVRA_STRESS asks for the long run.
int StressIterations() {
    return getenv("TOVRA_STRESS") != nullptr ? 2000000 : 20000;
}

TEST(PoolStressTest, ObjectsAreNeverSharedAcrossThreads) {
    typedef Shared<int> ObjectT;
    typedef Shared<long> ResourceT;
    const int iterations = StressIterations();
    // Threads swap objects through shared exchange slots, so objects carved by one thread are
    // returned by others.
    const int kThreads = 8;
    std::atomic<ObjectT*> exchange_objects[kThreads];
    std::atomic<uint64_t> exchange_ids[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        exchange_objects[i] = nullptr;
        exchange_ids[i] = ~uint64_t(0);
    }
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<ObjectT*> held;
            std::vector<ResourceId<ResourceT>> held_ids;
            for (int i = 0; i < iterations; ++i) {
                ObjectT* obj = get_object<ObjectT>();
                ResourceId<ResourceT> id;
                ResourceT* res = get_resource(&id);
                if (obj == nullptr || res == nullptr || obj->users.fetch_add(1) != 0 ||
                    res->users.fetch_add(1) != 0 || address_resource(id) != res) {
                    ++failures;
                    return;
                }
                res->id = id.value;
                held.push_back(obj);
                held_ids.push_back(id);
                if (i % 3 == 0 || held.size() > 300) {
                    // Release some here and give one to the next thread to return.
                    while (held.size() > 1) {
                        held.back()->users.fetch_sub(1);
                        return_object(held.back());
                        held.pop_back();
                        ResourceT* r = address_resource(held_ids.back());
                        if (r == nullptr || r->id != held_ids.back().value) {
                            ++failures;
                            return;
                        }
                        r->users.fetch_sub(1);
                        return_resource(held_ids.back());
                        held_ids.pop_back();
                    }
                    ObjectT* passed = exchange_objects[(t + i) % kThreads].exchange(held.back());
                    held.pop_back();
                    if (passed != nullptr) {
                        passed->users.fetch_sub(1);
                        return_object(passed);
                    }
                    uint64_t passed_id =
                        exchange_ids[(t + i) % kThreads].exchange(held_ids.back().value);
                    held_ids.pop_back();
                    if (passed_id != ~uint64_t(0)) {
                        ResourceT* r = address_resource(ResourceId<ResourceT>{passed_id});
                        r->users.fetch_sub(1);
                        return_resource(ResourceId<ResourceT>{passed_id});
                    }
                }
            }
            for (ObjectT* obj : held) {
                obj->users.fetch_sub(1);
                return_object(obj);
            }
            for (ResourceId<ResourceT> id : held_ids) {
                address_resource(id)->users.fetch_sub(1);
                return_resource(id);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        if (ObjectT* obj = exchange_objects[i].load()) {
            obj->users.fetch_sub(1);
            return_object(obj);
        }
        const uint64_t id = exchange_ids[i].load();
        if (id != ~uint64_t(0)) {
            address_resource(ResourceId<ResourceT>{id})->users.fetch_sub(1);
            return_resource(ResourceId<ResourceT>{id});
        }
    }
    EXPECT_EQ(0, failures.load());
    // Only this thread's cache is left, from the clean-up above.
    EXPECT_EQ(1u, describe_objects<ObjectT>().local_pool_num);
}

}  // namespace
}  // namespace base
