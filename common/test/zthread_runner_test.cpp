#include "common/zthread_runner.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "common/test/test_wait.h"
#include "zthread/zthread.h"

namespace tovrafs {
namespace {

std::atomic<int> g_plain_calls(0);
void count_plain_call(void* arg) {
    static_cast<std::atomic<zthread_t>*>(arg)->store(zthread_self());
    ++g_plain_calls;
}

TEST(ZthreadRunnerTest, RunInZthreadMovesTheFunctionIntoAZthread) {
    std::atomic<zthread_t> runner(0);
    std::function<void()> fn = [&runner]() { runner = zthread_self(); };
    run_in_zthread(std::move(fn));
    EXPECT_FALSE(static_cast<bool>(fn));
    ASSERT_TRUE(wait_until([&]() { return runner.load() != 0; }));
}

TEST(ZthreadRunnerTest, PlainFunctionFormsRunWithTheirArgument) {
    std::atomic<zthread_t> first(0);
    std::atomic<zthread_t> second(0);
    g_plain_calls = 0;
    run_in_zthread(count_plain_call, &first);
    run_in_zthread_nosig(count_plain_call, &second);
    zthread_flush();
    ASSERT_TRUE(wait_until([]() { return g_plain_calls.load() == 2; }));
    EXPECT_NE(0u, first.load());
    EXPECT_NE(0u, second.load());
}

TEST(ZthreadRunnerTest, NoSignalZthreadRunsAfterFlush) {
    std::atomic<bool> ran(false);
    std::function<void()> fn = [&ran]() { ran = true; };
    run_in_zthread_nosig(std::move(fn));
    EXPECT_FALSE(static_cast<bool>(fn));
    zthread_flush();
    ASSERT_TRUE(wait_until([&]() { return ran.load(); }));
}

TEST(ZthreadRunnerTest, DelayExecuteWaitsAtLeastItsDelayAndRunsInAZthread) {
    const auto begin = std::chrono::steady_clock::now();
    std::atomic<bool> ran(false);
    std::atomic<zthread_t> runner(0);
    std::chrono::steady_clock::time_point ran_at;
    std::function<void()> fn = [&]() {
        ran_at = std::chrono::steady_clock::now();
        runner = zthread_self();
        ran = true;
    };
    delay_execute(300, std::move(fn));
    EXPECT_FALSE(static_cast<bool>(fn));
    ASSERT_TRUE(wait_until([&]() { return ran.load(); }));
    EXPECT_GE(ran_at - begin, std::chrono::milliseconds(300));
    EXPECT_NE(0u, runner.load());  // not the timer thread itself
}

TEST(ZthreadRunnerTest, ZeroDelayRunsSoon) {
    std::atomic<zthread_t> runner(0);
    g_plain_calls = 0;
    delay_execute(0, count_plain_call, &runner);
    ASSERT_TRUE(wait_until([]() { return g_plain_calls.load() == 1; }));
    EXPECT_NE(0u, runner.load());
}

}  // namespace
}  // namespace tovrafs
