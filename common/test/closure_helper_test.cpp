#include "common/closure_helper.h"

#include <errno.h>
#include <unistd.h>
#include <sys/time.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/test_wait.h"
#include "zthread/task_control.h"
#include "zthread/zthread.h"

namespace tovrafs {
namespace {

// An absolute time of day ms milliseconds from now.
timespec due_in_ms(int ms) {
    timeval now;
    gettimeofday(&now, nullptr);
    long long ns = (now.tv_sec * 1000000LL + now.tv_usec) * 1000LL + ms * 1000000LL;
    timespec due;
    due.tv_sec = ns / 1000000000LL;
    due.tv_nsec = ns % 1000000000LL;
    return due;
}

TEST(SynchronizedClosureTest, WaitReturnsAfterRunFromAnotherThreadAndResetRearms) {
    SynchronizedClosure done;
    std::thread completer([&done]() {
        done.status().set_error(EIO, "disk gone");
        done.Run();
    });
    EXPECT_EQ(0, done.wait());
    completer.join();
    EXPECT_EQ(EIO, done.status().error_code());

    done.reset();
    EXPECT_TRUE(done.status().ok());
    EXPECT_EQ(ETIMEDOUT, done.timed_wait(due_in_ms(20)));  // blocks again until the next Run()
    done.Run();
    EXPECT_EQ(0, done.timed_wait(due_in_ms(5000)));
}

TEST(SynchronizedClosureTest, ZthreadWaiterIsReleasedByACompletionInAnotherZthread) {
    struct Shared {
        SynchronizedClosure done;
        std::atomic<int> wait_result{-1};
    } shared;
    zthread_t waiter;
    ASSERT_EQ(0, zthread_start_background(
                     &waiter, nullptr,
                     [](void* arg) -> void* {
                         Shared* s = static_cast<Shared*>(arg);
                         s->wait_result = s->done.wait();
                         return nullptr;
                     },
                     &shared));
    raft::run_closure_in_zthread(&shared.done);
    ASSERT_TRUE(wait_until([&]() { return shared.wait_result.load() == 0; }));
    EXPECT_EQ(0, zthread_join(waiter, nullptr));
}

// Records the status the parent was run with and how often it ran.
class CountingClosure : public raft::Closure {
public:
    void Run() override { ++runs; }
    std::atomic<int> runs{0};
};

TEST(ClosureGroupTest, ParentGetsTheLowestFailedIndexAfterTheLastCompletion) {
    CountingClosure parent;
    ClosureGroup<false, 4> group(3, &parent);
    group.sub_done(2)->status().set_error(EIO, "sub 2");
    group.sub_done(2)->Run();
    group.sub_done(0)->status().set_error(ENOENT, "sub 0");
    group.sub_done(0)->Run();
    EXPECT_EQ(0, parent.runs.load());
    EXPECT_EQ(1u, group.remain_count());
    group.sub_done(1)->Run();
    EXPECT_EQ(1, parent.runs.load());
    EXPECT_EQ(ENOENT, parent.status().error_code());
    EXPECT_EQ(0u, group.remain_count());
}

TEST(ClosureGroupTest, AllSucceedingLeavesTheParentStatusAlone) {
    for (const int parent_error : {0, EINVAL}) {
        CountingClosure parent;
        if (parent_error != 0) {
            parent.status().set_error(parent_error, "set before");
        }
        ClosureGroup<false, 2> group(2, &parent);
        group.sub_done(1)->Run();
        group.sub_done(0)->Run();
        EXPECT_EQ(1, parent.runs.load());
        EXPECT_EQ(parent_error, parent.status().error_code());
    }
}

TEST(ClosureGroupTest, SubClosuresBeyondTheSmallCountLiveInOneExtraBlock) {
    CountingClosure parent;
    ClosureGroup<false, 4> group(6, &parent);
    EXPECT_EQ(6u, group.count());
    for (size_t i = 0; i < 4; ++i) {  // inside the group object
        const char* sub = reinterpret_cast<const char*>(group.sub_done(i));
        EXPECT_GE(sub, reinterpret_cast<const char*>(&group));
        EXPECT_LT(sub, reinterpret_cast<const char*>(&group) + sizeof(group));
    }
    EXPECT_EQ(group.sub_done(4) + 1, group.sub_done(5));
    group.sub_done(5)->status().set_error(EIO, "sub 5");
    for (size_t i = 0; i < 6; ++i) {
        group.sub_done(i)->Run();
    }
    EXPECT_EQ(1, parent.runs.load());
    EXPECT_EQ(EIO, parent.status().error_code());
    // The extra block is freed by the group's destructor; a leak or double free shows under the
    // address sanitizer.
}

TEST(ClosureGroupTest, SelfDeletingGroupCompletesOnceUnderConcurrentFinishers) {
    const size_t counts[] = {1, 4, 9};
    for (const size_t count : counts) {
        SynchronizedClosure parent;
        auto* group = new ClosureGroup<true, 4>(count, &parent);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(group) % 64);
        std::vector<std::thread> finishers;
        for (size_t i = 0; i < count; ++i) {
            raft::Closure* sub = group->sub_done(i);
            if (i == count - 1) {
                sub->status().set_error(EAGAIN, "last");
            }
            finishers.emplace_back([sub]() { sub->Run(); });
        }
        EXPECT_EQ(0, parent.wait());
        for (std::thread& t : finishers) {
            t.join();
        }
        EXPECT_EQ(EAGAIN, parent.status().error_code()) << count;
    }
}

TEST(ClosureGroupDeathTest, IndexAtTheCountIsRefused) {
    using LocalGroup = ClosureGroup<false, 4>;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            logging::FLAGS_crash_on_fatal_log = true;
            CountingClosure parent;
            LocalGroup group(2, &parent);
            group.sub_done(2);
        },
        "Check failed");
}

TEST(ClosureWithLambdaTest, PassesTheStatusThenFreesItself) {
    int seen = -1;
    raft::Closure* done =
        create_closure([&seen](const base::Status& st) { seen = st.error_code(); });
    done->status().set_error(EPERM, "denied");
    done->Run();
    EXPECT_EQ(EPERM, seen);
}

TEST(AsyncClosureWithLambdaTest, RunsTheLambdaInANewZthreadWithTheStatus) {
    std::atomic<int> seen(-1);
    std::atomic<zthread_t> runner(0);
    raft::Closure* done = create_async_closure([&](base::Status& st) {
        runner = zthread_self();
        seen = st.error_code();
    });
    done->status().set_error(ENOSPC, "full");
    done->Run();
    ASSERT_TRUE(wait_until([&]() { return seen.load() == ENOSPC; }));
    EXPECT_NE(0u, runner.load());
}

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

// An empty guard, made with null or emptied by release(), starts no zthread: in a fresh process
// the scheduler, made by the first start, still does not exist after both have left scope.
TEST(AsyncClosureGuardTest, EmptyGuardDoesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is a fresh process
    EXPECT_EXIT(
        {
            const bool had_scheduler = zthread::get_task_control() != nullptr;
            {
                AsyncClosureGuard empty(nullptr);
                AsyncClosureGuard released(create_pb_closure([]() {}));
                delete released.release();
                if (empty.release() != nullptr) {
                    _exit(2);
                }
            }
            _exit(had_scheduler ? 3 : zthread::get_task_control() == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovrafs
