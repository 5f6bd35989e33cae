#include "zthread/zthread.h"

#include <errno.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "zthread/task_control.h"
#include "zthread/task_group.h"
#include "zthread/task_meta.h"

namespace {

// Stress sizes are small by default; ZTHREAD_STRESS=1 asks for the large ones.
bool large_stress() {
    const char* v = getenv("ZTHREAD_STRESS");
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

void* add_one(void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

TEST(ZthreadTest, StartedZthreadRunsAndIsJoined) {
    std::atomic<int> counter(0);
    zthread_t tid = 0;
    ASSERT_EQ(0, zthread_start_background(&tid, nullptr, add_one, &counter));
    EXPECT_NE(0u, tid);
    ASSERT_EQ(0, zthread_join(tid, nullptr));
    EXPECT_EQ(1, counter.load());
    EXPECT_FALSE(zthread::TaskGroup::exists(tid));
}

}  // namespace
