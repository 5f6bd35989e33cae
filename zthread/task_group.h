// zthread::TaskGroup: one worker pthread's scheduler. It holds the worker's running task, the
// queues the worker takes tasks from, the worker's own stack wrapped as the main task, and the
// counters the scheduler's metrics read. The worker runs run_main_task, which waits for a runnable
// task, switches to it, and comes back only when no task is left to run.
//
// Tasks hand the worker to one another directly (sched, sched_to). A switch may leave a remained
// callback that the next context runs right after the switch: that is how a task puts itself back
// on a queue, or arms a timer, only after it has left its stack.
//
// Scheduling operations take the address of the caller's group pointer: a task may resume on
// another worker, and the callee stores the group it resumed on back into it.
//
// Only the owning worker touches the running task, the counters, the remained callback and the
// local queue's bottom; other threads steal from the local queue and push to the remote queue.

#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <gflags/gflags_declare.h>

#include "zthread/parking_lot.h"
#include "zthread/remote_task_queue.h"
#include "zthread/task_control.h"
#include "zthread/ring_buffer.h"
#include "zthread/task_meta.h"
#include "zthread/types.h"
#include "zthread/work_stealing_queue.h"

DECLARE_bool(show_zthread_creation_in_vars);
DECLARE_bool(show_per_worker_usage_in_vars);
DECLARE_bool(inherit_tag_between_zthread);

namespace zthread {

class TaskControl;
class TaskGroup;

// The calling worker's group; null in every thread that is not a worker.
extern thread_local TaskGroup* tls_task_group;
// The running task's local storage.
extern thread_local LocalStorage tls_bls;
// A pointer for callers outside the library that follows the running task from worker to worker.
extern thread_local void* tls_unique_user_ptr;

// tls_task_group read afresh: code that may have switched (and so moved to another pthread)
// since it last looked must use this, never a value or an address cached before the switch.
TaskGroup* current_task_group();

typedef void (*RemainedFn)(void*);

// Gives an ended task's key table back to its pool; installed by the zthread-local keys. Until
// then key tables are not returned.
extern void (*g_return_keytable)(zthread_keytable_pool_t* pool, void* keytable);

class alignas(128) TaskGroup {
public:
    explicit TaskGroup(TaskControl* control);
    ~TaskGroup();

    // Builds the queues of the scheduler's mode and the main task. 0, or -1 after a FATAL log.
    int init(size_t runqueue_capacity, bool enable_stealing);

    // The worker's loop, on the worker's own stack; returns when the group is stopped.
    void run_main_task();

    // Hands the group to the scheduler for delayed deletion.
    void destroy_self();

    // Stops a no-stealing group (stealing groups are stopped through the parking lots).
    void stop();

    // ---- Starting tasks. Each gives 0, EINVAL (null fn, attribute size above that of
    // zthread_attr_ex_t), ENOMEM (no task record) or EBUSY (no-stealing queue full); *tid is set
    // before the task is queued. attr null: the defaults.

    // Runs the new task at once on the caller's worker; the caller goes back to the run queue
    // (or, when it runs on the worker's own stack, only queues the new task). The caller must be
    // a task of *pg's worker.
    static int start_foreground(TaskGroup** pg, zthread_t* tid, const zthread_attr_ex_t* attr,
                                size_t attr_size, void* (*fn)(void*), void* arg);

    // Queues the new task on this group: kRemote false when the caller is this group's worker.
    template <bool kRemote>
    int start_background(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                         void* (*fn)(void*), void* arg);

    // Queues the new task for this no-stealing group only.
    int start_nostealing(zthread_t* tid, const zthread_attr_ex_t* attr, size_t attr_size,
                         void* (*fn)(void*), void* arg);

    // ---- Switching; the caller is the running task of *pg's worker.

    // Switches to the next runnable task, or to the main task when there is none.
    static void sched(TaskGroup** pg);
    static void sched_to(TaskGroup** pg, TaskMeta* next_meta);
    static void sched_to(TaskGroup** pg, zthread_t next_tid);
    // The running task goes back to the local (remote) queue once it has left its stack.
    static void yield(TaskGroup** pg);
    static void yield_remote(TaskGroup** pg);
    // Switches to next_tid at once and queues the running task to run again.
    static void exchange(TaskGroup** pg, zthread_t next_tid);
    // The last switch of an ending task.
    static void ending_sched(TaskGroup** pg);

    // Registers the callback the next context runs right after the coming switch (one at a time).
    void set_remained(RemainedFn fn, void* arg) {
        _last_context_remained = fn;
        _last_context_remained_arg = arg;
    }

    // ---- Task operations by id, from any thread.

    // 0 once the task ended (at once when it already had); EINVAL for 0, an unknown slot, or the
    // caller's own id. *return_value (when given) gets null.
    static int join(zthread_t tid, void** return_value);
    // 0, or -1 with errno EINTR (interrupted) or ESTOP (stopped). 0 microseconds yields.
    static int usleep(TaskGroup** pg, uint64_t timeout_us);
    // Wakes the task from a zutex wait or a sleep, or marks it for its next one. 0 or EINVAL
    // (stale id; or no group to requeue it on when control is null from a non-worker).
    static int interrupt(zthread_t tid, TaskControl* control);

