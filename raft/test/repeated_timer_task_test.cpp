#include "raft/repeated_timer_task.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "raft/util.h"
#include "zthread/countdown_event.h"
#include "zthread/zthread.h"

namespace {

class RecordingTask : public raft::RepeatedTimerTask {
public:
    explicit RecordingTask(int run_ms) : _run_ms(run_ms) {}

    std::vector<int64_t> starts() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _starts;
    }
    int destroyed() const { return _destroyed.load(); }
    void wait_destroyed() { _destroyed_event.wait(); }
    void wait_runs(size_t n) {
        while (starts().size() < n) {
            zthread_usleep(1000);
        }
    }
    // Called inside the next run.
    std::function<void()> during_run;

protected:
    void run() override {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _starts.push_back(base::monotonic_time_ns() / 1000000);
        }
        if (during_run) {
            std::function<void()> f;
            f.swap(during_run);
            f();
        }
        zthread_usleep(_run_ms * 1000);
    }
    void on_destroy() override {
        _destroyed.fetch_add(1);
        _destroyed_event.signal();
    }

private:
    int _run_ms;
    std::mutex _mutex;
    std::vector<int64_t> _starts;
    std::atomic<int> _destroyed{0};
    zthread::CountdownEvent _destroyed_event{1};
};

TEST(RepeatedTimerTaskTest, NextPeriodCountsFromTheEndOfARun) {
    RecordingTask task(30);
    ASSERT_EQ(0, task.init(100));
    task.start();
    task.wait_runs(4);
    task.destroy();
    task.wait_destroyed();
    const std::vector<int64_t> starts = task.starts();
    for (size_t i = 1; i < 4; ++i) {
        const int64_t gap = starts[i] - starts[i - 1];
        EXPECT_GE(gap, 125) << i;
        EXPECT_LE(gap, 400) << i;  // loose: a loaded machine runs late
    }
    EXPECT_EQ(1, task.destroyed());
}

TEST(RepeatedTimerTaskTest, DestroyDuringARunCallsOnDestroyOnceAfterIt) {
    RecordingTask task(20);
    ASSERT_EQ(0, task.init(10));
    task.during_run = [&task] { task.destroy(); };
    task.start();
    task.wait_destroyed();
    EXPECT_EQ(1u, task.starts().size());
    task.destroy();
    EXPECT_EQ(1, task.destroyed());
}

TEST(RepeatedTimerTaskTest, StopAndRestartAndDescribe) {
    RecordingTask task(0);
    ASSERT_EQ(0, task.init(1000));
    task.start();
    std::ostringstream waiting;
    task.describe(waiting, false);
    EXPECT_EQ(0u, waiting.str().find("timeout(1000ms) SCHEDULING(in ")) << waiting.str();
    task.reset(20);
    task.wait_runs(2);
    task.stop();
    const size_t runs = task.starts().size();
    zthread_usleep(100000);
    EXPECT_LE(task.starts().size(), runs + 1);  // at most the run in flight
    task.destroy();
    task.wait_destroyed();
    std::ostringstream ended;
    task.describe(ended, false);
    EXPECT_EQ("timeout(20ms) DESTROYED STOPPED", ended.str());

    // Only initialised: on_destroy at once, a second destroy does nothing.
    RecordingTask idle(0);
    ASSERT_EQ(0, idle.init(10));
    idle.destroy();
    idle.destroy();
    EXPECT_EQ(1, idle.destroyed());
}

class SignalClosure : public raft::Closure {
public:
    explicit SignalClosure(zthread::CountdownEvent* event) : _event(event) {}
    void Run() override {
        ran_in_zthread = zthread_self() != 0;
        _event->signal();
    }
    bool ran_in_zthread = false;

private:
    zthread::CountdownEvent* _event;
};

TEST(ClosureRunnerTest, RunsTheClosureInANewZthread) {
    zthread::CountdownEvent event(2);
    SignalClosure normal(&event);
    SignalClosure nosignal(&event);
    raft::run_closure_in_zthread(&normal);
    raft::run_closure_in_zthread_nosig(&nosignal);
    zthread_flush();
    ASSERT_EQ(0, event.wait());
    EXPECT_TRUE(normal.ran_in_zthread);
    EXPECT_TRUE(nosignal.ran_in_zthread);
    EXPECT_TRUE(normal.status().ok());
    raft::run_closure_in_zthread(nullptr);  // nothing to run
}

}  // namespace
