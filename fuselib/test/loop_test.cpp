#include <errno.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fuselib/include/fuse_lowlevel.h"
#include "fuselib/lib/fuse_i.h"
#include "fuselib/test/fake_kernel.h"
#include "fuselib/test/log_capture.h"
#include "fuselib/test/process_util.h"

namespace {

using fuselib_test::FakeKernel;
using fuselib_test::LogCapture;
using fuselib_test::Message;
using fuselib_test::WaitFor;

const int kWaitMs = 5000;

// Counts forgets and the threads that served them; a LOOKUP can be held until released, or can
// end the session.
struct LoopState {
    std::mutex mutex;
    std::condition_variable changed;
    int forgets = 0;
    std::set<pid_t> forget_threads;
    int lookups_held = 0;
    bool release = false;
    bool exit_on_lookup = false;
};

LoopState* StateOf(fuse_req_t req) {
    return static_cast<LoopState*>(fuse_req_userdata(req));
}

fuse_lowlevel_ops LoopOps() {
    fuse_lowlevel_ops ops{};
    ops.forget = [](fuse_req_t req, fuse_ino_t, uint64_t) {
        LoopState* s = StateOf(req);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->forgets++;
            s->forget_threads.insert((pid_t)syscall(SYS_gettid));
        }
        fuse_reply_none(req);
    };
    ops.lookup = [](fuse_req_t req, fuse_ino_t, const char*) {
        LoopState* s = StateOf(req);
        if (s->exit_on_lookup) fuse_session_exit(req->se);
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->lookups_held++;
            s->changed.notify_all();
            s->changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [s] { return s->release; });
        }
        fuse_reply_err(req, ENOENT);
    };
    return ops;
}

class LoopTest : public testing::Test {
protected:
    LoopTest() : kernel_(LoopOps(), &state_) { EXPECT_EQ(0, kernel_.Init().error()); }

    // Runs the multi-threaded loop in a thread of its own; Stop() ends it and returns its result.
    void StartMultiThreaded(fuse_loop_config config) {
        config_ = config;
        loop_ = std::async(std::launch::async, [this] { return fuse_session_loop_mt(kernel_.session(), &config_); });
    }
    int Stop() {
        fuse_session_exit(kernel_.session());
        Release();
        // A worker notices the exit once it receives something.
        kernel_.SendBytes(FUSE_LOOKUP, 1, "wake", 5);
        if (loop_.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the loop did not end";
            kernel_.CloseKernelEnd();  // its workers then fail to read and end
            loop_.wait();
        }
        return loop_.get();
    }
    void Release() {
        std::lock_guard<std::mutex> lock(state_.mutex);
        state_.release = true;
        state_.changed.notify_all();
    }
    bool WaitForHeld(int count) {
        std::unique_lock<std::mutex> lock(state_.mutex);
        return state_.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                       [&] { return state_.lookups_held >= count; });
    }

    LoopState state_;
    FakeKernel kernel_;
    fuse_loop_config config_{};
    std::future<int> loop_;
};

TEST_F(LoopTest, SingleThreadedLoopEndsWhenTheSessionExitsAndResetsIt) {
    state_.release = true;
    state_.exit_on_lookup = true;
    kernel_.SendBytes(FUSE_LOOKUP, 1, "x", 2);
    EXPECT_EQ(0, fuse_session_loop(kernel_.session()));
    EXPECT_EQ(0, fuse_session_exited(kernel_.session())) << "the loop resets the session";
    Message reply;
    EXPECT_TRUE(kernel_.Read(&reply));
}

TEST_F(LoopTest, SingleThreadedLoopReturnsTheSessionStatusFirst) {
    state_.release = true;
    state_.exit_on_lookup = true;
    kernel_.session()->error = SIGTERM;
    kernel_.SendBytes(FUSE_LOOKUP, 1, "x", 2);
    EXPECT_EQ(SIGTERM, fuse_session_loop(kernel_.session()));
    EXPECT_EQ(0, kernel_.session()->error);
}

TEST_F(LoopTest, ReceiveErrorEndsTheLoops) {
    LogCapture log;
    kernel_.CloseKernelEnd();  // the library then reads end of file: a short read
    EXPECT_EQ(-EIO, fuse_session_loop(kernel_.session()));
    EXPECT_TRUE(log.contains("short read on fuse device\n"));
    fuse_loop_config config = {0, 10};
    EXPECT_EQ(-EIO, fuse_session_loop_mt(kernel_.session(), &config));
}

TEST_F(LoopTest, ForgetBurstIsServedWithoutStartingWorkers) {
    StartMultiThreaded({0, 10});
    fuse_forget_in forget{};
    forget.nlookup = 1;
    for (int i = 0; i < 50; i++) kernel_.Send(FUSE_FORGET, 10 + i, forget);
    EXPECT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(state_.mutex);
            return state_.forgets == 50;
        },
        kWaitMs));
    EXPECT_EQ(0, Stop());
    std::lock_guard<std::mutex> lock(state_.mutex);
    EXPECT_EQ(1u, state_.forget_threads.size());
}

TEST_F(LoopTest, BusyWorkerStartsAnotherOne) {
    StartMultiThreaded({0, 10});
    kernel_.SendBytes(FUSE_LOOKUP, 1, "a", 2);
    ASSERT_TRUE(WaitForHeld(1));
    kernel_.SendBytes(FUSE_LOOKUP, 1, "b", 2);
    EXPECT_TRUE(WaitForHeld(2)) << "a second worker took the second request";
    EXPECT_EQ(0, Stop());
}

TEST_F(LoopTest, RefusedCloneFallsBackToTheSharedDescriptorOnce) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
    LogCapture log;
    // The session's descriptor is a socket here, which the device refuses to clone from.
    StartMultiThreaded({1, 10});
    for (const char* name : {"a", "b", "c"}) kernel_.SendBytes(FUSE_LOOKUP, 1, name, 2);
    EXPECT_TRUE(WaitForHeld(3)) << "the workers serve on the shared descriptor";
    EXPECT_EQ(0, Stop());
    EXPECT_EQ(1, log.count("fuse: failed to clone device fd: ")) << log.text();
    EXPECT_EQ(1, log.count("fuse: trying to continue without -o clone_fd.\n")) << log.text();
}

TEST_F(LoopTest, InvalidThreadStackSizeIsReportedAndIgnored) {
    setenv("FUSE_THREAD_STACK", "1", 1);
    LogCapture log;
    StartMultiThreaded({0, 10});
    kernel_.SendBytes(FUSE_LOOKUP, 1, "a", 2);
    EXPECT_TRUE(WaitForHeld(1));
    EXPECT_EQ(0, Stop());
    unsetenv("FUSE_THREAD_STACK");
    EXPECT_TRUE(log.contains("fuse: invalid stack size: 1\n")) << log.text();
}

TEST_F(LoopTest, OlderMultiThreadedFormKeepsTenIdleWorkers) {
    loop_ = std::async(std::launch::async, [this] { return fuse_session_loop_mt_31(kernel_.session(), 0); });
    kernel_.SendBytes(FUSE_LOOKUP, 1, "a", 2);
    EXPECT_TRUE(WaitForHeld(1));
    EXPECT_EQ(0, Stop());
}

}  // namespace
