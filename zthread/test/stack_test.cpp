#include "zthread/stack.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "zthread/context.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// Restores the stack flags a test changes.
class StackTest : public ::testing::Test {
protected:
    void TearDown() override {
        FLAGS_tc_stack_small = 32;
        FLAGS_tc_stack_normal = 8;
    }
};

TEST_F(StackTest, StorageSizesAreRoundedToPages) {
    const int page = getpagesize();
    struct Case {
        int requested_size;
        int requested_guard;
        int expected_size;
        int expected_guard;
    } cases[] = {
        {1000, 4096, 2 * page, page},    // at least two pages
        {32768, 4096, 32768, page},      // whole pages stay
        {32769, 4096, 32768 + page, page},
        {32768, 100, 32768, page},       // a guard is at least one page
        {32768, 0, 32768, 0},            // no guard: malloc
        {32768, -5, 32768, 0},
    };
    for (const Case& c : cases) {
        const int64_t count_before = zthread::get_stack_count();
        zthread::StackStorage storage;
        storage.zeroize();
        ASSERT_EQ(0, zthread::allocate_stack_storage(&storage, c.requested_size, c.requested_guard));
        EXPECT_EQ(c.expected_size, storage.stacksize) << c.requested_size;
        EXPECT_EQ(c.expected_guard, storage.guardsize) << c.requested_guard;
        EXPECT_EQ(count_before + 1, zthread::get_stack_count());
        // The whole usable area is writable.
        char* low = static_cast<char*>(storage.bottom) - storage.stacksize;
        low[0] = 1;
        static_cast<char*>(storage.bottom)[-1] = 1;
        zthread::deallocate_stack_storage(&storage);
        EXPECT_EQ(count_before, zthread::get_stack_count());
    }
}

TEST_F(StackTest, DeallocatingAStorageNeverAllocatedDoesNothing) {
    zthread::StackStorage storage;
    storage.zeroize();
    const int64_t count_before = zthread::get_stack_count();
    zthread::deallocate_stack_storage(&storage);
    EXPECT_EQ(count_before, zthread::get_stack_count());
}

TEST_F(StackTest, WriteBelowTheUsableAreaFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zthread::StackStorage storage;
    storage.zeroize();
    ASSERT_EQ(0, zthread::allocate_stack_storage(&storage, 32768, 4096));
    volatile char* const below = static_cast<char*>(storage.bottom) - storage.stacksize - 1;
    EXPECT_DEATH(*below = 1, "");
    zthread::deallocate_stack_storage(&storage);
}

void never_run(intptr_t) {}

TEST_F(StackTest, GetStackByType) {
    zthread::ContextualStack* main = zthread::get_stack(zthread::STACK_TYPE_MAIN, never_run);
    ASSERT_NE(nullptr, main);
    EXPECT_EQ(nullptr, main->context);
    EXPECT_EQ(zthread::STACK_TYPE_MAIN, main->stacktype);
    EXPECT_EQ(nullptr, main->storage.bottom);
    zthread::return_stack(main);

    EXPECT_EQ(nullptr, zthread::get_stack(zthread::STACK_TYPE_PTHREAD, never_run));
    EXPECT_EQ(nullptr, zthread::get_stack(static_cast<zthread::StackType>(7), never_run));
    zthread::return_stack(nullptr);

    zthread::ContextualStack* small = zthread::get_stack(zthread::STACK_TYPE_SMALL, never_run);
    ASSERT_NE(nullptr, small);
    EXPECT_NE(nullptr, small->context);
    EXPECT_EQ(zthread::STACK_TYPE_SMALL, small->stacktype);
    EXPECT_EQ(FLAGS_stack_size_small, small->storage.stacksize);
    zthread::return_stack(small);
}

// Runs body on a fresh thread, whose stack caches start empty.
template <typename Body>
void on_new_thread(Body body) {
    std::thread th(body);
    th.join();
}

TEST_F(StackTest, ThreadCacheOverflowMovesItsStacksToTheFreeList) {
    FLAGS_tc_stack_small = 32;
    on_new_thread([] {
        std::vector<zthread::ContextualStack*> stacks;
        for (int i = 0; i < 33; ++i) {
            stacks.push_back(zthread::get_stack(zthread::STACK_TYPE_SMALL, never_run));
            ASSERT_NE(nullptr, stacks.back());
        }
        const size_t free_before = zthread::free_list_stack_count(zthread::STACK_TYPE_SMALL);
        for (zthread::ContextualStack* s : stacks) {
            zthread::return_stack(s);
        }
        EXPECT_EQ(1u, zthread::thread_cached_stack_count(zthread::STACK_TYPE_SMALL));
        EXPECT_EQ(free_before + 32, zthread::free_list_stack_count(zthread::STACK_TYPE_SMALL));
        // A stack given back keeps its context; the newest one comes out first.
        zthread::ContextualStack* again = zthread::get_stack(zthread::STACK_TYPE_SMALL, never_run);
        EXPECT_EQ(stacks.back(), again);
        zthread::return_stack(again);
    });
}

TEST_F(StackTest, LargeStacksAreCachedOneAtATime) {
    on_new_thread([] {
        zthread::ContextualStack* a = zthread::get_stack(zthread::STACK_TYPE_LARGE, never_run);
        zthread::ContextualStack* b = zthread::get_stack(zthread::STACK_TYPE_LARGE, never_run);
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        const size_t free_before = zthread::free_list_stack_count(zthread::STACK_TYPE_LARGE);
        zthread::return_stack(a);
        zthread::return_stack(b);
        EXPECT_EQ(1u, zthread::thread_cached_stack_count(zthread::STACK_TYPE_LARGE));
        EXPECT_EQ(free_before + 1, zthread::free_list_stack_count(zthread::STACK_TYPE_LARGE));
    });
}

