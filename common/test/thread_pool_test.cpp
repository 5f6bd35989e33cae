#include "common/objectstore/thread_pool.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory/scoped_refptr.h"
#include "common/test/objectstore_test_support.h"
#include "common/test/test_wait.h"

namespace tovrafs {
namespace {

// Holds jobs until released, and records the order in which jobs ran.
class JobLog {
public:
    // A job that waits for release() before it returns.
    ThreadPool::TaskCallFunc blocker() {
        return [this] {
            ++_blocked;
            std::unique_lock<std::mutex> lock(_mutex);
            _cond.wait_for(lock, std::chrono::seconds(20), [this] { return _is_released; });
        };
    }
    // A job that appends name to the order.
    ThreadPool::TaskCallFunc recorder(const std::string& name) {
        return [this, name] {
            std::lock_guard<std::mutex> guard(_mutex);
            _order.push_back(name);
        };
    }
    void release() {
        std::lock_guard<std::mutex> guard(_mutex);
        _is_released = true;
        _cond.notify_all();
    }
    int blocked() const { return _blocked.load(); }
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _order;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cond;
    bool _is_released = false;
    std::atomic<int> _blocked{0};
    std::vector<std::string> _order;
};

const ThreadPool::TaskCancelFunc kNoCancel = [] {};

class ThreadPoolTest : public ::testing::Test {
protected:
    void TearDown() override { _log.release(); }

    scoped_refptr<ThreadPool> started_pool(const std::string& name, int high, int low) {
        scoped_refptr<ThreadPool> pool(new ThreadPool(name, high, low));
        EXPECT_EQ(0, pool->start());
        return pool;
    }
    void submit(ThreadPool* pool, const ThreadPool::TaskCallFunc& task,
                ThreadPool::Priority priority) {
        ASSERT_EQ(0, pool->submit(task, priority, kNoCancel));
    }

