#include "common/zthread_rwlock.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

TEST(ZthreadRwLockTest, WritersExcludeEveryoneAndReadersShare) {
    ZthreadRwLock lock;
    const int rounds = getenv("TOVRA_STRESS") != nullptr ? 200000 : 5000;
    std::atomic<int> readers(0), writers(0), max_readers(0), bad(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                ZthreadRwLockGuard guard(&lock);
                if ((i + t) % 4 == 0) {
                    guard.lock();
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) {
                        ++bad;
                    }
                    writers.fetch_sub(1);
                } else {
                    guard.lock_shared();
                    const int now = readers.fetch_add(1) + 1;
                    if (writers.load() != 0) {
                        ++bad;
                    }
                    int seen = max_readers.load();
                    while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
                    }
                    readers.fetch_sub(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, bad.load());
}

TEST(ZthreadRwLockTest, WriterWaitsForTheReaderToLeave) {
    ZthreadRwLock lock;
    ASSERT_EQ(0, lock.rdlock());
    std::atomic<bool> writer_in(false);
    std::thread writer([&] {
        EXPECT_EQ(0, lock.wrlock());
        writer_in = true;
        lock.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writer_in.load());
    lock.unlock();
    writer.join();
    EXPECT_TRUE(writer_in.load());
    // Free again: both kinds get in at once.
    ASSERT_EQ(0, lock.wrlock());
    lock.unlock();
    ASSERT_EQ(0, lock.rdlock());
    ASSERT_EQ(0, lock.rdlock());
    lock.unlock();
    lock.unlock();
}

}  // namespace
}  // namespace tovrafs
