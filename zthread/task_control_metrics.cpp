#include "zthread/task_control_metrics.h"

namespace zthread {

TaskControlMetrics::TaskControlMetrics(TaskControl* control) : _control(control) {}

TaskControlMetrics::~TaskControlMetrics() {}

void TaskControlMetrics::expose() {}

void TaskControlMetrics::record_pending_time(int64_t microseconds) {}

}  // namespace zthread
