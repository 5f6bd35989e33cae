#include "zthread/task_control_metrics.h"

#include <mutex>
#include <ostream>

#include "zthread/task_control.h"

namespace zthread {

namespace {

double get_cumulated_worker_time(void* arg) {
    return static_cast<TaskControl*>(arg)->get_cumulated_worker_time();
}
long get_cumulated_switch_count(void* arg) {
    return static_cast<TaskControl*>(arg)->get_cumulated_switch_count();
}
long get_cumulated_signal_count(void* arg) {
    return static_cast<TaskControl*>(arg)->get_cumulated_signal_count();
}
void print_rq_sizes(std::ostream& os, void* arg) {
    static_cast<TaskControl*>(arg)->print_rq_sizes(os);
}

}  // namespace

TaskControlMetrics::TaskControlMetrics(TaskControl* control)
    : _control(control),
      _nworkers("zthread_worker_count"),
      _nzthreads("zthread_count"),
      _pending_time(nullptr),
      _cumulated_worker_time(get_cumulated_worker_time, control),
      _worker_usage_second(&_cumulated_worker_time, 1),
      _cumulated_switch_count(get_cumulated_switch_count, control),
      _switch_per_second(&_cumulated_switch_count),
      _cumulated_signal_count(get_cumulated_signal_count, control),
      _signal_per_second(&_cumulated_signal_count),
      _status(print_rq_sizes, control) {}

TaskControlMetrics::~TaskControlMetrics() {
    delete _pending_time.exchange(nullptr);
    _worker_usage_second.hide();
    _switch_per_second.hide();
    _signal_per_second.hide();
    _status.hide();
}

void TaskControlMetrics::expose() {
    _worker_usage_second.expose("zthread_worker_usage");
    _switch_per_second.expose("zthread_switch_second");
    _signal_per_second.expose("zthread_signal_second");
    _status.expose("zthread_group_status");
}

void TaskControlMetrics::record_pending_time(int64_t microseconds) {
    zvar::LatencyRecorder* recorder = _pending_time.load(std::memory_order_acquire);
    if (recorder == nullptr) {
        bool created = false;
        {
            std::lock_guard<base::Mutex> guard(_pending_time_mutex);
            recorder = _pending_time.load(std::memory_order_relaxed);
            if (recorder == nullptr) {
                recorder = new zvar::LatencyRecorder;
                _pending_time.store(recorder, std::memory_order_release);
                created = true;
            }
        }
        if (created) {
            recorder->expose("zthread_creation");
        }
    }
    *recorder << microseconds;
}

}  // namespace zthread
