// raft::FSMCaller: the one path by which a node (or a learner) calls the user's StateMachine.
//
// Every event for the state machine (entries committed, snapshot save, load and fetch,
// leadership gained or lost, a leader found or lost, an error, a reset or resume) becomes a task
// on one execution queue, and one consumer runs the tasks strictly in submission order, so the
// state machine is never called from two threads at once and sees the events in the order the
// node raised them; error tasks are high-priority and overtake queued ones. Committed entries are
// read back from the log manager and applied in order through an Iterator, together with the
// closures the leader parked in the closure queue. The caller keeps the applied position and
// tells the log manager about it, so that applied entries can leave memory.
//
// Owned by the node or the learner. Submissions come from any thread and return as soon as the
// task is queued; everything else runs on the consumer.

#pragma once

#include <stdint.h>

#include <atomic>
#include <ostream>
#include <vector>

#include "proto/raft/raft.pb.h"
#include "raft/log_entry.h"
#include "raft/peer_id.h"
#include "raft/raft.h"
#include "zthread/execution_queue.h"

namespace raft {

class ClosureQueue;
class LogManager;

// What the caller needs of the node that owns it. The node implements it (a learner has none):
// the caller holds a reference on the node from init until its shutdown step, reports the first
// error, and starts the leader lease when it delivers leadership.
class FSMCallerNode {
public:
    virtual void AddRef() const = 0;
    virtual void Release() const = 0;
    virtual NodeId node_id() const = 0;
    // The node goes into its error state.
    virtual void on_error(const Error& e) = 0;
    virtual void leader_lease_start(int64_t lease_epoch) = 0;

protected:
    virtual ~FSMCallerNode() {}
};

// The snapshot executor's closures. start() hands over what the state machine works on: the
// writer of a snapshot with that meta, or the reader of the snapshot to load; null when there is
// none. The executor completes them.
class SaveSnapshotClosure : public Closure {
public:
    virtual SnapshotWriter* start(const SnapshotMeta& meta) = 0;
};

class LoadSnapshotClosure : public Closure {
public:
    virtual SnapshotReader* start() = 0;
};

class FetchSnapshotClosure : public LoadSnapshotClosure {
public:
    explicit FetchSnapshotClosure(bool load_snapshot) : _load_snapshot(load_snapshot) {}
    // The fetched snapshot is also to be loaded into the state machine.
    bool load_snapshot() const { return _load_snapshot; }

protected:
    bool _load_snapshot;
};

// Carries an error to the consumer; deletes itself when run.
class OnErrorClousre : public Closure {
public:
    explicit OnErrorClousre(const Error& e) : _e(e) {}
    const Error& error() const { return _e; }
    void Run() override { delete this; }

private:
    Error _e;
};

struct FSMCallerOptions {
    LogManager* log_manager = nullptr;  // required
    StateMachine* fsm = nullptr;        // required
    // Run once after the state machine's on_shutdown; may be null.
    Closure* after_shutdown = nullptr;
    ClosureQueue* closure_queue = nullptr;  // required
    FSMCallerNode* node = nullptr;          // null for a learner
    // The consumer runs on a pthread stack.
    bool usercode_in_pthread = false;
    // The applied position to start from.
    LogId bootstrap_id;
    bool state_machine_running = true;
};

// The cursor of one apply pass; lives on the consumer's stack.
class IteratorImpl {
public:
    // Starts after last_applied_index and loads the first entry of the pass.
    IteratorImpl(StateMachine* sm, LogManager* lm, std::vector<Closure*>* closure,
                 int64_t first_closure_index, int64_t last_applied_index, int64_t committed_index,
                 std::atomic<int64_t>* applying_index);
    ~IteratorImpl();

    // Moves to the next entry of the pass and loads it.
    void next();
    LogEntry* entry() { return _cur_entry; }
    bool is_good() const { return _cur_index <= _committed_index && !has_error(); }
    Closure* done() const;
    void set_error_and_rollback(size_t ntail, const base::Status* st);
    bool has_error() const { return _error.type() != ERROR_TYPE_NONE; }
    const Error& error() const { return _error; }
    int64_t index() const { return _cur_index; }
    // Completes every closure from the current index to the end of the pass with the error, each
    // on a new zthread.
    void run_the_rest_closure_with_error();

private:
    IteratorImpl(const IteratorImpl&) = delete;
    void operator=(const IteratorImpl&) = delete;

    StateMachine* _sm;
    LogManager* _lm;
    std::vector<Closure*>* _closure;
    int64_t _first_closure_index;
    int64_t _cur_index;
    int64_t _committed_index;
    LogEntry* _cur_entry;  // one reference held; null when none
    std::atomic<int64_t>* _applying_index;
    Error _error;
};

class FSMCaller {
public:
    FSMCaller();
    // A failed check when the after-shutdown closure never ran.
    ~FSMCaller();

