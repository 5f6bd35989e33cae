// zthread::TaskControl: the process-wide scheduler. It owns the worker pthreads, each running one
// TaskGroup; keeps the list of groups that workers steal from; picks a group for work submitted
// from outside the workers; wakes idle workers when work arrives (adding workers on demand in lazy
// mode); and stops and joins everything when the world stops. Optional: no-stealing workers, which
// run only work aimed at them and may be bound to CPUs, and a global balancer thread that moves
// queued work between workers instead of letting them steal.
//
// Exactly one exists, created on first use by get_or_new_task_control() and never deleted while
// the process runs. Every public member may be called from any thread.

#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <iosfwd>
#include <thread>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/synchronization/lock.h"
#include "zthread/parking_lot.h"
#include "zthread/ring_buffer.h"
#include "zthread/types.h"

DECLARE_int32(task_group_delete_delay);
DECLARE_int32(task_group_runqueue_capacity);
DECLARE_bool(task_group_use_global_balancer);
DECLARE_uint64(task_group_global_balancer_interval_us);
DECLARE_uint64(task_group_local_task_threshold);
DECLARE_uint64(task_group_remote_runqueue_capacity);
DECLARE_int32(zthread_nostealing_worker_num);
DECLARE_string(zthread_nostealing_worker_bind_cpuset);
DECLARE_int32(zthread_concurrency);
DECLARE_int32(zthread_min_concurrency);

namespace zthread {

class TaskGroup;
class TaskControlMetrics;

// What a spinning thief remembers between two looks: the group whose run queue held a single
// task, and which one. The owner of such a queue is about to run that task itself; it is taken
// only when it is still there at a later look. The thief's own queue needs no patience.
struct StealPatience {
    const TaskGroup* self = nullptr;
    const TaskGroup* group = nullptr;
    size_t top = 0;
};

class alignas(128) TaskControl {
public:
    static const int PARKING_LOT_NUM = 4;

    TaskControl();
    // Stops and joins whatever was started.
    ~TaskControl();

    // Starts concurrency stealing workers and the no-stealing ones; returns once at least one
    // stealing group has registered. Once only. 0, or -1 after an ERROR log.
    int init(int concurrency);

    // Adds up to num stealing workers; the number actually added, 0 once stop_and_join began
    // (every worker added before is joined by it). The caller holds g_task_control_mutex.
    int add_workers(int num);

    // Builds, initialises and registers the calling worker's group; null on failure.
    TaskGroup* create_group(bool enable_stealing);

    // A uniformly random stealing group, for work submitted from outside the workers. Null (after
    // a FATAL log) when there is none, as after stop_and_join: callers must refuse the work.
    TaskGroup* choose_one_group();

    // Takes one runnable zthread from some stealing group, visiting them from *seed in steps of
    // offset; *seed is left where the walk stopped. With patience, a run queue holding a single
    // task gives it up only at a later look that finds the same task (see StealPatience). With
    // remote_queues_only, the run queues (lines their busy owners write) are not looked at.
    bool steal_task(zthread_t* tid, uint64_t* seed, uint64_t offset,
                    StealPatience* patience = nullptr, bool remote_queues_only = false);

    // Whether some stealing group has a queued task, read without synchronisation.
    bool has_queued_task() const;

    // Wakes up to two idle workers for num_task new tasks, less one per worker spinning for work
    // (that worker looks at every queue before it sleeps); in lazy mode adds a worker when none
    // was sleeping. The caller queued the tasks before.
    void signal_task(int num_task);

    // Global-balancer mode: the process-wide run queue.
    void add_remote_task(zthread_t tid) { _remote_task_queue.push(tid); }
    // Blocks until a task arrives; false for the stop marker 0.
    bool wait_remote_task(zthread_t* tid) {
        _remote_task_queue.pop(tid);
        return *tid != 0;
    }
    bool try_pop_remote_task(zthread_t* tid) { return _remote_task_queue.try_pop(tid); }

    // Stops every worker and the balancer and joins them. Groups and workers are refused from
    // then on.
    void stop_and_join();

    int concurrency() const { return _concurrency.load(std::memory_order_acquire); }

    // Whether the groups run in global-balancer mode; fixed when the scheduler starts.
    bool use_global_balancer() const { return _use_global_balancer; }

    // No-stealing group index, or null (index out of range, or its worker not registered yet).
    TaskGroup* get_nostealing_group(int index);

    // Writes the local run-queue size of each stealing group, each followed by a space.
    void print_rq_sizes(std::ostream& os);

    double get_cumulated_worker_time();
    int64_t get_cumulated_switch_count();
    int64_t get_cumulated_signal_count();

    // Live zthreads; the groups add 1 at each start and subtract 1 at each end.
    void add_zthread_count(long delta);
    long zthread_count() const;
    long worker_count() const;

    // Records a zthread's time from creation to first run, in microseconds, into the recorder
    // exposed as "zthread_creation" (created on first use).
    void record_pending_time(int64_t microseconds);

private:
    friend class TaskGroup;
    TaskControl(const TaskControl&) = delete;
    void operator=(const TaskControl&) = delete;

    int _add_group(TaskGroup* g, bool enable_stealing);
    // Takes g out of the list, clears its control and schedules its deletion.
    int _destroy_group(TaskGroup* g);
    static void delete_task_group(void* arg);
    void balance_tasks();
    template <bool kEnableStealing>
    static void* worker_thread(void* arg);

    std::atomic<size_t> _ngroup;
    TaskGroup** _groups;
    // Workers in TaskGroup::spin_for_task. Alone on its line: signallers read it every time.
    alignas(64) std::atomic<int> _nspinning;
    // Guards both group lists, both worker lists, _stop and the statistics sums.
    base::Mutex _modify_group_mutex;
    std::atomic<int> _concurrency;
    std::vector<pthread_t> _workers;
    std::atomic<size_t> _nostealing_ngroup;
    TaskGroup** _nostealing_groups;
    int _nostealing_concurrency;
    std::vector<pthread_t> _nostealing_workers;
    std::thread _balancer_thread;
    RingBuffer<zthread_t> _remote_task_queue;
    bool _stop;
    bool _use_global_balancer;
    TaskControlMetrics* _metrics;
    ParkingLot _pl[PARKING_LOT_NUM];
};

// The scheduler, created and started on the first call; null when that failed.
TaskControl* get_or_new_task_control();

// The scheduler, or null when none was created yet.
TaskControl* get_task_control();

// Serialises creation of the scheduler, changes of the worker count and lazy growth.
extern pthread_mutex_t g_task_control_mutex;

// Parses a CPU list such as "0-2,5" (items split by commas, an item a number or a range joined by
// '-') into cpus, in the written order; each number must be below core_count. false on any error
// (cpus then holds what was parsed before it) or when more than max_cpus entries result.
bool parse_cpu_list(const char* text, long core_count, size_t max_cpus, std::vector<unsigned>* cpus);

// Interrupts a blocking system call of another pthread (SIGURG with a handler that does
// nothing). The result of pthread_kill.
int interrupt_pthread(pthread_t th);

}  // namespace zthread
