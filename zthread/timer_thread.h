// zthread::TimerThread: runs callbacks at absolute wall-clock times on one dedicated pthread.
//
// Schedules from many threads must not meet on one lock: a new timer goes into one of several
// buckets chosen by the calling pthread, and only the timer thread drains the buckets into its
// private heap. Callbacks run on the timer thread with no lock held and must be short; long work
// is started from them in a new zthread. A timer's id carries a version, so a cancel that comes
// after the timer ran, or after its slot was reused, is recognised and refused.
//
// The process shares one instance, the global timer thread (get_or_create_global_timer_thread).

#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string>

#include "zthread/fast_pthread_mutex.h"

namespace zthread {

struct TimerThreadOptions {
    // Buckets new timers spread over; 1 to 1024.
    size_t num_buckets = 13;
    // When not empty, the thread's statistics are exposed as metrics under this prefix.
    std::string zvar_prefix;
};

class TimerThread {
public:
    // Upper 32 bits: the version of the timer's slot; lower 32 bits: the slot. Never 0 when valid.
    typedef uint64_t TaskId;
    static constexpr TaskId INVALID_TASK_ID = 0;

    struct Task;
    class Bucket;

    TimerThread();
    // Stops and joins the thread.
    ~TimerThread();

    // Starts the thread (options null: keep the current ones). 0 (also when already started),
    // EINVAL (bucket count 0 or above 1024), ENOMEM, or the error of pthread_create.
    int start(const TimerThreadOptions* options);

    // Runs fn(arg) at abstime (wall clock) on the timer thread, at its next pass when abstime is
    // past. INVALID_TASK_ID when stopped, never started or out of memory.
    TaskId schedule(void (*fn)(void*), void* arg, const timespec& abstime);

    // 0: cancelled before running; 1: the callback runs at this moment and will complete; -1: it
    // already ran, was already cancelled, or the id names no slot. Never waits.
    int unschedule(TaskId task_id);

    // Refuses schedules from now on, wakes the thread and joins it (unless called from it).
    // Timers not run by then never run.
    void stop_and_join();

    pthread_t thread_id() const { return _thread; }

private:
    TimerThread(const TimerThread&) = delete;
    void operator=(const TimerThread&) = delete;

    void run();
    static void* run_this(void* arg);

    bool _started;
    std::atomic<bool> _stop;
    TimerThreadOptions _options;
    Bucket* _buckets;
    internal::FastPthreadMutex _mutex;  // guards _nearest_run_time and _nsignals
    // The earliest run time (microseconds) the thread will wake up for.
    int64_t _nearest_run_time;
    // The futex word the thread sleeps on; every wake-up request increments it.
    std::atomic<int> _nsignals;
    pthread_t _thread;
};

// The global timer thread, created and started (13 buckets, metrics under "zthread_timer") on the
// first call; null when that failed.
TimerThread* get_or_create_global_timer_thread();

// The global timer thread or null, without creating it.
TimerThread* get_global_timer_thread();

}  // namespace zthread
