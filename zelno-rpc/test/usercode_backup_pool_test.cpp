#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelno-rpc/details/usercode_backup_pool.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace {

TEST(UserCodeBackupPoolTest, FourteenWorkersAndFiveBackupThreadsRunNineInPlace) {
    if (zthread_getconcurrency() > 14) {
        GTEST_SKIP() << "the scheduler already runs more than 14 workers";
    }
    ASSERT_EQ(0, zthread_setconcurrency(14));
    ASSERT_EQ(14, zthread_getconcurrency());
    FLAGS_usercode_backup_threads = 5;
    int admitted = 0;
    for (int i = 0; i < 10; ++i) {
        if (BeginRunningUserCode()) {
            ++admitted;
        }
    }
    EXPECT_EQ(9, admitted);
    for (int i = 0; i < 10; ++i) {
        EndRunningUserCodeInPlace();
    }
    EXPECT_EQ(0, UserCodeInPlaceCount());
}

TEST(UserCodeBackupPoolTest, QueuedCodeRunsInOrderAndOverloadHasHysteresis) {
    // One backup thread (the pool is made at the first queued code): a strict order to check.
    FLAGS_usercode_backup_threads = 1;
    FLAGS_max_pending_in_each_backup_thread = 10;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> release(false);
    struct Item {
        std::mutex* mutex;
        std::vector<int>* order;
        std::atomic<bool>* release;
        int value;
    };
    auto run = [](void* arg) {
        Item* item = static_cast<Item*>(arg);
        for (int i = 0; i < 1000 && !item->release->load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> guard(*item->mutex);
        item->order->push_back(item->value);
    };
    std::vector<Item> items(60);
    for (int i = 0; i < 60; ++i) {
        items[i] = {&mutex, &order, &release, i};
        BeginRunningUserCode();
        EndRunningUserCodeInPool(run, &items[i]);
    }
    // At least 59 entries wait behind the running one: far above 1 x 10.
    EXPECT_TRUE(TooManyUserCode());
    release.store(true);
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (order.size() == 60) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(60u, order.size());
    EXPECT_FALSE(TooManyUserCode());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(static_cast<int>(i), order[i]);
    }
}

}  // namespace
}  // namespace rpc
}  // namespace zelno
