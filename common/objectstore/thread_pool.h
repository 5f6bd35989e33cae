// ThreadPool: blocking jobs on plain threads (pthreads) in two tiers.
//
// High workers serve three queues, strictly most urgent first (URGENT before HIGH before MEDIUM,
// no aging); low workers serve one queue of LOW_PRIORITY background jobs. A tier never takes the
// other tier's jobs, even when idle, so a flood of background transfers can never delay the jobs
// that a file-system call waits on. Within one queue jobs start in submission order.
//
// The object-store executor owns the one pool of the process ("zobs_man"). Whoever creates a pool
// holds one reference (scoped_refptr); every worker holds one more while it lives, so the pool is
// destroyed by the last of them. Nothing stops a started pool: its workers live until the process
// ends. Every member is thread-safe.

#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "zvar/latency_recorder.h"
#include "zvar/reducer.h"

namespace tovrafs {

class ThreadPool : public base::RefCountedThreadSafe<ThreadPool> {
public:
    enum Priority {
        LOW_PRIORITY = 0,
        MEDIUM_PRIORITY = 1,
        HIGH_PRIORITY = 2,
        URGENT_PRIORITY = 3,
        MAX_PRIORITY = 4,  // the count of priorities, not a priority a job may have
    };

    typedef std::function<void()> TaskCallFunc;
    typedef std::function<void()> TaskCancelFunc;

    struct Job {
        TaskCallFunc task;
        // Run instead of task when a stopping worker discards the job.
        TaskCancelFunc cancel;
        int64_t timestamp = 0;  // submit time, microseconds of the monotonic clock
    };

    // A stopped pool: no thread yet, submit() refuses, no metric exposed.
    ThreadPool(const std::string& name, int high_thread_num, int low_thread_num);

    // Creates the workers and exposes "<name>_queue_*", "<name>_proc_*", "<name>_total_*",
    // "<name>_pending_count" and "<name>_running_count". A second call only logs "has started".
    // Returns 0 in every case (a thread that cannot be created is logged; the pool runs with the
    // others).
    int start();

    // Queues a job; both callables must be non-empty. 0 when queued; -22 (-EINVAL) when the pool
    // is not started, when pri is not LOW_PRIORITY to URGENT_PRIORITY (a failed check is logged),
    // or when the job's tier has no worker at all (the job could never run). A refused job is
    // neither run nor cancelled.
    int submit(const TaskCallFunc& task, Priority pri, const TaskCancelFunc& cancel);

    const std::string& name() const { return _name; }
    // True on a worker of any pool: code that would wait there for other jobs of the pool must
    // not, or a burst of such waits could hold every worker.
    static bool is_worker_thread();
    // Jobs submitted and not yet finished (refused ones included); jobs running now.
    int64_t pending_count() const { return _pending_count.get_value(); }
    int64_t running_count() const { return _running_count.get_value(); }

    // Thread entries: each runs thread_loop with 2 (high) or 0 (low) inside the calling thread's
    // own vexlog handle, then releases the worker's reference. arg is the pool.
    static void* high_thread_func(void* arg);
    static void* low_thread_func(void* arg);

private:
    friend class base::RefCountedThreadSafe<ThreadPool>;
    ~ThreadPool();

    // The worker loop; priority 0 makes a low worker, any other value a high one.
    void thread_loop(int priority);
    // True when the worker's own queues hold a job; called with _mutex held.
    bool has_job(bool is_high) const;
    static void* run_worker(ThreadPool* pool, int priority);

    const std::string _name;
    const int _high_thread_num;
    const int _low_thread_num;
    bool _stop;  // true until start(); guarded by _mutex
    std::condition_variable _high_priority_cond;
    std::condition_variable _low_priority_cond;
    std::mutex _mutex;
    std::vector<pthread_t> _threads;
    // Entries 1 to 3 hold MEDIUM, HIGH and URGENT jobs; entry 0 is never filled.
    std::deque<Job> _high_queue[MAX_PRIORITY];
    std::deque<Job> _low_queue;
    int _high_workers = 0;  // threads created per tier, read by submit()
    int _low_workers = 0;
    zvar::LatencyRecorder _queue_latency;
    zvar::LatencyRecorder _proc_latency;
    zvar::LatencyRecorder _total_latency;
    zvar::Adder<int64_t> _pending_count;
    zvar::Adder<int64_t> _running_count;

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
};

}  // namespace tovrafs
