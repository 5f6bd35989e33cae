#include "base/synchronization/waitable_event.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"

namespace base {

// Looks into an event's waiter list, so tests can order their threads without sleeping.
class WaitableEventTestPeer {
public:
    static size_t WaiterCount(WaitableEvent* event) {
        AutoLock locked(event->kernel_->lock_);
        return event->kernel_->waiters_.size();
    }

    static void Enqueue(WaitableEvent* event, WaitableEvent::Waiter* waiter) {
        AutoLock locked(event->kernel_->lock_);
        event->Enqueue(waiter);
    }
};

namespace {

const TimeDelta kLongWait = TimeDelta::FromSeconds(30);

// Polls until event has count waiters; gives up after 30 s.
::testing::AssertionResult WaitForWaiters(WaitableEvent* event, size_t count) {
    const TimeTicks deadline = TimeTicks::Now() + kLongWait;
    while (WaitableEventTestPeer::WaiterCount(event) != count) {
        if (TimeTicks::Now() > deadline) {
            return ::testing::AssertionFailure() << "waiters never reached " << count;
        }
        usleep(1000);
    }
    return ::testing::AssertionSuccess();
}

// A waiter that has given up: it refuses every signal.
class RefusingWaiter : public WaitableEvent::Waiter {
public:
    bool Fire(WaitableEvent*) override {
        ++fire_calls;
        return false;
    }
    bool Compare(void* tag) override { return tag == this; }
    int fire_calls = 0;
};

TEST(WaitableEventTest, ManualResetStaysSignaledUntilReset) {
    WaitableEvent event(true, false);
    EXPECT_FALSE(event.IsSignaled());
    event.Signal();
    EXPECT_TRUE(event.IsSignaled());
    EXPECT_TRUE(event.IsSignaled());
    event.Wait();
    EXPECT_TRUE(event.TimedWait(TimeDelta()));
    EXPECT_TRUE(event.TimedWait(TimeDelta::FromMilliseconds(10)));
    event.Reset();
    EXPECT_FALSE(event.IsSignaled());
    EXPECT_FALSE(event.TimedWait(TimeDelta()));
}

TEST(WaitableEventTest, AutoResetSignalIsKeptForOneWaiter) {
    WaitableEvent event(false, false);
    event.Signal();
    event.Signal();  // a second signal on a signaled event adds nothing
    EXPECT_TRUE(event.TimedWait(TimeDelta::FromMilliseconds(10)));
    EXPECT_FALSE(event.TimedWait(TimeDelta()));

    WaitableEvent initially_signaled(false, true);
    EXPECT_TRUE(initially_signaled.IsSignaled());
    EXPECT_FALSE(initially_signaled.IsSignaled());
}

TEST(WaitableEventTest, TimedWaitTimesOut) {
    WaitableEvent event(false, false);
    const TimeTicks start = TimeTicks::Now();
    EXPECT_FALSE(event.TimedWait(TimeDelta::FromMilliseconds(30)));
    // A timeout never comes early.
    EXPECT_GE(TimeTicks::Now() - start, TimeDelta::FromMilliseconds(30));
    EXPECT_EQ(0u, WaitableEventTestPeer::WaiterCount(&event));
}

TEST(WaitableEventTest, NegativeAndMaxTimesWaitWithoutLimit) {
    const TimeDelta limits[] = {TimeDelta::FromSeconds(-1), TimeDelta::Max()};
    for (TimeDelta limit : limits) {
        WaitableEvent event(false, false);
        std::atomic<bool> woken(false);
        std::thread waiter([&] { woken = event.TimedWait(limit); });
        ASSERT_TRUE(WaitForWaiters(&event, 1));
        event.Signal();
        waiter.join();
        EXPECT_TRUE(woken);
    }
}

TEST(WaitableEventTest, AutoResetWakesWaitersInArrivalOrder) {
    WaitableEvent event(false, false);
    std::atomic<int> first_done(0);
    std::atomic<int> second_done(0);
    std::thread first([&] { first_done = event.TimedWait(kLongWait) ? 1 : -1; });
    ASSERT_TRUE(WaitForWaiters(&event, 1));
    std::thread second([&] { second_done = event.TimedWait(kLongWait) ? 1 : -1; });
    ASSERT_TRUE(WaitForWaiters(&event, 2));

    event.Signal();
    first.join();
    EXPECT_EQ(1, first_done);
    EXPECT_EQ(0, second_done);
    EXPECT_EQ(1u, WaitableEventTestPeer::WaiterCount(&event));

    event.Signal();
    second.join();
    EXPECT_EQ(1, second_done);
    EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEventTest, ManualResetWakesEveryWaiter) {
    WaitableEvent event(true, false);
    std::atomic<int> woken(0);
    std::thread waiters[3];
    for (std::thread& t : waiters) {
        t = std::thread([&] {
            if (event.TimedWait(kLongWait)) {
                ++woken;
            }
        });
    }
    ASSERT_TRUE(WaitForWaiters(&event, 3));
    event.Signal();
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(3, woken);
    EXPECT_TRUE(event.IsSignaled());
}

TEST(WaitableEventTest, SignalRefusedByExpiredWaiterStaysForTheNext) {
    // A waiter whose deadline passed refuses the signal; the event must keep it.
    WaitableEvent event(false, false);
    RefusingWaiter expired;
    WaitableEventTestPeer::Enqueue(&event, &expired);
    event.Signal();
    EXPECT_EQ(1, expired.fire_calls);
    EXPECT_EQ(0u, WaitableEventTestPeer::WaiterCount(&event));
    EXPECT_TRUE(event.TimedWait(TimeDelta()));
}

TEST(WaitableEventTest, SignalSkipsExpiredWaiterForALiveOne) {
    WaitableEvent event(false, false);
    RefusingWaiter expired;
    WaitableEventTestPeer::Enqueue(&event, &expired);
    std::atomic<bool> woken(false);
    std::thread live([&] { woken = event.TimedWait(kLongWait); });
    ASSERT_TRUE(WaitForWaiters(&event, 2));
    event.Signal();
    live.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(1, expired.fire_calls);
    EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEventTest, WaitManyTakesLowestSignaledAddress) {
    WaitableEvent events[3] = {{false, false}, {false, false}, {false, false}};
    WaitableEvent* pointers[3] = {&events[0], &events[1], &events[2]};
    // Hand them over in an order unrelated to their addresses.
    std::swap(pointers[0], pointers[2]);
    pointers[1]->Signal();
    pointers[2]->Signal();
    const size_t lower = pointers[1] < pointers[2] ? 1 : 2;
    const size_t higher = 3 - lower;
    EXPECT_EQ(lower, WaitableEvent::WaitMany(pointers, 3));
    EXPECT_FALSE(pointers[lower]->IsSignaled());
    EXPECT_TRUE(pointers[higher]->IsSignaled());
    EXPECT_FALSE(pointers[0]->IsSignaled());
    for (WaitableEvent* event : pointers) {
        EXPECT_EQ(0u, WaitableEventTestPeer::WaiterCount(event));
    }
}

TEST(WaitableEventTest, WaitManyBlocksUntilOneIsSignaled) {
    WaitableEvent events[3] = {{false, false}, {true, false}, {false, false}};
    WaitableEvent* pointers[3] = {&events[0], &events[1], &events[2]};
    std::atomic<size_t> index(99);
    std::thread waiter([&] { index = WaitableEvent::WaitMany(pointers, 3); });
    for (WaitableEvent* event : pointers) {
        ASSERT_TRUE(WaitForWaiters(event, 1));
    }
    events[2].Signal();
    waiter.join();
    EXPECT_EQ(2u, index);
    for (WaitableEvent* event : pointers) {
        EXPECT_EQ(0u, WaitableEventTestPeer::WaiterCount(event));
        EXPECT_FALSE(event->IsSignaled());
    }
}

// Two threads hand a token back and forth through two automatic-reset events; a lost or doubled
// wake-up shows as a timeout or a wrong count. TOVRA_STRESS raises the count.
TEST(WaitableEventTest, PingPongLosesNoSignal) {
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 200000 : 2000;
    WaitableEvent ping(false, false);
    WaitableEvent pong(false, false);
    std::atomic<int> failures(0);
    std::thread partner([&] {
        for (int i = 0; i < rounds; ++i) {
            if (!ping.TimedWait(kLongWait)) {
                ++failures;
                return;
            }
            pong.Signal();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        ping.Signal();
        if (!pong.TimedWait(kLongWait)) {
            ++failures;
            break;
        }
    }
    partner.join();
    EXPECT_EQ(0, failures);
    EXPECT_FALSE(ping.IsSignaled());
    EXPECT_FALSE(pong.IsSignaled());
}

TEST(ConditionVariableTest, WakesWaiterAndTimesOut) {
    Lock lock;
    ConditionVariable cv(&lock);
    bool ready = false;
    std::thread signaller([&] {
        AutoLock locked(lock);
        ready = true;
        cv.Signal();
    });
    {
        AutoLock locked(lock);
        const TimeTicks deadline = TimeTicks::Now() + kLongWait;
        while (!ready && TimeTicks::Now() < deadline) {
            cv.TimedWait(TimeDelta::FromMilliseconds(100));
        }
        EXPECT_TRUE(ready);
        const TimeTicks start = TimeTicks::Now();
        cv.TimedWait(TimeDelta::FromMilliseconds(20));
        cv.TimedWait(TimeDelta::FromMicroseconds(-5));
        EXPECT_GE(TimeTicks::Now() - start, TimeDelta::FromMilliseconds(19));
    }
    signaller.join();
}

TEST(LockTest, TryAndAutoLock) {
    Lock lock;
    EXPECT_TRUE(lock.Try());
    std::thread other([&] { EXPECT_FALSE(lock.Try()); });
    other.join();
    {
        AutoLock adopted(lock, AutoLock::AlreadyAcquired());
    }
    {
        AutoLock held(lock);
        std::thread blocked([&] { EXPECT_FALSE(lock.Try()); });
        blocked.join();
    }
    EXPECT_TRUE(lock.Try());
    lock.Release();
}

}  // namespace
}  // namespace base
