// What every pthread that the thread library starts (workers, the timer thread) does first and
// last: run the hook installed with zthread_set_worker_startfn, and hold its own handle of the
// vexlog library while that library is in use.

#pragma once

namespace zthread {

// The hook run first in every worker and in the timer thread; null by default.
extern void (*g_worker_startfn)();

// Calls g_worker_startfn when it is set.
void run_worker_startfn();

// Runs the start hook and opens the thread's vexlog handle on construction; closes the handle on
// destruction. One per library pthread, on its stack for the thread's whole life.
class WorkerStartScope {
public:
    WorkerStartScope();
    ~WorkerStartScope();

private:
    WorkerStartScope(const WorkerStartScope&) = delete;
    void operator=(const WorkerStartScope&) = delete;
};

}  // namespace zthread
