// raft::RepeatedTimerTask: runs the virtual run() again and again with a period in milliseconds,
// on one-shot timers of the shared timer thread. Each run happens in a new zthread, never under
// the task's lock, and the next period counts from the end of a run; the period can be changed
// while the task runs. At most one run is in flight.
//
// Life: init() → start() → ... → stop() / start() ... → destroy() → on_destroy() exactly once,
// after the last run in flight → the destructor. run() may call stop, reset and destroy on its own
// task. Every public member may be called from any thread.
//
// While the timer thread refuses timers, a pthread of the task's own waits each period (at least
// kMinRetryMs) and runs the task, until a timer can be added again or the task stops: the
// caller of start or reset never runs it, and no period makes it spin.

#pragma once

#include <stdint.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <ostream>

#include "zthread/mutex.h"
#include "zthread/zthread.h"

namespace raft {

class RepeatedTimerTask {
public:
    // The least wait between two runs while the timer thread refuses timers.
    static constexpr int kMinRetryMs = 1;

    RepeatedTimerTask();
    // destroy() must have been called and on_destroy() have run.
    virtual ~RepeatedTimerTask();

    // Sets the period (milliseconds); the task starts stopped. 0.
    int init(int timeout_ms);
    // Starts periodic runs; nothing once destroyed or while started.
    void start();
    // No further runs are scheduled; a run in flight completes.
    void stop();
    // Restarts the present period from now (when started).
    void reset();
    // Sets a new period and, when started, restarts it from now; a run in flight uses the new
    // period for its next scheduling.
    void reset(int timeout_ms);
    // Ends the task; on_destroy() follows once nothing is in flight (at once when idle).
    void destroy();
    // One line: "timeout(<ms>ms)", then " DESTROYED", " STOPPED", " INVOKING" or
    // " SCHEDULING(in <ms>ms)" as they apply. use_html is ignored.
    void describe(std::ostream& os, bool use_html);

protected:
    // The periodic work.
    virtual void run() = 0;
    // Called exactly once after destroy(), when no run is in flight, without the lock.
    virtual void on_destroy() = 0;
    // The period for the next scheduling; the default keeps timeout_ms.
    virtual int adjust_timeout_ms(int timeout_ms) { return timeout_ms; }

private:
    RepeatedTimerTask(const RepeatedTimerTask&) = delete;
    void operator=(const RepeatedTimerTask&) = delete;

    // The timer's callback, on the timer thread: the run goes to a new zthread, or happens right
    // there when none can be started.
    static void on_timedout(void* arg);
    static void* run_in_zthread(void* arg);
    // One run: run(), then the next scheduling or the end. True when the next run is due but
    // the timer thread refused it; the caller then hands it to retry_without_timer.
    bool run_once();
    // Adds the timer of the next run; false (and _timer 0) when the timer thread refuses. Entered
    // and left with _mutex held.
    bool schedule(std::unique_lock<zthread::Mutex>& lck);
    // True when the pending timer was deleted before it fired. Called with _mutex held.
    bool delete_timer();
    // The one place that takes over when the timer thread refuses: starts retry_loop in a
    // pthread. Called without _mutex.
    void retry_without_timer();
    void retry_loop();

    zthread::Mutex _mutex;  // guards every field below
    // Wakes retry_loop's wait when the task stops.
    std::condition_variable_any _retry_cond;
    zthread_timer_t _timer;
    timespec _next_duetime;
    int _timeout_ms;
    bool _stopped;
    bool _running;  // a timer is pending or a run is under way
    bool _destroyed;
    bool _invoking;
};

}  // namespace raft
