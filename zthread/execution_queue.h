// zthread::ExecutionQueue: many producers, one ordered consumer. Any thread pushes a task with
// one atomic exchange, without a lock; the tasks run in push order, in batches handed to one
// execute function, in one zthread at a time. High-priority tasks overtake the normal tasks that
// have not started yet. A queue is addressed by a versioned id: after execution_queue_stop it
// refuses new tasks, runs those already accepted, calls the execute function one last time with
// an iterator whose is_queue_stopped() is true, and is destroyed, which wakes
// execution_queue_join.
//
// The execute function gets a TaskIterator over one batch; it must not assume a particular
// worker. Tasks it does not iterate over are offered again in its next call.

#pragma once

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <new>
#include <type_traits>

#include "zthread/types.h"

namespace zthread {

struct ExecutionQueueOptions {
    ExecutionQueueOptions();

    zthread_attr_t zthread_attr;  // attributes of the consumer zthread
    bool urgent;                  // start the consumer with zthread_start_urgent
    size_t max_tasks_size;        // kept with the options only
};

struct TaskOptions {
    TaskOptions() = default;
    TaskOptions(bool high_priority_in, bool in_place_if_possible_in)
        : high_priority(high_priority_in), in_place_if_possible(in_place_if_possible_in) {}

    bool high_priority = false;
    // When the queue is idle, run the first batch in the pushing thread instead of a new zthread.
    bool in_place_if_possible = false;
    // Called in the pushing thread right before an in-place run.
    void (*in_place_prepare_func)(void*) = nullptr;
    void* in_place_prepare_func_meta = nullptr;
};

extern const TaskOptions TASK_OPTIONS_NORMAL;
extern const TaskOptions TASK_OPTIONS_URGENT;
extern const TaskOptions TASK_OPTIONS_INPLACE;

enum TaskStatus { UNEXECUTED = 0, EXECUTING = 1, EXECUTED = 2 };

class ExecutionQueueBase;

// One queued task, from a per-thread object pool; never freed.
struct TaskNode {
    static TaskNode* const UNCONNECTED;
    static const size_t STATIC_TASK_MEM_SIZE = 56;

    TaskNode();

    // Claims the task: UNEXECUTED becomes EXECUTING. false when already claimed.
    bool peek_to_execute();
    void set_executed();
    void* mem() { return static_task_mem; }

    int64_t version;  // one more every time the node goes back to the pool
    // A TaskStatus. Only the queue's consumer claims, ends and resets it, so it needs no lock;
    // atomic because the node passes between threads through the object pool.
    std::atomic<uint8_t> status;
    bool stop_task;  // the queue's stop marker, carrying no task
    bool iterated;   // an iterator has passed this node
    bool high_priority;
    TaskNode* next;  // UNCONNECTED while its producer has not linked it yet
    ExecutionQueueBase* q;  // set on the node that starts a consumer
    union {
        alignas(8) char static_task_mem[STATIC_TASK_MEM_SIZE];
        void* dynamic_task_mem;  // tasks that do not fit inline
    };
};

// The iterator an execute function gets; lives on the consumer's stack.
class TaskIteratorBase {
public:
    TaskIteratorBase(TaskNode* head, ExecutionQueueBase* q, bool is_stopped, bool high_priority);
    // Marks the tasks passed as executed.
    ~TaskIteratorBase();

    void operator++();
    // true while it stands on a task: not stopped, not broken off for high-priority tasks.
    explicit operator bool() const;
    // This call is the queue's last one: it is stopped and every task ran.
    bool is_queue_stopped() const { return _is_stopped; }
    int num_iterated() const { return _num_iterated; }

protected:
    TaskNode* cur_node() const { return _cur_node; }

private:
    TaskIteratorBase(const TaskIteratorBase&) = delete;
    void operator=(const TaskIteratorBase&) = delete;

    TaskNode* _cur_node;
    TaskNode* _head;
    ExecutionQueueBase* _q;
    bool _is_stopped;
    bool _high_priority;
    bool _should_break;
    int _num_iterated;
};

template <typename T>
class TaskIterator : public TaskIteratorBase {
public:
    T& operator*() const { return *task_of(cur_node()); }
    T* operator->() const { return task_of(cur_node()); }
    TaskIterator& operator++() {
        TaskIteratorBase::operator++();
        return *this;
    }

    static constexpr bool kInline = sizeof(T) <= TaskNode::STATIC_TASK_MEM_SIZE && alignof(T) <= 8;
    static T* task_of(TaskNode* node) {
        return kInline ? static_cast<T*>(node->mem()) : static_cast<T*>(node->dynamic_task_mem);
    }
};

class ExecutionQueueBase {
public:
    typedef int (*execute_func_t)(void* meta, void* type_specific_function, TaskIteratorBase& it);
    typedef void (*clear_task_mem_t)(TaskNode* node);

    struct Dereferencer {
        void operator()(ExecutionQueueBase* queue) const {
            if (queue != nullptr) {
                queue->dereference();
            }
        }
    };
    typedef std::unique_ptr<ExecutionQueueBase, Dereferencer> scoped_ptr_t;

    ExecutionQueueBase();

    // EINVAL when either function is null, ENOMEM when no slot; else 0 and *id.
    static int create(uint64_t* id, const ExecutionQueueOptions* options,
                      execute_func_t execute_func, clear_task_mem_t clear_func, void* meta,
                      void* type_specific_function);
    // The queue with one reference held by the result, or null for a stale id.
    static scoped_ptr_t address(uint64_t id);
    // 0 once the life of id ended (at once for an older life); EINVAL when the slot does not
    // exist; the error of a failed wait otherwise.
    static int join(uint64_t id);

