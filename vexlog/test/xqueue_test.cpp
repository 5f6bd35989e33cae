#include "vexlog/xqueue.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vexspace {
namespace {

TEST(XSigQuTest, FullStoppedAndOrdered) {
    XSigQu<int> queue;
    queue.create(3);
    EXPECT_EQ(0, queue.push_front(1));
    EXPECT_EQ(0, queue.push_front(2));
    EXPECT_EQ(0, queue.push_front(3));
    EXPECT_EQ(XQUEUE_FULL, queue.push_front(4));
    int items[4] = {};
    ASSERT_EQ(2, queue.pop_backs(items, 2, 0));
    EXPECT_EQ(1, items[0]);
    EXPECT_EQ(2, items[1]);
    EXPECT_EQ(0, queue.push_front(5));
    EXPECT_EQ(0, queue.push_front(6));
    ASSERT_EQ(3, queue.pop_backs(items, 4, 0));
    EXPECT_EQ(3, items[0]);
    EXPECT_EQ(5, items[1]);
    EXPECT_EQ(6, items[2]);
    queue.stop_working();
    EXPECT_EQ(XQUEUE_NOT_WORKING, queue.push_front(7));
    EXPECT_EQ(-1, queue.pop_backs(items, 1, 0));
}

struct Consumer {
    XSigQu<std::string> queue;
    std::atomic<int> consumed{0};
    static int Cycle(void* arg) {
        Consumer* self = static_cast<Consumer*>(arg);
        std::string items[4];
        int taken = self->queue.pop_backs(items, 4, 60 * 1000);
        if (taken < 0) return XTHREAD_STOP;
        self->consumed += taken;
        return 0;
    }
};

TEST(XSigQuTest, WaitingConsumerWakesOnItemsAndOnStop) {
    Consumer consumer;
    consumer.queue.create(16);
    XThread thread;
    ASSERT_EQ(0, thread.start(Consumer::Cycle, &consumer));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, consumer.queue.push_front("item"));
    while (consumer.consumed.load() < 10) std::this_thread::yield();
    // The consumer now waits up to a minute on an empty queue; stopping must wake it at once.
    consumer.queue.stop_working();
    EXPECT_EQ(0, thread.join());
}

int CountAndStop(void* arg) {
    ++*static_cast<std::atomic<int>*>(arg);
    return XTHREAD_STOP;
}

int CountForever(void* arg) {
    ++*static_cast<std::atomic<int>*>(arg);
    std::this_thread::yield();
    return XTHREAD_RUN;
}

TEST(XThreadTest, StopsWhenTheCallbackAsksAndWhenDestroyed) {
    std::atomic<int> calls{0};
    {
        XThread thread;
        ASSERT_EQ(0, thread.start(CountAndStop, &calls));
        EXPECT_EQ(0, thread.join());
    }
    EXPECT_EQ(1, calls.load());

    std::atomic<int> forever_calls{0};
    {
        XThread thread;
        ASSERT_EQ(0, thread.start(CountForever, &forever_calls));
        while (forever_calls.load() == 0) std::this_thread::yield();
    }  // the destructor stops and joins the endless worker
    int seen = forever_calls.load();
    std::this_thread::yield();
    EXPECT_EQ(seen, forever_calls.load());
}

TEST(XAtomicTest, CountsUnderItsLock) {
    xAtomic counter;
    std::thread a([&] { for (int i = 0; i < 1000; ++i) counter.add(); });
    std::thread b([&] { for (int i = 0; i < 1000; ++i) counter.add(); });
    a.join();
    b.join();
    EXPECT_EQ(2000, counter.cnt());
    EXPECT_EQ(1999, counter.sub());
    counter.reset(5);
    EXPECT_EQ(5, counter.cnt());
}

}  // namespace
}  // namespace vexspace
