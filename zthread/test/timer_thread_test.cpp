#include "zthread/timer_thread.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/test/log_capture.h"

namespace {

// A private timer thread per test, so that tests do not see each other's timers.
class TimerThreadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, _timer.start(nullptr)); }

    // Waits (at most 10 s) until counter reaches value.
    static bool wait_for(const std::atomic<int>& counter, int value) {
        for (int i = 0; i < 10000 && counter.load() < value; ++i) {
            usleep(1000);
        }
        return counter.load() >= value;
    }

    zthread::TimerThread _timer;
};

void count(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST_F(TimerThreadTest, PastTimerRunsAtTheNextPass) {
    std::atomic<int> ran(0);
    const zthread::TimerThread::TaskId id =
        _timer.schedule(count, &ran, base::milliseconds_from_now(-100));
    ASSERT_NE(zthread::TimerThread::INVALID_TASK_ID, id);
    ASSERT_TRUE(wait_for(ran, 1));
    // It ran: cancelling now is refused.
    EXPECT_EQ(-1, _timer.unschedule(id));
}

TEST_F(TimerThreadTest, TimersRunInTimeOrder) {
    struct Order {
        std::atomic<int> next{0};
        std::atomic<int> seen[3] = {{-1}, {-1}, {-1}};
        std::atomic<int> done{0};
    } order;
    struct Mark {
        Order* order;
        int index;
    } marks[3] = {{&order, 0}, {&order, 1}, {&order, 2}};
    auto mark = [](void* arg) {
        Mark* m = static_cast<Mark*>(arg);
        m->order->seen[m->order->next.fetch_add(1)].store(m->index);
        m->order->done.fetch_add(1);
    };
    const timespec start = base::milliseconds_from_now(0);
    auto at = [&start](int64_t ms) {
        timespec t = start;
        t.tv_nsec += ms * 1000000;
        base::timespec_normalize(&t);
        return t;
    };
    // Far enough ahead that all three are scheduled before the first is due, even on a loaded
    // machine; once due, however late the timer thread wakes, they must run in time order.
    _timer.schedule(mark, &marks[2], at(502));
    _timer.schedule(mark, &marks[0], at(500));
    _timer.schedule(mark, &marks[1], at(501));
    ASSERT_TRUE(wait_for(order.done, 3));
    EXPECT_EQ(0, order.seen[0]);
    EXPECT_EQ(1, order.seen[1]);
    EXPECT_EQ(2, order.seen[2]);
}

TEST_F(TimerThreadTest, UnscheduleBeforeTheTimeCancels) {
    std::atomic<int> ran(0);
    const zthread::TimerThread::TaskId id =
        _timer.schedule(count, &ran, base::milliseconds_from_now(10000));
    EXPECT_EQ(0, _timer.unschedule(id));
    EXPECT_EQ(-1, _timer.unschedule(id));
    std::atomic<int> later(0);
    _timer.schedule(count, &later, base::milliseconds_from_now(100));
    ASSERT_TRUE(wait_for(later, 1));
    EXPECT_EQ(0, ran.load());
}

struct SelfCancel {
    zthread::TimerThread* timer;
    std::atomic<zthread::TimerThread::TaskId> id{0};
    std::atomic<int> result{100};
    std::atomic<int> done{0};
};

TEST_F(TimerThreadTest, UnscheduleFromItsOwnCallbackSaysRunning) {
    SelfCancel state;
    state.timer = &_timer;
    // The callback may run before schedule() returns on a slow machine: it waits (bounded) for
    // the id to be stored.
    state.id = _timer.schedule(
        [](void* arg) {
            SelfCancel* s = static_cast<SelfCancel*>(arg);
            for (int i = 0; i < 10000 && s->id.load() == 0; ++i) {
                usleep(1000);
            }
            s->result.store(s->timer->unschedule(s->id));
            s->done.store(1);
        },
        &state, base::milliseconds_from_now(20));
    ASSERT_TRUE(wait_for(state.done, 1));
    EXPECT_EQ(1, state.result.load());
}

TEST_F(TimerThreadTest, StaleIdDoesNotCancelTheSlotsNextTimer) {
    std::atomic<int> first(0);
    const zthread::TimerThread::TaskId old_id =
        _timer.schedule(count, &first, base::milliseconds_from_now(0));
    ASSERT_TRUE(wait_for(first, 1));
    // The timer thread gave old_id's slot back to its own cache: a timer scheduled from a
    // callback reuses it.
    struct Reuse {
        zthread::TimerThread* timer;
        zthread::TimerThread::TaskId old_id;
        zthread::TimerThread::TaskId new_id = 0;
        std::atomic<int> done{0};
        std::atomic<int> later_ran{0};
    } reuse;
    reuse.timer = &_timer;
    reuse.old_id = old_id;
    _timer.schedule(
        [](void* arg) {
            Reuse* r = static_cast<Reuse*>(arg);
            // On the timer thread, whose cache holds old_id's slot.
            r->new_id = r->timer->schedule(count, &r->later_ran, base::milliseconds_from_now(30));
            r->done.store(1);
        },
        &reuse, base::milliseconds_from_now(0));
    ASSERT_TRUE(wait_for(reuse.done, 1));
    ASSERT_NE(0u, reuse.new_id);
    EXPECT_EQ(old_id & 0xFFFFFFFFu, reuse.new_id & 0xFFFFFFFFu) << "slot reused";
    EXPECT_NE(old_id, reuse.new_id);
    EXPECT_EQ(-1, _timer.unschedule(old_id));
    ASSERT_TRUE(wait_for(reuse.later_ran, 1));
}

TEST_F(TimerThreadTest, EarlierTimerWakesTheThreadAtOnce) {
    std::atomic<int> late(0);
    std::atomic<int> early(0);
    const zthread::TimerThread::TaskId late_id =
        _timer.schedule(count, &late, base::seconds_from_now(60));
    usleep(10000);  // the thread now sleeps for a minute
    const int64_t start_ms = base::monotonic_time_ms();
    _timer.schedule(count, &early, base::milliseconds_from_now(10));
    ASSERT_TRUE(wait_for(early, 1));
    EXPECT_LT(base::monotonic_time_ms() - start_ms, 5000);
    EXPECT_EQ(0, _timer.unschedule(late_id));
}

TEST_F(TimerThreadTest, UnscheduleOfAnUnknownSlotIsRefused) {
    base::LogCapture log;
    const zthread::TimerThread::TaskId never = (uint64_t(2) << 32) | 0xFFFFFF00u;
    EXPECT_EQ(-1, _timer.unschedule(never));
    EXPECT_TRUE(log.contains("Invalid task_id="));
}

TEST_F(TimerThreadTest, ScheduleAfterStopIsRefused) {
    _timer.stop_and_join();
    std::atomic<int> ran(0);
    EXPECT_EQ(zthread::TimerThread::INVALID_TASK_ID,
              _timer.schedule(count, &ran, base::milliseconds_from_now(0)));
}

TEST(TimerThreadStartTest, BucketCountIsChecked) {
    base::LogCapture log;
    const struct {
        size_t buckets;
        int result;
    } cases[] = {{0, EINVAL}, {1025, EINVAL}, {1024, 0}, {1, 0}};
    for (const auto& c : cases) {
        zthread::TimerThread timer;
        zthread::TimerThreadOptions options;
        options.num_buckets = c.buckets;
        EXPECT_EQ(c.result, timer.start(&options)) << c.buckets;
    }
    EXPECT_TRUE(log.contains("num_buckets can't be 0"));
    EXPECT_TRUE(log.contains("num_buckets=1025 is too big"));
}

TEST(TimerThreadStartTest, UnstartedThreadRefusesSchedules) {
    zthread::TimerThread timer;
    std::atomic<int> ran(0);
    EXPECT_EQ(zthread::TimerThread::INVALID_TASK_ID,
              timer.schedule(count, &ran, base::milliseconds_from_now(0)));
}

}  // namespace