    // 0; EINVAL without a log manager, state machine or closure queue; -1 after
    // "fsm fail to start execution_queue" when the queue cannot start.
    int init(const FSMCallerOptions& options);
    // Refuses new tasks; the queued ones still run, then the shutdown step (node reference
    // dropped, on_shutdown, the after-shutdown closure). 0 when the queue never started, else
    // the stop's result.
    int shutdown();
    // Waits until the shutdown step has run.
    void join();

    // Submissions. 0; EINVAL when the queue is gone or stopped; ENOMEM. A snapshot or reset
    // closure that is refused is not run: the submitter completes it.
    int on_committed(int64_t committed_index);
    int on_snapshot_load(LoadSnapshotClosure* done);
    int on_snapshot_save(SaveSnapshotClosure* done);
    int on_snapshot_fetched(FetchSnapshotClosure* done);
    // 0 or -1.
    int on_leader_stop(const base::Status& status);
    int on_leader_start(int64_t term, int64_t lease_epoch);
    int on_start_following(const LeaderChangeContext& start_following_context);
    int on_stop_following(const LeaderChangeContext& stop_following_context);
    // Puts the caller (and its node) into the error state, ahead of queued tasks. 0 or -1.
    int on_error(const Error& e);
    // Takes the state machine out of service (learner). 0 or -1.
    int on_reset(Closure* done);
    // The state machine runs again and the entries up to committed_index are applied.
    void set_state_machine_running(int64_t committed_index);

    int64_t last_applied_index() const {
        return _last_applied_index.load(std::memory_order_relaxed);
    }
    // The entry being applied during an apply pass, else 0. For display.
    int64_t applying_index() const;

    // "state_machine: " and what the consumer does, ended by "<br>" or "\n".
    void describe(std::ostream& os, bool use_html);

private:
    friend class IteratorImpl;

    enum TaskType {
        IDLE = 0,
        COMMITTED = 1,
        SNAPSHOT_SAVE = 2,
        SNAPSHOT_LOAD = 3,
        SNAPSHOT_FETCHED = 4,
        LEADER_STOP = 5,
        LEADER_START = 6,
        START_FOLLOWING = 7,
        STOP_FOLLOWING = 8,
        RESET = 9,
        RESUME = 10,
        ERROR = 11,
    };

    struct LeaderStartContext {
        int64_t term;
        int64_t lease_epoch;
    };

    // Heap payloads belong to the task: freed by the consumer once it ran, or by the submitter
    // when the submission fails.
    struct ApplyTask {
        TaskType type;
        union {
            int64_t committed_index;
            LeaderStartContext* leader_start_context;
            base::Status* status;
            LeaderChangeContext* leader_change_context;
            Closure* done;
        };
    };

    static int run(void* meta, zthread::TaskIterator<ApplyTask>& iter);
    int submit(const ApplyTask& task, bool is_urgent = false);
    int submit_context(TaskType type, LeaderChangeContext* ctx);
    void do_shutdown();
    void do_committed(int64_t committed_index);
    void do_snapshot_save(SaveSnapshotClosure* done);
    void do_snapshot_load(LoadSnapshotClosure* done);
    void do_snapshot_fetched(FetchSnapshotClosure* done);
    void do_on_error(OnErrorClousre* done);
    void do_reset(Closure* done);
    void do_leader_stop(const base::Status& status);
    void do_leader_start(const LeaderStartContext& leader_start_context);
    void do_start_following(const LeaderChangeContext& start_following_context);
    void do_stop_following(const LeaderChangeContext& stop_following_context);
    void set_error(const Error& e);
    // false, with done (when given) completed with EINVAL "FSMCaller is in bad status=`...'",
    // once the caller holds an error.
    bool pass_by_status(Closure* done);
    void set_cur_task(TaskType type) { _cur_task.store(type, std::memory_order_relaxed); }

    zthread::ExecutionQueueId<ApplyTask> _queue_id;
    LogManager* _log_manager;
    StateMachine* _fsm;
    ClosureQueue* _closure_queue;
    std::atomic<int64_t> _last_applied_index;
    int64_t _last_applied_term;
    Closure* _after_shutdown;
    FSMCallerNode* _node;
    NodeId _node_id;
    std::atomic<TaskType> _cur_task;  // read by describe and applying_index from other threads
    std::atomic<int64_t> _applying_index;
    Error _error;
    bool _queue_started;
    bool _state_machine_running;
    bool _usercode_in_pthread;
};

}  // namespace raft
