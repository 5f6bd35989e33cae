#include "zthread/zutex.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "zthread/zthread.h"

namespace {

// A zutex word owned by one test.
class ZutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        _word = static_cast<std::atomic<int>*>(zthread::zutex_create());
        ASSERT_NE(nullptr, _word);
        _word->store(0);
    }
    void TearDown() override { zthread::zutex_destroy(_word); }

    // Waiters announce themselves just before they wait; this gives them the moment they need
    // to queue.
    static void settle() { usleep(50000); }

    std::atomic<int>* _word = nullptr;
};

TEST_F(ZutexTest, DifferentValueFailsAtOnce) {
    _word->store(1);
    errno = 0;
    EXPECT_EQ(-1, zthread::zutex_wait(_word, 0, nullptr));
    EXPECT_EQ(EWOULDBLOCK, errno);
}

TEST_F(ZutexTest, DeadlineCloserThanTwoMicrosecondsHasPassed) {
    const timespec past = base::microseconds_from_now(-1000);
    EXPECT_EQ(-1, zthread::zutex_wait(_word, 0, &past));
    EXPECT_EQ(ETIMEDOUT, errno);
    const timespec now = base::microseconds_from_now(1);
    EXPECT_EQ(-1, zthread::zutex_wait(_word, 0, &now));
    EXPECT_EQ(ETIMEDOUT, errno);
}

TEST_F(ZutexTest, PthreadWaiterTimesOut) {
    const int64_t start_ms = base::monotonic_time_ms();
    const timespec deadline = base::milliseconds_from_now(30);
    EXPECT_EQ(-1, zthread::zutex_wait(_word, 0, &deadline));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_GE(base::monotonic_time_ms() - start_ms, 25);
}

TEST_F(ZutexTest, WakesOnEmptyQueueWakeNobody) {
    EXPECT_EQ(0, zthread::zutex_wake(_word));
    EXPECT_EQ(0, zthread::zutex_wake_background(_word));
    EXPECT_EQ(0, zthread::zutex_wake_n(_word, 3));
    EXPECT_EQ(0, zthread::zutex_wake_all(_word));
    EXPECT_EQ(0, zthread::zutex_wake_except(_word, 0));
    void* other = zthread::zutex_create();
    EXPECT_EQ(0, zthread::zutex_requeue(_word, other));
    zthread::zutex_destroy(other);
}

// Waiters of any kind: a pthread or a zthread, each waiting once with a bounded deadline.
struct Waiters {
    std::atomic<int>* word;
    std::atomic<int> started{0};
    std::atomic<int> woken{0};
    std::atomic<int> failed{0};
};

void* wait_once(void* arg) {
    Waiters* w = static_cast<Waiters*>(arg);
    w->started.fetch_add(1);
    const timespec deadline = base::seconds_from_now(10);
    if (zthread::zutex_wait(w->word, 0, &deadline) == 0) {
        w->woken.fetch_add(1);
    } else {
        w->failed.fetch_add(1);
    }
    return nullptr;
}

TEST_F(ZutexTest, WakeNWakesAtMostN) {
    Waiters w;
    w.word = _word;
    std::vector<std::thread> pthreads;
    std::vector<zthread_t> zthreads(3);
    for (int i = 0; i < 3; ++i) {
        pthreads.emplace_back(wait_once, &w);
        ASSERT_EQ(0, zthread_start_background(&zthreads[i], nullptr, wait_once, &w));
    }
    while (w.started.load() < 6) {
        usleep(1000);
    }
    settle();
    EXPECT_EQ(4, zthread::zutex_wake_n(_word, 4));
    EXPECT_EQ(2, zthread::zutex_wake_n(_word, 10));
    for (std::thread& th : pthreads) {
        th.join();
    }
    for (zthread_t tid : zthreads) {
        ASSERT_EQ(0, zthread_join(tid, nullptr));
    }
    EXPECT_EQ(6, w.woken.load());
    EXPECT_EQ(0, w.failed.load());
}

TEST_F(ZutexTest, WakeExceptLeavesTheExcludedZthreadQueued) {
    Waiters w;
    w.word = _word;
    zthread_t excluded;
    ASSERT_EQ(0, zthread_start_background(&excluded, nullptr, wait_once, &w));
    while (w.started.load() < 1) {
        usleep(1000);
    }
    settle();
    EXPECT_EQ(0, zthread::zutex_wake_except(_word, excluded));
    zthread_t other;
    ASSERT_EQ(0, zthread_start_background(&other, nullptr, wait_once, &w));
    while (w.started.load() < 2) {
        usleep(1000);
    }
    settle();
    EXPECT_EQ(1, zthread::zutex_wake_except(_word, excluded));
    ASSERT_EQ(0, zthread_join(other, nullptr));
    EXPECT_EQ(1, w.woken.load());
    EXPECT_EQ(1, zthread::zutex_wake(_word));
    ASSERT_EQ(0, zthread_join(excluded, nullptr));
    EXPECT_EQ(2, w.woken.load());
}

