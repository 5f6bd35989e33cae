#include "base/threading/thread_local_storage.h"

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

void InitializeManySlots(int n) {
    for (int i = 0; i < n; ++i) {
        ThreadLocalStorage::StaticSlot slot = TLS_INITIALIZER;
        slot.Initialize(nullptr);
    }
}

TEST(ThreadLocalStorageTest, SlotIndicesAndExhaustion) {
    // A fresh process: no slot has been handed out yet.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            ThreadLocalStorage::Slot first;
            exit(first.slot_ == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_DEATH(InitializeManySlots(300), "slot_ < kThreadLocalStorageSize");
}

TEST(ThreadLocalStorageTest, ValuesArePerThread) {
    ThreadLocalStorage::Slot slot;
    int mine = 1;
    slot.Set(&mine);
    std::thread([&slot] {
        EXPECT_EQ(nullptr, slot.Get());
        int theirs = 2;
        slot.Set(&theirs);
        EXPECT_EQ(&theirs, slot.Get());
    }).join();
    EXPECT_EQ(&mine, slot.Get());
    slot.Set(nullptr);
}

ThreadLocalStorage::StaticSlot g_first = TLS_INITIALIZER;
ThreadLocalStorage::StaticSlot g_second = TLS_INITIALIZER;
int g_second_destroyed = 0;
int g_value;

void DestroySecond(void*) { ++g_second_destroyed; }
// Refills the other slot while its thread exits, so a second pass must run.
void DestroyFirst(void*) { g_second.Set(&g_value); }

TEST(ThreadLocalStorageTest, DestructorPassesRepeatWhileRefilled) {
    if (!g_first.initialized()) g_first.Initialize(DestroyFirst);
    if (!g_second.initialized()) g_second.Initialize(DestroySecond);
    g_second_destroyed = 0;
    std::thread([] { g_first.Set(&g_value); }).join();
    EXPECT_EQ(1, g_second_destroyed);
}

int g_kept_calls = 0;
void CountCall(void*) { ++g_kept_calls; }

TEST(ThreadLocalStorageTest, NullDestructorsAndFreedSlots) {
    ThreadLocalStorage::Slot without_destructor(nullptr);
    ThreadLocalStorage::Slot freed(CountCall);
    g_kept_calls = 0;
    std::thread([&] {
        without_destructor.Set(&g_value);
        freed.Set(&g_value);
        freed.Free();
    }).join();
    EXPECT_EQ(0, g_kept_calls);
    EXPECT_FALSE(freed.initialized());
}

}  // namespace
}  // namespace base
