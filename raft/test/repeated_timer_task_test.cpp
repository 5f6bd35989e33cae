#include "raft/repeated_timer_task.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "raft/util.h"
#include "zthread/countdown_event.h"
#include "zthread/zthread.h"

// The test binary is linked with --wrap for zthread_timer_add and zthread_start_background: a
// timer thread and a scheduler that refuse while these are set.
std::atomic<bool> g_refuse_timers(false);
std::atomic<bool> g_refuse_zthreads(false);
extern "C" int __real_zthread_timer_add(zthread_timer_t* id, timespec abstime, void (*fn)(void*),
                                        void* arg);
extern "C" int __wrap_zthread_timer_add(zthread_timer_t* id, timespec abstime, void (*fn)(void*),
                                        void* arg) {
    return g_refuse_timers.load() ? ESTOP : __real_zthread_timer_add(id, abstime, fn, arg);
}
extern "C" int __real_zthread_start_background(zthread_t* tid, const zthread_attr_t* attr,
                                               void* (*fn)(void*), void* arg);
extern "C" int __wrap_zthread_start_background(zthread_t* tid, const zthread_attr_t* attr,
                                               void* (*fn)(void*), void* arg) {
    return g_refuse_zthreads.load() ? EAGAIN : __real_zthread_start_background(tid, attr, fn, arg);
}

namespace {

struct RecordedRun {
    int64_t start_us;
    pthread_t thread;
    bool in_zthread;
};

class RecordingTask : public raft::RepeatedTimerTask {
public:
    explicit RecordingTask(int run_ms) : _run_ms(run_ms) {}

    std::vector<RecordedRun> runs() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _runs;
    }
    std::vector<int64_t> starts() {
        std::vector<int64_t> starts_ms;
        for (const RecordedRun& r : runs()) {
            starts_ms.push_back(r.start_us / 1000);
        }
        return starts_ms;
    }
    int destroyed() const { return _destroyed.load(); }
    void wait_destroyed() { _destroyed_event.wait(); }
    int destroyed_event_timed_wait(const timespec& duetime) {
        return _destroyed_event.timed_wait(duetime);
    }
    // At most 10 s; false when they did not come.
    bool wait_runs(size_t n) {
        for (int i = 0; i < 10000 && runs().size() < n; ++i) {
            zthread_usleep(1000);
        }
        return runs().size() >= n;
    }
    // Called inside the next run.
    std::function<void()> during_run;

protected:
    void run() override {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _runs.push_back(RecordedRun{base::monotonic_time_ns() / 1000, pthread_self(),
                                zthread_self() != 0});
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
    std::vector<RecordedRun> _runs;
    std::atomic<int> _destroyed{0};
    zthread::CountdownEvent _destroyed_event{1};
};

TEST(RepeatedTimerTaskTest, NextPeriodCountsFromTheEndOfARun) {
    RecordingTask task(30);
    ASSERT_EQ(0, task.init(100));
    task.start();
    ASSERT_TRUE(task.wait_runs(4));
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
    ASSERT_TRUE(task.wait_runs(2));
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

timespec seconds_from_now(int seconds) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += seconds;
    return t;
}

// Without timers (and without zthreads too) the task still runs, in a thread of its own, at
// least the retry floor apart, and stops and ends as usual; start() neither runs it nor waits.
TEST(RepeatedTimerTaskTest, RefusedTimersNeitherBlockTheCallerNorSpin) {
    struct Case {
        int period_ms;
        bool zthreads_refused;
    };
    const Case cases[] = {{0, true}, {-5, true}, {20, true}, {0, false}, {20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "period " << c.period_ms << " ms, zthreads refused "
                                        << c.zthreads_refused);
        RecordingTask task(0);
        ASSERT_EQ(0, task.init(c.period_ms));
        g_refuse_timers = true;
        g_refuse_zthreads = c.zthreads_refused;
        std::atomic<bool> start_returned(false);
        pthread_t caller;
        std::thread starter([&] {
            caller = pthread_self();
            task.start();
            start_returned = true;
        });
        for (int i = 0; i < 5000 && !start_returned; ++i) {
            usleep(1000);
        }
        EXPECT_TRUE(start_returned.load());
        // A start() stuck running the task gets out once timers work again.
        g_refuse_timers = start_returned.load();
        starter.join();
        EXPECT_TRUE(task.wait_runs(5));
        task.stop();
        task.destroy();
        EXPECT_EQ(0, task.destroyed_event_timed_wait(seconds_from_now(10)));
        g_refuse_timers = false;
        g_refuse_zthreads = false;

        const std::vector<RecordedRun> runs = task.runs();
        const int64_t floor_us =
            std::max(c.period_ms, static_cast<int>(raft::RepeatedTimerTask::kMinRetryMs)) * 1000;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_FALSE(pthread_equal(runs[i].thread, caller)) << i;
            if (i > 0) {
                EXPECT_GE(runs[i].start_us - runs[i - 1].start_us, floor_us) << i;
            }
        }
        EXPECT_EQ(1, task.destroyed());
    }
}

// Once the timer thread takes timers again, the runs go back to it and to zthreads.
TEST(RepeatedTimerTaskTest, RunsGoBackToTimersOnceTheyAreTakenAgain) {
    RecordingTask task(0);
    ASSERT_EQ(0, task.init(5));
    g_refuse_timers = true;
    task.start();
    EXPECT_TRUE(task.wait_runs(2));
    g_refuse_timers = false;
    const size_t runs_without_timer = task.runs().size();
    ASSERT_TRUE(task.wait_runs(runs_without_timer + 3));
    const std::vector<RecordedRun> runs = task.runs();
    EXPECT_FALSE(runs[runs_without_timer - 1].in_zthread);
    EXPECT_TRUE(runs.back().in_zthread);
    task.destroy();
    EXPECT_EQ(0, task.destroyed_event_timed_wait(seconds_from_now(10)));
    EXPECT_EQ(1, task.destroyed());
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