TEST_F(ZutexTest, RequeueWakesTheOldestAndMovesTheRest) {
    std::atomic<int>* other = static_cast<std::atomic<int>*>(zthread::zutex_create());
    other->store(0);
    Waiters w;
    w.word = _word;
    std::vector<std::thread> pthreads;
    for (int i = 0; i < 3; ++i) {
        pthreads.emplace_back(wait_once, &w);
        while (w.started.load() < i + 1) {
            usleep(1000);
        }
        settle();
    }
    EXPECT_EQ(1, zthread::zutex_requeue(_word, other));
    while (w.woken.load() < 1) {
        usleep(1000);
    }
    EXPECT_EQ(0, zthread::zutex_wake_all(_word));
    EXPECT_EQ(2, zthread::zutex_wake_all(other));
    for (std::thread& th : pthreads) {
        th.join();
    }
    EXPECT_EQ(3, w.woken.load());
    zthread::zutex_destroy(other);
}

struct TimedWait {
    std::atomic<int>* word;
    int result = 0;
    int error = 0;
    int64_t elapsed_ms = 0;
};

void* timed_wait_30ms(void* arg) {
    TimedWait* t = static_cast<TimedWait*>(arg);
    const int64_t start = base::monotonic_time_ms();
    const timespec deadline = base::milliseconds_from_now(30);
    t->result = zthread::zutex_wait(t->word, 0, &deadline);
    t->error = errno;
    t->elapsed_ms = base::monotonic_time_ms() - start;
    return nullptr;
}

TEST_F(ZutexTest, ZthreadWaiterTimesOut) {
    TimedWait t;
    t.word = _word;
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, timed_wait_30ms, &t));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(-1, t.result);
    EXPECT_EQ(ETIMEDOUT, t.error);
    EXPECT_GE(t.elapsed_ms, 25);
}

void* wait_long(void* arg) {
    TimedWait* t = static_cast<TimedWait*>(arg);
    const timespec deadline = base::seconds_from_now(10);
    t->result = zthread::zutex_wait(t->word, 0, &deadline);
    t->error = errno;
    // A second wait is not interrupted again.
    const timespec shortly = base::milliseconds_from_now(10);
    if (zthread::zutex_wait(t->word, 0, &shortly) != -1 || errno != ETIMEDOUT) {
        t->error = -1;
    }
    return nullptr;
}

TEST_F(ZutexTest, InterruptedZthreadWaiterGetsEINTROnce) {
    TimedWait t;
    t.word = _word;
    zthread_t tid;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, wait_long, &t));
    settle();
    ASSERT_EQ(0, zthread_interrupt(tid));
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(-1, t.result);
    EXPECT_EQ(EINTR, t.error);
}

void* wake_from_zthread(void* arg) {
    zthread::zutex_wake_all(arg);
    return nullptr;
}

TEST_F(ZutexTest, ZthreadWakesPthreadAndZthreadWaiters) {
    Waiters w;
    w.word = _word;
    std::thread pthread_waiter(wait_once, &w);
    zthread_t waiter;
    ASSERT_EQ(0, zthread_start_background(&waiter, nullptr, wait_once, &w));
    while (w.started.load() < 2) {
        usleep(1000);
    }
    settle();
    zthread_t waker;
    ASSERT_EQ(0, zthread_start_background(&waker, nullptr, wake_from_zthread, _word));
    ASSERT_EQ(0, zthread_join(waker, nullptr));
    ASSERT_EQ(0, zthread_join(waiter, nullptr));
    pthread_waiter.join();
    EXPECT_EQ(2, w.woken.load());
}

// Many zthreads and pthreads hand a token around through one word: every wake reaches its waiter.
TEST_F(ZutexTest, NoWakeIsLost) {
    const int kRounds = 2000;
    struct Shared {
        std::atomic<int>* word;
        std::atomic<int> done{0};
    } shared;
    shared.word = _word;
    auto body = [](void* arg) -> void* {
        Shared* s = static_cast<Shared*>(arg);
        for (int i = 0; i < kRounds; ++i) {
            // Take the token (0 -> 1), pass it back and wake one waiter.
            while (true) {
                int expected = 0;
                if (s->word->compare_exchange_strong(expected, 1)) {
                    break;
                }
                const timespec deadline = base::seconds_from_now(10);
                zthread::zutex_wait(s->word, 1, &deadline);
            }
            s->word->store(0);
            zthread::zutex_wake(s->word);
        }
        s->done.fetch_add(1);
        return nullptr;
    };
    std::vector<zthread_t> zthreads(4);
    for (zthread_t& tid : zthreads) {
        ASSERT_EQ(0, zthread_start_background(&tid, nullptr, body, &shared));
    }
    std::thread pthread_a(body, &shared);
    std::thread pthread_b(body, &shared);
    for (zthread_t tid : zthreads) {
        ASSERT_EQ(0, zthread_join(tid, nullptr));
    }
    pthread_a.join();
    pthread_b.join();
    EXPECT_EQ(6, shared.done.load());
}

}  // namespace
