#include "zthread/worker_start.h"

// The vexlog library sits beside this one: reached through weak references, so that a process
// that does not link it runs without it.
int vex_logstatus() __attribute__((weak));
int vex_openlog_r() __attribute__((weak));
int vex_closelog_r() __attribute__((weak));

namespace zthread {

void (*g_worker_startfn)() = nullptr;

void run_worker_startfn() {
    void (*fn)() = __atomic_load_n(&g_worker_startfn, __ATOMIC_ACQUIRE);
    if (fn != nullptr) {
        fn();
    }
}

namespace {
bool vexlog_in_use() { return vex_logstatus != nullptr && vex_logstatus() != 0; }
}  // namespace

WorkerStartScope::WorkerStartScope() {
    run_worker_startfn();
    if (vexlog_in_use() && vex_openlog_r != nullptr) {
        vex_openlog_r();
    }
}

WorkerStartScope::~WorkerStartScope() {
    if (vexlog_in_use() && vex_closelog_r != nullptr) {
        vex_closelog_r();
    }
}

}  // namespace zthread
