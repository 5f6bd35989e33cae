#include "zthread/countdown_event.h"

#include <errno.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zthread/zthread.h"

namespace {

timespec past() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec -= 1;
    return t;
}

TEST(CountdownEventTest, CountsDownToZeroAndBelow) {
    zthread::CountdownEvent zero(0);
    EXPECT_EQ(0, zero.wait());

    zthread::CountdownEvent two(2);
    two.signal();
    EXPECT_EQ(ETIMEDOUT, two.timed_wait(past()));
    two.signal();
    EXPECT_EQ(0, two.wait());

    zthread::CountdownEvent over(1);
    over.signal(3);  // logged as over-decreased, still set
    EXPECT_EQ(0, over.wait());
    over.reset(1);
    over.add_count(1);
    over.signal(2);
    EXPECT_EQ(0, over.timed_wait(past()));
}

struct Waiter {
    zthread::CountdownEvent* event;
    int result = -1;
};

void* wait_in_zthread(void* arg) {
    Waiter* w = static_cast<Waiter*>(arg);
    w->result = w->event->wait();
    return nullptr;
}

void* signal_once(void* arg) {
    static_cast<zthread::CountdownEvent*>(arg)->signal();
    return nullptr;
}

TEST(CountdownEventTest, SignalledFromAThousandPthreadsAndZthreads) {
    zthread::CountdownEvent event(1000);
    Waiter zthread_waiter{&event};
    zthread_t waiter_tid;
    ASSERT_EQ(0, zthread_start_background(&waiter_tid, nullptr, wait_in_zthread, &zthread_waiter));
    std::vector<zthread_t> tids(500);
    for (zthread_t& tid : tids) {
        ASSERT_EQ(0, zthread_start_background(&tid, nullptr, signal_once, &event));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 500; ++i) {
        threads.emplace_back([&] { event.signal(); });
    }
    EXPECT_EQ(0, event.wait());
    for (std::thread& t : threads) {
        t.join();
    }
    for (zthread_t tid : tids) {
        ASSERT_EQ(0, zthread_join(tid, nullptr));
    }
    ASSERT_EQ(0, zthread_join(waiter_tid, nullptr));
    EXPECT_EQ(0, zthread_waiter.result);
}

TEST(CountdownEventTest, EventMayBeDestroyedRightAfterWaitReturns) {
    for (int i = 0; i < 200; ++i) {
        zthread::CountdownEvent* event = new zthread::CountdownEvent(1);
        std::thread signaller([event] { event->signal(); });
        event->wait();
        delete event;
        signaller.join();
    }
}

}  // namespace
