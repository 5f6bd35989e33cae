// The metrics of the scheduler: "zthread_worker_count", "zthread_count", "zthread_worker_usage",
// "zthread_switch_second", "zthread_signal_second", "zthread_group_status" and, on demand,
// "zthread_creation".

#pragma once

#include <stdint.h>

namespace zthread {

class TaskControl;

class TaskControlMetrics {
public:
    // Exposes the worker and zthread counts at once.
    explicit TaskControlMetrics(TaskControl* control);
    ~TaskControlMetrics();

    // Exposes the rest once the workers run.
    void expose();

    // Records a zthread's time from creation to first run into "zthread_creation", created on
    // first use.
    void record_pending_time(int64_t microseconds);

private:
    TaskControlMetrics(const TaskControlMetrics&) = delete;
    void operator=(const TaskControlMetrics&) = delete;

    TaskControl* _control;
};

}  // namespace zthread