    // 0; EINVAL when this life is already stopped.
    int stop();
    bool stopped() const { return _stopped.load(std::memory_order_acquire); }
    // Drops one reference; the last one of a stopped queue starts its end.
    int dereference();
    // Drops count references at once.
    int drop_references(int32_t count);

    // A node (counted) or null.
    static TaskNode* allocate_node();
    // Pushes a filled node. A task node carries one reference to the queue, taken by address(),
    // which whoever gives the node back drops: the queue cannot end (and its stop marker cannot
    // be pushed) before every accepted task ran, and a push touches the reference count once.
    void start_execute(TaskNode* node, bool in_place, void (*prepare)(void*), void* prepare_arg);

private:
    friend class TaskIteratorBase;
    ExecutionQueueBase(const ExecutionQueueBase&) = delete;
    void operator=(const ExecutionQueueBase&) = delete;

    static void* _execute_tasks(void* arg);
    int _execute(TaskNode* head, bool high_priority, int* niterated);
    bool _more_tasks(TaskNode* old_head, TaskNode** new_tail, bool has_uniterated);
    void _on_recycle();
    // Gives the node back; the caller takes it out of "zthread_execq_running_task_count".
    void return_task_node(TaskNode* node);

    alignas(64) std::atomic<TaskNode*> _head;
    // Every push takes and drops a reference here: nothing the consumer reads for each task
    // shares this line.
    alignas(64) std::atomic<uint64_t> _versioned_ref;
    std::atomic<bool> _stopped;
    uint64_t _this_id;
    // Read by the consumer for each task, written by high-priority pushes alone.
    alignas(64) std::atomic<int64_t> _high_priority_tasks;
    void* _meta;
    void* _type_specific_function;
    execute_func_t _execute_func;
    clear_task_mem_t _clear_func;
    ExecutionQueueOptions _options;
    std::atomic<int>* _join_zutex;
};

template <typename T>
struct ExecutionQueueId {
    uint64_t value;
};

template <typename T>
class ExecutionQueue : public ExecutionQueueBase {
public:
    typedef int (*execute_func_t)(void* meta, TaskIterator<T>& it);

    static int execute_task(void* meta, void* type_specific_function, TaskIteratorBase& it) {
        execute_func_t f = reinterpret_cast<execute_func_t>(type_specific_function);
        return f(meta, static_cast<TaskIterator<T>&>(it));
    }

    static void clear_task_mem(TaskNode* node) {
        T* const task = TaskIterator<T>::task_of(node);
        task->~T();
        if (!TaskIterator<T>::kInline) {
            ::operator delete(node->dynamic_task_mem);
        }
    }
};

// Starts a queue whose batches go to execute(meta, iterator). options null: the defaults.
// 0, EINVAL or ENOMEM.
template <typename T>
int execution_queue_start(ExecutionQueueId<T>* id, const ExecutionQueueOptions* options,
                          int (*execute)(void* meta, TaskIterator<T>& it), void* meta) {
    return ExecutionQueueBase::create(&id->value, options, &ExecutionQueue<T>::execute_task,
                                      &ExecutionQueue<T>::clear_task_mem, meta,
                                      reinterpret_cast<void*>(execute));
}

// Queues a copy of task. 0; EINVAL when the id is stale or the queue stopped; ENOMEM.
template <typename T>
int execution_queue_execute(ExecutionQueueId<T> id, const T& task,
                            const TaskOptions* options = nullptr) {
    ExecutionQueueBase::scoped_ptr_t queue = ExecutionQueueBase::address(id.value);
    if (queue == nullptr || queue->stopped()) {
        return EINVAL;
    }
    const TaskOptions opt = options != nullptr ? *options : TaskOptions();
    void* mem = nullptr;
    if (!TaskIterator<T>::kInline) {
        mem = ::operator new(sizeof(T), std::nothrow);
        if (mem == nullptr) {
            return ENOMEM;
        }
    }
    TaskNode* const node = ExecutionQueueBase::allocate_node();
    if (node == nullptr) {
        ::operator delete(mem);
        return ENOMEM;
    }
    if (TaskIterator<T>::kInline) {
        new (node->mem()) T(task);
    } else {
        node->dynamic_task_mem = mem;
        new (mem) T(task);
    }
    node->stop_task = false;
    node->high_priority = opt.high_priority;
    // The reference goes with the node.
    queue.release()->start_execute(node, opt.in_place_if_possible, opt.in_place_prepare_func,
                                   opt.in_place_prepare_func_meta);
    return 0;
}

template <typename T>
int execution_queue_execute(ExecutionQueueId<T> id, const T& task, const TaskOptions& options) {
    return execution_queue_execute(id, task, &options);
}

// Refuses new tasks; the accepted ones still run. 0; EINVAL for a stale or stopped id.
template <typename T>
int execution_queue_stop(ExecutionQueueId<T> id) {
    ExecutionQueueBase::scoped_ptr_t queue = ExecutionQueueBase::address(id.value);
    if (queue == nullptr) {
        return EINVAL;
    }
    return queue->stop();
}

// Waits until the queue of id is destroyed.
template <typename T>
int execution_queue_join(ExecutionQueueId<T> id) {
    return ExecutionQueueBase::join(id.value);
}

// Counters behind the queues' metrics.
int64_t execution_queue_running_task_count();
int64_t execution_queue_count();
int64_t execution_queue_active_count();

}  // namespace zthread
