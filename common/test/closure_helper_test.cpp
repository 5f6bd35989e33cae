#include "common/closure_helper.h"

#include <atomic>

#include <gtest/gtest.h>

#include "common/test/test_wait.h"
#include "zthread/zthread.h"

namespace tovrafs {
namespace {

TEST(PbClosureWithLambdaTest, RunsTheLambdaOnceAndFreesItself) {
    int calls = 0;
    google::protobuf::Closure* done = create_pb_closure([&calls]() { ++calls; });
    done->Run();  // a leak or a double free shows under the address sanitizer
    EXPECT_EQ(1, calls);
}

TEST(AsyncClosureGuardTest, RunsTheClosureOnceInANewZthreadAtScopeExit) {
    std::atomic<int> calls(0);
    std::atomic<zthread_t> runner(0);
    {
        AsyncClosureGuard guard(create_pb_closure([&]() {
            runner = zthread_self();
            ++calls;
        }));
        EXPECT_EQ(0, calls.load());
    }
    ASSERT_TRUE(wait_until([&]() { return calls.load() == 1; }));
    EXPECT_NE(0u, runner.load());  // a zthread, not this pthread
    EXPECT_EQ(0u, zthread_self());
}

TEST(AsyncClosureGuardTest, ReleasedClosureIsNotRun) {
    int calls = 0;
    google::protobuf::Closure* done = create_pb_closure([&calls]() { ++calls; });
    google::protobuf::Closure* released = nullptr;
    {
        AsyncClosureGuard guard(done);
        released = guard.release();
        EXPECT_EQ(nullptr, guard.release());
    }
    EXPECT_EQ(done, released);
    EXPECT_EQ(0, calls);
    released->Run();
    EXPECT_EQ(1, calls);
}

TEST(AsyncClosureGuardTest, EmptyGuardDoesNothing) { AsyncClosureGuard guard(nullptr); }

}  // namespace
}  // namespace tovrafs
