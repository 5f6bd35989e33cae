#include "client/uploader_manager.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrafs {
namespace {

std::mutex g_restarted_mutex;
std::vector<Uploader*> g_restarted;

void record_restart(Uploader* uploader) {
    std::lock_guard<std::mutex> guard(g_restarted_mutex);
    g_restarted.push_back(uploader);
}

// Waits (bounded) until count restarts were seen; returns them.
std::vector<Uploader*> wait_restarts(size_t count) {
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> guard(g_restarted_mutex);
            if (g_restarted.size() >= count) {
                return g_restarted;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> guard(g_restarted_mutex);
    return g_restarted;
}

Uploader* fake_uploader(uintptr_t n) { return reinterpret_cast<Uploader*>(n); }

class UploaderManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        _gate = UploaderManager::instance();
        ASSERT_EQ(0, _gate->running_count());
        ASSERT_EQ(0u, _gate->waiting_count());
        _gate->set_restart_function(record_restart);
        std::lock_guard<std::mutex> guard(g_restarted_mutex);
        g_restarted.clear();
    }
    void TearDown() override {
        // Leave the process-wide gate empty: wake every queued node (an acquire paired with a
        // release keeps the count), then give back what the test holds.
        FLAGS_tovrafs_upload_part_concurrency = 1000000;
        while (_gate->waiting_count() > 0) {
            ASSERT_TRUE(_gate->acquire_upload_right(fake_uploader(1), false));
            _gate->release_upload_right();
        }
        while (_gate->running_count() > 0) {
            _gate->release_upload_right();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let restarts finish
        _gate->set_restart_function(nullptr);
        FLAGS_tovrafs_upload_part_concurrency = 100;
    }

    UploaderManager* _gate = nullptr;
};

TEST_F(UploaderManagerTest, LimitQueuesTheNextUploaderAndReleaseWithoutWaitersOnlyCounts) {
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(_gate->acquire_upload_right(fake_uploader(1), false));
    }
    EXPECT_FALSE(_gate->acquire_upload_right(fake_uploader(2), false));
    EXPECT_EQ(1u, _gate->waiting_count());
    _gate->release_upload_right();  // wakes uploader 2; the right goes back to the count
    EXPECT_EQ(99, _gate->running_count());
    EXPECT_EQ(0u, _gate->waiting_count());
    EXPECT_EQ(std::vector<Uploader*>{fake_uploader(2)}, wait_restarts(1));
    _gate->release_upload_right();
    EXPECT_EQ(98, _gate->running_count());
    EXPECT_EQ(1u, wait_restarts(1).size());
}

TEST_F(UploaderManagerTest, UrgentWaitersGoFirstEachListInArrivalOrder) {
    FLAGS_tovrafs_upload_part_concurrency = 1;
    ASSERT_TRUE(_gate->acquire_upload_right(fake_uploader(1), false));
    EXPECT_FALSE(_gate->acquire_upload_right(fake_uploader(10), false));
    EXPECT_FALSE(_gate->acquire_upload_right(fake_uploader(11), false));
    EXPECT_FALSE(_gate->acquire_upload_right(fake_uploader(20), true));
    EXPECT_FALSE(_gate->acquire_upload_right(fake_uploader(21), true));
    for (int i = 0; i < 4; ++i) {
        _gate->release_upload_right();
        wait_restarts(i + 1);
        // The woken uploader acquires like anyone else.
        ASSERT_TRUE(_gate->acquire_upload_right(fake_uploader(1), false));
    }
    EXPECT_EQ((std::vector<Uploader*>{fake_uploader(20), fake_uploader(21), fake_uploader(10),
                                      fake_uploader(11)}),
              wait_restarts(4));
}

TEST_F(UploaderManagerTest, LoweredLimitRefusesUntilTheCountDropsBelowIt) {
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(_gate->acquire_upload_right(fake_uploader(1), false));
    }
    FLAGS_tovrafs_upload_part_concurrency = 10;
    for (int i = 0; i < 41; ++i) {
        EXPECT_FALSE(_gate->acquire_upload_right(fake_uploader(100 + i), false));
        _gate->release_upload_right();  // wakes that one again (it would re-acquire and fail)
    }
    EXPECT_EQ(9, _gate->running_count());
    EXPECT_TRUE(_gate->acquire_upload_right(fake_uploader(1), false));
    EXPECT_EQ(10, _gate->running_count());
}

}  // namespace
}  // namespace tovrafs