    JobLog _log;
};

TEST_F(ThreadPoolTest, SubmitBeforeStartIsRefusedAndCounted) {
    scoped_refptr<ThreadPool> pool(new ThreadPool("unstarted_pool", 1, 1));
    bool has_run = false;
    EXPECT_EQ(-EINVAL, pool->submit([&] { has_run = true; }, ThreadPool::LOW_PRIORITY, kNoCancel));
    EXPECT_EQ(1, pool->pending_count());
    EXPECT_FALSE(has_run);
    EXPECT_EQ(-1, metric_value("unstarted_pool_pending_count"));  // exposed by start() only
}

TEST_F(ThreadPoolTest, StartExposesMetricsOnceAndAgainOnlyWarns) {
    scoped_refptr<ThreadPool> pool = started_pool("exposed_pool", 2, 1);
    EXPECT_EQ(0, metric_value("exposed_pool_pending_count"));
    EXPECT_EQ(0, metric_value("exposed_pool_running_count"));
    EXPECT_EQ(0, pool->start());
    std::atomic<int> runs{0};
    for (int i = 0; i < 10; ++i) {
        submit(
            pool.get(), [&] { ++runs; }, ThreadPool::HIGH_PRIORITY);
    }
    EXPECT_TRUE(wait_until([&] { return runs.load() == 10 && pool->pending_count() == 0; }));
}

TEST_F(ThreadPoolTest, OutOfRangePriorityIsRefused) {
    scoped_refptr<ThreadPool> pool = started_pool("priority_range_pool", 1, 1);
    EXPECT_EQ(-EINVAL, pool->submit([] {}, ThreadPool::MAX_PRIORITY, kNoCancel));
    EXPECT_EQ(-EINVAL, pool->submit([] {}, static_cast<ThreadPool::Priority>(-1), kNoCancel));
}

TEST_F(ThreadPoolTest, TierWithoutWorkersRefusesItsJobs) {
    scoped_refptr<ThreadPool> pool = started_pool("one_tier_pool", 1, 0);
    EXPECT_EQ(-EINVAL, pool->submit([] {}, ThreadPool::LOW_PRIORITY, kNoCancel));
    std::atomic<bool> has_run{false};
    submit(
        pool.get(), [&] { has_run = true; }, ThreadPool::MEDIUM_PRIORITY);
    EXPECT_TRUE(wait_until([&] { return has_run.load(); }));
}

TEST_F(ThreadPoolTest, UrgentJobOvertakesQueuedHighAndMediumJobs) {
    scoped_refptr<ThreadPool> pool = started_pool("strict_pool", 1, 1);
    submit(pool.get(), _log.blocker(), ThreadPool::MEDIUM_PRIORITY);
    ASSERT_TRUE(wait_until([&] { return _log.blocked() == 1; }));
    for (int i = 0; i < 3; ++i) {
        submit(pool.get(), _log.recorder("medium" + std::to_string(i)),
               ThreadPool::MEDIUM_PRIORITY);
    }
    submit(pool.get(), _log.recorder("high"), ThreadPool::HIGH_PRIORITY);
    submit(pool.get(), _log.recorder("urgent"), ThreadPool::URGENT_PRIORITY);
    _log.release();
    ASSERT_TRUE(wait_until([&] { return _log.order().size() == 5; }));
    EXPECT_EQ((std::vector<std::string>{"urgent", "high", "medium0", "medium1", "medium2"}),
              _log.order());
}

TEST_F(ThreadPoolTest, TiersNeverServeEachOther) {
    scoped_refptr<ThreadPool> pool = started_pool("tier_pool", 1, 1);
    // The low worker is busy: a low job waits although the high worker is idle.
    submit(pool.get(), _log.blocker(), ThreadPool::LOW_PRIORITY);
    ASSERT_TRUE(wait_until([&] { return _log.blocked() == 1; }));
    submit(pool.get(), _log.recorder("low"), ThreadPool::LOW_PRIORITY);
    submit(pool.get(), _log.recorder("high"), ThreadPool::HIGH_PRIORITY);
    ASSERT_TRUE(wait_until([&] { return _log.order().size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"high"}, _log.order());
    usleep(100 * 1000);
    EXPECT_EQ(1u, _log.order().size()) << "a high worker took a low job";
    _log.release();
    ASSERT_TRUE(wait_until([&] { return _log.order().size() == 2; }));
    EXPECT_EQ("low", _log.order()[1]);
}

TEST_F(ThreadPoolTest, HighQueueOvertakesLowQueueUnderLoad) {
    scoped_refptr<ThreadPool> pool = started_pool("load_pool", 2, 2);
    std::atomic<int> low_done{0};
    std::atomic<int> low_done_when_high_ran{-1};
    const int low_jobs = 200;
    for (int i = 0; i < low_jobs; ++i) {
        submit(
            pool.get(),
            [&] {
                usleep(5000);
                ++low_done;
            },
            ThreadPool::LOW_PRIORITY);
    }
    submit(
        pool.get(), [&] { low_done_when_high_ran = low_done.load(); }, ThreadPool::HIGH_PRIORITY);
    ASSERT_TRUE(wait_until([&] { return low_done_when_high_ran.load() >= 0; }));
    EXPECT_LT(low_done_when_high_ran.load(), low_jobs / 2);
    ASSERT_TRUE(wait_until([&] { return low_done.load() == low_jobs; }, 30000));
}

TEST_F(ThreadPoolTest, JobsOfOneQueueStartInSubmissionOrder) {
    scoped_refptr<ThreadPool> pool = started_pool("order_pool", 1, 1);
    for (int i = 0; i < 20; ++i) {
        submit(pool.get(), _log.recorder(std::to_string(i)), ThreadPool::LOW_PRIORITY);
    }
    ASSERT_TRUE(wait_until([&] { return _log.order().size() == 20; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(std::to_string(i), _log.order()[i]);
    }
}

TEST_F(ThreadPoolTest, AtMostTheTierCountRunsAtOnce) {
    scoped_refptr<ThreadPool> pool = started_pool("bounded_pool", 3, 1);
    for (int i = 0; i < 6; ++i) {
        submit(pool.get(), _log.blocker(), ThreadPool::MEDIUM_PRIORITY);
    }
    ASSERT_TRUE(wait_until([&] { return _log.blocked() == 3; }));
    usleep(100 * 1000);
    EXPECT_EQ(3, _log.blocked());
    EXPECT_EQ(3, pool->running_count());
    EXPECT_EQ(6, pool->pending_count());
    _log.release();
    EXPECT_TRUE(wait_until([&] { return pool->pending_count() == 0; }));
}

}  // namespace
}  // namespace tovrafs