TEST_F(StackTest, ThreadCacheHoldsAtMost64) {
    FLAGS_tc_stack_normal = 1000;
    on_new_thread([] {
        std::vector<zthread::ContextualStack*> stacks;
        for (int i = 0; i < 65; ++i) {
            stacks.push_back(zthread::get_stack(zthread::STACK_TYPE_NORMAL, never_run));
            ASSERT_NE(nullptr, stacks.back());
        }
        for (zthread::ContextualStack* s : stacks) {
            zthread::return_stack(s);
        }
        EXPECT_EQ(1u, zthread::thread_cached_stack_count(zthread::STACK_TYPE_NORMAL));
    });
}

TEST_F(StackTest, ZeroCacheLimitNeverHandsOutAnEmptyChunk) {
    FLAGS_tc_stack_small = 0;
    on_new_thread([] {
        zthread::ContextualStack* a = zthread::get_stack(zthread::STACK_TYPE_SMALL, never_run);
        ASSERT_NE(nullptr, a);
        zthread::return_stack(a);
        zthread::return_stack(zthread::get_stack(zthread::STACK_TYPE_SMALL, never_run));
        for (int i = 0; i < 4; ++i) {
            zthread::ContextualStack* s = zthread::get_stack(zthread::STACK_TYPE_SMALL, never_run);
            ASSERT_NE(nullptr, s);
            EXPECT_NE(nullptr, s->context);
            zthread::return_stack(s);
        }
    });
}

// ---- Context switching

// A stack of its own for entry, outside the pools (pooled stacks keep the entry they were made
// with).
zthread::ContextualStack* new_stack(void (*entry)(intptr_t)) {
    zthread::ContextualStack* stack = new zthread::ContextualStack();
    stack->stacktype = zthread::STACK_TYPE_SMALL;
    if (zthread::allocate_stack_storage(&stack->storage, 65536, 4096) != 0) {
        delete stack;
        return nullptr;
    }
    stack->context = zthread_make_fcontext(stack->storage.bottom, stack->storage.stacksize, entry);
#if defined(__SANITIZE_THREAD__)
    stack->tsan_fiber = __tsan_create_fiber(0);
#endif
    return stack;
}

void delete_stack(zthread::ContextualStack* stack) {
#if defined(__SANITIZE_THREAD__)
    __tsan_destroy_fiber(stack->tsan_fiber);
#endif
    zthread::deallocate_stack_storage(&stack->storage);
    delete stack;
}

struct PingPong {
    zthread::ContextualStack main;
    zthread::ContextualStack* other;
    int64_t switches_left;
    int64_t switches_done;
};
PingPong* g_ping_pong = nullptr;

void ping_pong_entry(intptr_t value) {
    zthread::stack_entered_first_time();
    EXPECT_EQ(0, value);
    while (true) {
        ++g_ping_pong->switches_done;
        zthread::jump_stack(g_ping_pong->other, &g_ping_pong->main);
    }
}

TEST_F(StackTest, ContextPingPong) {
    const int64_t kSwitches = 10 * 1000 * 1000;
    zthread::ContextualStack* main = zthread::get_stack(zthread::STACK_TYPE_MAIN, nullptr);
    ASSERT_NE(nullptr, main);
    PingPong state;
    state.main = *main;
    zthread::return_stack(main);
    state.other = new_stack(ping_pong_entry);
    ASSERT_NE(nullptr, state.other);
    state.switches_done = 0;
    g_ping_pong = &state;
    for (int64_t i = 0; i < kSwitches / 2; ++i) {
        zthread::jump_stack(&state.main, state.other);
    }
    EXPECT_EQ(kSwitches / 2, state.switches_done);
    g_ping_pong = nullptr;
    delete_stack(state.other);
}

double floating_point_sum(double a, double b) { return a + b; }

void fp_entry(intptr_t) {
    zthread::stack_entered_first_time();
    volatile double x = floating_point_sum(0.25, 0.5);
    g_ping_pong->switches_done = static_cast<int64_t>(x * 100);
    zthread::jump_stack(g_ping_pong->other, &g_ping_pong->main);
}

TEST_F(StackTest, CalleeSavedRegistersSurviveASwitch) {
    zthread::ContextualStack* main = zthread::get_stack(zthread::STACK_TYPE_MAIN, nullptr);
    PingPong state;
    state.main = *main;
    zthread::return_stack(main);
    state.other = new_stack(fp_entry);
    ASSERT_NE(nullptr, state.other);
    g_ping_pong = &state;
    volatile int64_t kept[6] = {1, 2, 3, 4, 5, 6};
    int64_t a = kept[0], b = kept[1], c = kept[2], d = kept[3], e = kept[4], f = kept[5];
    zthread::jump_stack(&state.main, state.other);
    EXPECT_EQ(75, state.switches_done);
    EXPECT_EQ(21, a + b + c + d + e + f);
    g_ping_pong = nullptr;
    delete_stack(state.other);
}

}  // namespace

namespace {

void returning_entry(intptr_t) { zthread::stack_entered_first_time(); }

TEST_F(StackTest, AnEntryThatReturnsAbortsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            zthread::ContextualStack* main = zthread::get_stack(zthread::STACK_TYPE_MAIN, nullptr);
            zthread::ContextualStack* other = new_stack(returning_entry);
            zthread::jump_stack(main, other);
        },
        "returned");
}

}  // namespace
