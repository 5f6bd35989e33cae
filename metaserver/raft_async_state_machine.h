// RaftAsyncStateMachine: a base for product state machines whose work must not block the Raft
// node's state-machine caller. Every router call (apply, snapshot load and save, leader start and
// stop) becomes a task on a private zthread execution queue, whose consumer runs the machine's
// own on_ hooks one at a time in the order the router issued them.
//
// Tasks run in a zthread of the queue, never in the caller's thread. The destructor stops the
// queue and waits until every task submitted before it has run.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include "metaserver/raft_state_machine.h"
#include "zthread/execution_queue.h"

namespace tovrafs {

class RaftAsyncStateMachine : public RaftStateMachine {
public:
    enum TaskType {
        APPLY = 0,
        SNAPSHOT_LOAD = 1,
        SNAPSHOT_SAVE = 2,
        LEADER_START = 3,
        LEADER_STOP = 4,
    };

    // Copied into the queue by value.
    struct Task {
        TaskType type;
        union {
            // Owned by the task: the array and one reference on each entry.
            struct {
                LogEntryAndClosure* first;
                size_t size;
            } entries;
            struct {
                union {
                    RaftSnapshotReader* reader;
                    RaftSnapshotWriter* writer;
                };
                raft::Closure* done;
            } snapshot;
            int64_t new_term;
            // A copy owned by the task.
            base::Status* leader_stop_status;
        };
    };

    RaftAsyncStateMachine();
    // Stops the queue and waits for its tasks when stop_and_join() has not done it.
    ~RaftAsyncStateMachine() override;

protected:
    // Stops the queue and waits until every task submitted before has run; later calls do
    // nothing. A subclass calls it first in its destructor: the tasks call its hooks, which must
    // not run on a half-destroyed object.
    void stop_and_join();

    void do_apply(LogEntryAndClosure* entries, size_t count) override;
    void do_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) override;
    void do_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) override;
    void do_leader_start(int64_t term) override;
    void do_leader_stop(const base::Status& status) override;

    // Queues a copy of task. A task the queue refuses (stopped, no memory) is not run: a FATAL
    // check line, then its closures complete with the refusal and what it owns is freed.
    void submit_task(const Task& task);

private:
    static int execute_task(void* meta, zthread::TaskIterator<Task>& iter);
    // Runs task and frees what it owns.
    void run_task(Task& task);
    // Completes the closures of a task that will not run and frees what it owns.
    static void refuse_task(Task& task, int error_code);

    zthread::ExecutionQueueId<Task> _queue;
    bool _is_queue_started;
    bool _is_joined;
};

}  // namespace tovrafs
