// The metrics of the scheduler: "zthread_worker_count", "zthread_count", "zthread_worker_usage",
// "zthread_switch_second", "zthread_signal_second", "zthread_group_status" and, on demand,
// "zthread_creation". Owned by the TaskControl; every member may be called from any thread.

#pragma once

#include <stdint.h>

#include <atomic>

#include "base/synchronization/lock.h"
#include "zvar/latency_recorder.h"
#include "zvar/passive_status.h"
#include "zvar/reducer.h"
#include "zvar/window.h"

namespace zthread {

class TaskControl;

class TaskControlMetrics {
public:
    // Exposes the worker and zthread counts at once.
    explicit TaskControlMetrics(TaskControl* control);
    ~TaskControlMetrics();

    // Exposes the rest once the workers run.
    void expose();

    void add_worker_count(long delta) { _nworkers << delta; }
    void add_zthread_count(long delta) { _nzthreads << delta; }
    long worker_count() const { return _nworkers.get_value(); }
    long zthread_count() const { return _nzthreads.get_value(); }

    // Records a zthread's time from creation to first run into "zthread_creation", created on
    // first use.
    void record_pending_time(int64_t microseconds);

private:
    TaskControlMetrics(const TaskControlMetrics&) = delete;
    void operator=(const TaskControlMetrics&) = delete;

    TaskControl* _control;
    zvar::Adder<long> _nworkers;
    zvar::Adder<long> _nzthreads;
    base::Mutex _pending_time_mutex;
    std::atomic<zvar::LatencyRecorder*> _pending_time;
    zvar::PassiveStatus<double> _cumulated_worker_time;
    zvar::PerSecond<zvar::PassiveStatus<double>> _worker_usage_second;
    zvar::PassiveStatus<long> _cumulated_switch_count;
    zvar::PerSecond<zvar::PassiveStatus<long>> _switch_per_second;
    zvar::PassiveStatus<long> _cumulated_signal_count;
    zvar::PerSecond<zvar::PassiveStatus<long>> _signal_per_second;
    zvar::PassiveStatus<std::string> _status;
};

}  // namespace zthread