    static bool exists(zthread_t tid);
    // 0, or -1 with errno EINVAL (stale id, or size above that of zthread_attr_ex_t).
    static int get_attr_ex(zthread_t tid, zthread_attr_ex_t* attr, size_t size);
    static int get_attr(zthread_t tid, zthread_attr_t* attr);
    static int init_attr_ex(zthread_attr_ex_t* attr, size_t size);
    static void set_stopped(zthread_t tid);
    // true also for a task that no longer exists.
    static bool is_stopped(zthread_t tid);
    static TaskMeta* address_meta(zthread_t tid) { return zthread::address_meta(tid); }

    // ---- Making tasks runnable.

    // The caller is this group's worker.
    void ready_to_run(zthread_t tid, bool nosignal = false);
    // Any other thread.
    void ready_to_run_remote(zthread_t tid, bool nosignal = false);
    // One of the two, by comparing this group with the caller's.
    void ready_to_run_general(zthread_t tid, bool nosignal = false);
    void flush_nosignal_tasks();
    void flush_nosignal_tasks_remote();
    // Entered with the remote queue's mutex held; leaves it released.
    void flush_nosignal_tasks_remote_locked(pthread_mutex_t* mutex);
    void flush_nosignal_tasks_general();

    // ---- Inspection.

    TaskMeta* current_task() const { return _cur_meta; }
    zthread_t current_tid() const { return _cur_meta->tid; }
    int64_t current_uptime_ns() const;
    bool is_current_main_task() const { return current_tid() == _main_tid; }
    // The running task runs on the worker's own stack (the main task or a pthread-type task).
    bool is_current_pthread_task() const { return _cur_meta->stack == _main_stack; }
    zthread_t main_tid() const { return _main_tid; }
    TaskStatistics main_stat() const;
    int64_t cumulated_cputime_ns() const {
        return _cumulated_cputime_ns.load(std::memory_order_relaxed);
    }
    uint64_t switch_count() const { return _nswitch.load(std::memory_order_relaxed); }
    int64_t signal_count() const {
        return _nsignaled.load(std::memory_order_relaxed) +
               _remote_nsignaled.load(std::memory_order_relaxed);
    }
    TaskControl* control() const { return _control; }
    int nostealing_worker_index() const { return _nostealing_worker_index; }
    bool enable_stealing() const { return _enable_stealing; }
    size_t rq_size() const { return _rq.volatile_size(); }

private:
    friend class TaskControl;
    TaskGroup(const TaskGroup&) = delete;
    void operator=(const TaskGroup&) = delete;

    // The entry of every task stack; run_main_task calls it with 1 for pthread-type tasks.
    static void task_runner(intptr_t skip_remained);
    static void run_remained_callbacks(TaskGroup** pg);
    static void sched_to_with_stack(TaskGroup** pg, TaskMeta* next_meta);

    // Remained callbacks and the timer callback of a sleep.
    static void _release_last_context(void* meta);
    static void ready_to_run_in_worker(void* args);
    static void ready_to_run_in_worker_ignoresignal(void* args);
    static void ready_to_run_remote_in_worker(void* args);
    static void _add_sleep_event(void* args);
    static void ready_to_run_from_timer_thread(void* args);

    zthread_t get_next_sched_tid();
    bool wait_task(zthread_t* tid);
    // This group's remote queue, then the other groups (see TaskControl::steal_task).
    bool steal_task(zthread_t* tid, StealPatience* patience = nullptr,
                    bool remote_queues_only = false);
    // Looks for work for a little while before the worker sleeps, counted as spinning: new tasks
    // are taken without a futex wake-up, and signallers that see a spinner spare theirs. Ends
    // with one look that takes anything, made after it stopped being counted. True with a task.
    bool spin_for_task(zthread_t* tid);
    // Adds the worker to TaskControl::_nspinning unless it is counted already.
    void count_spinning();
    // Takes it out again; the number of workers still spinning.
    int uncount_spinning();
    void push_rq(zthread_t tid);

    TaskMeta* _cur_meta;
    TaskControl* _control;  // null after destroy_self
    int _num_nosignal;
    // The counters below are written by the worker alone and read by the scheduler's metrics.
    std::atomic<int> _nsignaled;
    int64_t _last_run_ns;
    std::atomic<int64_t> _cumulated_cputime_ns;
    std::atomic<uint64_t> _nswitch;
    RemainedFn _last_context_remained;
    void* _last_context_remained_arg;
    ParkingLot* _pl;
    ParkingLot::State _last_pl_state;
    uint64_t _steal_seed;
    uint64_t _steal_offset;
    StealPatience _steal_patience;
    ContextualStack* _main_stack;
    zthread_t _main_tid;
    WorkStealingQueue<zthread_t> _rq;
    RemoteTaskQueue _remote_rq;
    std::atomic<int> _remote_num_nosignal;  // written under the remote queue's mutex
    std::atomic<int> _remote_nsignaled;
    bool _enable_stealing;
    bool _use_global_balancer;  // the scheduler's mode, fixed when it started
    int _nostealing_worker_index;
    std::atomic<int> _signal;  // no-stealing groups: bit 0 stopped, wake-ups add 2
    RingBuffer<zthread_t> _task_queue;
    // The worker is in TaskControl::_nspinning: from the moment it found nothing to run until it
    // leaves spin_for_task.
    bool _is_counted_spinning;
};

// True when the caller is a worker whose running task has a stack of its own.
bool is_zthread();

}  // namespace zthread
