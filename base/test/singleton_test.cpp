#include "base/memory/singleton.h"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory/at_exit.h"
#include "base/memory/lazy_instance.h"
#include "base/memory/leaky_singleton.h"

namespace {

// Slow to construct, so that concurrent first callers really overlap with the construction.
template <int kTag>
struct SlowObject {
    static std::atomic<int> constructed;
    static std::atomic<int> destroyed;
    SlowObject() {
        ++constructed;
        usleep(20000);
    }
    ~SlowObject() { ++destroyed; }
};
template <int kTag>
std::atomic<int> SlowObject<kTag>::constructed(0);
template <int kTag>
std::atomic<int> SlowObject<kTag>::destroyed(0);

// Calls get() from many threads released together; returns the distinct addresses seen.
template <typename Get>
std::vector<void*> RaceFirstUse(Get get) {
    const int kThreads = 8;
    std::atomic<bool> go(false);
    std::vector<void*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[i] = get();
        });
    }
    go = true;
    for (std::thread& t : threads) {
        t.join();
    }
    return seen;
}

void ExpectAllEqualAndNotNull(const std::vector<void*>& seen) {
    ASSERT_NE(nullptr, seen[0]);
    for (void* p : seen) {
        EXPECT_EQ(seen[0], p);
    }
}

base::LazyInstance<SlowObject<1>> g_lazy;
base::LazyInstance<SlowObject<2>>::Leaky g_leaky_lazy;

TEST(LazyInstanceTest, ConcurrentFirstUseCreatesOnce) {
    std::vector<void*> seen = RaceFirstUse([] { return static_cast<void*>(g_lazy.Pointer()); });
    ExpectAllEqualAndNotNull(seen);
    EXPECT_EQ(1, SlowObject<1>::constructed.load());
    EXPECT_EQ(&g_lazy.Get(), seen[0]);
}

TEST(LazyInstanceTest, DestroyedByManagerAndRecreatedAfterwards) {
    SlowObject<3>::constructed = 0;
    static base::LazyInstance<SlowObject<3>> lazy;
    {
        base::AtExitManager manager;
        lazy.Get();
        lazy.Get();
        EXPECT_EQ(0, SlowObject<3>::destroyed.load());
    }
    EXPECT_EQ(1, SlowObject<3>::destroyed.load());
    lazy.Get();
    EXPECT_EQ(2, SlowObject<3>::constructed.load());
}

TEST(LazyInstanceTest, LeakyIsNeverDestroyed) {
    {
        base::AtExitManager manager;
        g_leaky_lazy.Get();
    }
    EXPECT_EQ(1, SlowObject<2>::constructed.load());
    EXPECT_EQ(0, SlowObject<2>::destroyed.load());
}

TEST(SingletonTest, ConcurrentFirstUseCreatesOnce) {
    typedef Singleton<SlowObject<4>> Instance;
    std::vector<void*> seen = RaceFirstUse([] { return static_cast<void*>(Instance::get()); });
    ExpectAllEqualAndNotNull(seen);
    EXPECT_EQ(1, SlowObject<4>::constructed.load());
}

TEST(SingletonTest, ManagerDeletesDefaultButNotLeaky) {
    typedef Singleton<SlowObject<5>> Default;
    typedef Singleton<SlowObject<5>, LeakySingletonTraits<SlowObject<5>>> Leaky;
    {
        base::AtExitManager manager;
        EXPECT_NE(Default::get(), Leaky::get());
    }
    EXPECT_EQ(2, SlowObject<5>::constructed.load());
    EXPECT_EQ(1, SlowObject<5>::destroyed.load());
    // The cleared pointer makes the next get() build a new instance.
    Default::get();
    EXPECT_EQ(3, SlowObject<5>::constructed.load());
}

TEST(SingletonTest, DifferentiatingTypeGivesSeparateInstances) {
    struct OtherTag {};
    typedef DefaultSingletonTraits<SlowObject<6>> Traits;
    EXPECT_NE(Singleton<SlowObject<6>>::get(), (Singleton<SlowObject<6>, Traits, OtherTag>::get()));
    EXPECT_EQ(Singleton<SlowObject<6>>::get(), Singleton<SlowObject<6>>::get());
}

TEST(LeakySingletonTest, ConcurrentFirstUseCreatesOnce) {
    EXPECT_FALSE(base::has_leaky_singleton<SlowObject<7>>());
    std::vector<void*> seen = RaceFirstUse(
        [] { return static_cast<void*>(base::get_leaky_singleton<SlowObject<7>>()); });
    ExpectAllEqualAndNotNull(seen);
    EXPECT_TRUE(base::has_leaky_singleton<SlowObject<7>>());
    EXPECT_EQ(seen[0], base::GetLeakySingleton<SlowObject<7>>::get());
    EXPECT_EQ(1, SlowObject<7>::constructed.load());
}

}  // namespace
