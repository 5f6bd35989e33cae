#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"

#include "zthread/remote_task_queue.h"
#include "zthread/ring_buffer.h"
#include "zthread/work_stealing_queue.h"

namespace {

TEST(WorkStealingQueueTest, CapacityIsEnforced) {
    zthread::WorkStealingQueue<uint64_t> q;
    ASSERT_EQ(0, q.init(4));
    for (uint64_t i = 1; i <= 4; ++i) {
        EXPECT_TRUE(q.push(i));
    }
    EXPECT_FALSE(q.push(5));
    uint64_t x = 0;
    ASSERT_TRUE(q.steal(&x));
    EXPECT_EQ(1u, x);  // thieves take the oldest
    EXPECT_TRUE(q.push(5));
    ASSERT_TRUE(q.pop(&x));
    EXPECT_EQ(5u, x);  // the owner takes the newest
    EXPECT_EQ(3u, q.volatile_size());
}

TEST(WorkStealingQueueTest, InitRefusesBadCapacities) {
    base::LogCapture log;
    zthread::WorkStealingQueue<uint64_t> q;
    EXPECT_EQ(-1, q.init(0));
    EXPECT_TRUE(log.contains("Invalid capacity=0"));
    EXPECT_EQ(-1, q.init(6));
    EXPECT_TRUE(log.contains("Invalid capacity=6 which must be power of 2"));
    ASSERT_EQ(0, q.init(8));
    EXPECT_EQ(-1, q.init(8));
    EXPECT_TRUE(log.contains("Already initialized"));
    EXPECT_EQ(8u, q.capacity());
}

TEST(WorkStealingQueueTest, EmptyQueueGivesNothing) {
    zthread::WorkStealingQueue<uint64_t> q;
    ASSERT_EQ(0, q.init(2));
    uint64_t x = 7;
    EXPECT_FALSE(q.pop(&x));
    EXPECT_FALSE(q.steal(&x));
    EXPECT_EQ(7u, x);
    EXPECT_EQ(0u, q.volatile_size());
}

// The owner pushes and pops while four thieves steal: every item comes out exactly once.
TEST(WorkStealingQueueTest, OwnerAndThievesTakeEveryItemOnce) {
    const uint64_t kItems = 200000;
    zthread::WorkStealingQueue<uint64_t> q;
    ASSERT_EQ(0, q.init(64));
    std::vector<std::atomic<int>> seen(kItems + 1);
    std::atomic<bool> owner_done(false);
    std::atomic<uint64_t> taken(0);
    auto take = [&](uint64_t x) {
        seen[x].fetch_add(1, std::memory_order_relaxed);
        taken.fetch_add(1, std::memory_order_relaxed);
    };
    std::vector<std::thread> thieves;
    for (int i = 0; i < 4; ++i) {
        thieves.emplace_back([&] {
            uint64_t x;
            while (!owner_done.load(std::memory_order_acquire) || q.volatile_size() != 0) {
                if (q.steal(&x)) {
                    take(x);
                }
            }
        });
    }
    uint64_t x;
    for (uint64_t i = 1; i <= kItems; ++i) {
        while (!q.push(i)) {
            if (q.pop(&x)) {
                take(x);
            }
        }
        if (i % 3 == 0 && q.pop(&x)) {
            take(x);
        }
    }
    while (q.pop(&x)) {
        take(x);
    }
    owner_done.store(true, std::memory_order_release);
    for (std::thread& th : thieves) {
        th.join();
    }
    EXPECT_EQ(kItems, taken.load());
    for (uint64_t i = 1; i <= kItems; ++i) {
        ASSERT_EQ(1, seen[i].load()) << i;
    }
}

TEST(RemoteTaskQueueTest, KeepsOrderAcrossTheWrap) {
    zthread::RemoteTaskQueue q;
    ASSERT_EQ(0, q.init(3));
    zthread_t x = 0;
    EXPECT_FALSE(q.pop(&x));
    uint64_t next_in = 1;
    uint64_t next_out = 1;
    for (int round = 0; round < 5; ++round) {
        while (q.push(next_in)) {
            ++next_in;
        }
        EXPECT_EQ(3u, q.volatile_size());
        ASSERT_TRUE(q.pop(&x));
        EXPECT_EQ(next_out++, x);
        ASSERT_TRUE(q.pop(&x));
        EXPECT_EQ(next_out++, x);
    }
    while (q.pop(&x)) {
        EXPECT_EQ(next_out++, x);
    }
    EXPECT_EQ(next_in, next_out);
}

TEST(RingBufferTest, SlotCountFollowsTheCapacity) {
    const struct {
        uint64_t capacity;
        uint64_t slots;
    } cases[] = {{1, 2}, {2, 2}, {3, 4}, {5, 4}, {6, 8}, {11, 8}, {12, 16}, {4096, 4096},
                 {32768, 32768}};
    for (const auto& c : cases) {
        zthread::RingBuffer<uint64_t> ring;
        ASSERT_EQ(0, ring.init(c.capacity));
        EXPECT_EQ(c.slots, ring.capacity()) << c.capacity;
    }
}

TEST(RingBufferTest, TryOperationsOnEmptyAndFullRings) {
    zthread::RingBuffer<uint64_t> ring;
    ASSERT_EQ(0, ring.init(4));
    uint64_t x = 0;
    EXPECT_FALSE(ring.try_pop(&x));
    EXPECT_EQ(0u, ring.size());
    for (uint64_t i = 1; i <= 4; ++i) {
        EXPECT_TRUE(ring.try_push(i));
    }
    EXPECT_FALSE(ring.try_push(5));
    EXPECT_EQ(4u, ring.size());
    for (uint64_t i = 1; i <= 4; ++i) {
        ASSERT_TRUE(ring.try_pop(&x));
        EXPECT_EQ(i, x);
    }
    EXPECT_FALSE(ring.try_pop(&x));
    EXPECT_TRUE(ring.try_push_single_producer_no_waiter(9));
    ASSERT_TRUE(ring.try_pop(&x));
    EXPECT_EQ(9u, x);
}

TEST(RingBufferTest, SleepingConsumerIsWokenByItsProducer) {
    zthread::RingBuffer<uint64_t> ring;
    ASSERT_EQ(0, ring.init(2));
    std::atomic<uint64_t> got(0);
    std::thread consumer([&] {
        uint64_t x;
        ring.pop(&x);
        got.store(x);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0u, got.load());
    ring.push(77);
    consumer.join();
    EXPECT_EQ(77u, got.load());
}

TEST(RingBufferTest, ConsumerOfALaterLapWaitsForTheEarlierItemToGo) {
    zthread::RingBuffer<uint64_t> ring;
    ASSERT_EQ(0, ring.init(2));
    ring.push(1);
    ring.push(2);
    // A producer of the next lap polls until slot 0 is free.
    std::thread producer([&] { ring.push(3); });
    uint64_t x;
    ring.pop(&x);
    EXPECT_EQ(1u, x);
    ring.pop(&x);
    EXPECT_EQ(2u, x);
    ring.pop(&x);
    EXPECT_EQ(3u, x);
    producer.join();
}

TEST(RingBufferTest, ManyProducersAndConsumersPassEveryItemOnce) {
    const uint64_t kPerProducer = 5000;
    const int kThreads = 4;
    zthread::RingBuffer<uint64_t> ring;
    ASSERT_EQ(0, ring.init(64));
    std::vector<std::atomic<int>> seen(kPerProducer * kThreads + 1);
    std::vector<std::thread> threads;
    for (int p = 0; p < kThreads; ++p) {
        threads.emplace_back([&, p] {
            for (uint64_t i = 1; i <= kPerProducer; ++i) {
                ring.push(p * kPerProducer + i);
            }
        });
        threads.emplace_back([&] {
            for (uint64_t i = 0; i < kPerProducer; ++i) {
                uint64_t x;
                ring.pop(&x);
                seen[x].fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (uint64_t i = 1; i <= kPerProducer * kThreads; ++i) {
        ASSERT_EQ(1, seen[i].load()) << i;
    }
}

}  // namespace
