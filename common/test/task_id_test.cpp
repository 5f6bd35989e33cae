// Task ids: a new task is alive, a cancelled one is gone for every holder, cancelling twice or
// cancelling no task does nothing, and a task whose id someone holds is still alive.

#include "common/task_id.h"

#include <gtest/gtest.h>

namespace tovrafs {
namespace {

TEST(TaskIdTest, CancelledTasksAreSeenGone) {
    const TaskId task = new_task();
    ASSERT_NE(0u, task.value);
    EXPECT_FALSE(is_task_canceled(task));
    cancel_task(task);
    EXPECT_TRUE(is_task_canceled(task));
    cancel_task(task);
    EXPECT_TRUE(is_task_canceled(task));
}

TEST(TaskIdTest, NoTaskIsNeverCancelled) {
    const TaskId none = INVALID_ZTHREAD_ID;
    cancel_task(none);
    EXPECT_FALSE(is_task_canceled(none));
}

TEST(TaskIdTest, AHeldTaskIsStillAlive) {
    const TaskId task = new_task();
    ASSERT_EQ(0, zthread_id_lock(task, nullptr));
    EXPECT_FALSE(is_task_canceled(task));
    ASSERT_EQ(0, zthread_id_unlock(task));
    cancel_task(task);
    EXPECT_TRUE(is_task_canceled(task));
}

}  // namespace
}  // namespace tovrafs
