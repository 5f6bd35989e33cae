#include "metaserver/raft_async_state_machine.h"

#include "base/logging.h"
#include "raft/util.h"

namespace tovrafs {

RaftAsyncStateMachine::RaftAsyncStateMachine() : _queue{0}, _is_queue_started(false), _is_joined(false) {
    const int rc = zthread::execution_queue_start(&_queue, nullptr, execute_task, this);
    CHECK_EQ(0, rc) << "fail to start the execution queue of a raft async state machine";
    _is_queue_started = rc == 0;
}

RaftAsyncStateMachine::~RaftAsyncStateMachine() { stop_and_join(); }

void RaftAsyncStateMachine::stop_and_join() {
    if (!_is_queue_started || _is_joined) {
        return;
    }
    _is_joined = true;
    CHECK_EQ(0, zthread::execution_queue_stop(_queue));
    CHECK_EQ(0, zthread::execution_queue_join(_queue));
}

void RaftAsyncStateMachine::do_apply(LogEntryAndClosure* entries, size_t count) {
    Task task;
    task.type = APPLY;
    task.entries.first = new LogEntryAndClosure[count];
    task.entries.size = count;
    for (size_t i = 0; i < count; ++i) {
        task.entries.first[i] = entries[i];
        entries[i].log_entry->AddRef();
    }
    submit_task(task);
}

void RaftAsyncStateMachine::do_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) {
    Task task;
    task.type = SNAPSHOT_LOAD;
    task.snapshot.reader = reader;
    task.snapshot.done = done;
    submit_task(task);
}

void RaftAsyncStateMachine::do_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) {
    Task task;
    task.type = SNAPSHOT_SAVE;
    task.snapshot.writer = writer;
    task.snapshot.done = done;
    submit_task(task);
}

void RaftAsyncStateMachine::do_leader_start(int64_t term) {
    Task task;
    task.type = LEADER_START;
    task.new_term = term;
    submit_task(task);
}

void RaftAsyncStateMachine::do_leader_stop(const base::Status& status) {
    Task task;
    task.type = LEADER_STOP;
    task.leader_stop_status = new base::Status(status);
    submit_task(task);
}

void RaftAsyncStateMachine::submit_task(const Task& task) {
    const int rc = _is_queue_started && !_is_joined ? zthread::execution_queue_execute(_queue, task) : EINVAL;
    CHECK_EQ(0, rc);
    if (rc != 0) {
        Task refused = task;
        refuse_task(refused, rc);
    }
}

void RaftAsyncStateMachine::refuse_task(Task& task, int error_code) {
    switch (task.type) {
    case APPLY:
        for (size_t i = 0; i < task.entries.size; ++i) {
            LogEntryAndClosure& item = task.entries.first[i];
            if (item.done != nullptr) {
                item.done->status().set_error(error_code, "State machine %s",
                                              "refused the task");
                raft::run_closure_in_zthread(item.done);
            }
            item.log_entry->Release();
        }
        delete[] task.entries.first;
        break;
    case SNAPSHOT_LOAD:
    case SNAPSHOT_SAVE:
        task.snapshot.done->status().set_error(error_code, "State machine %s",
                                               "refused the task");
        // The router may wait on a load's completion in this very thread: run it here.
        task.snapshot.done->Run();
        break;
    case LEADER_STOP:
        delete task.leader_stop_status;
        break;
    case LEADER_START:
        break;
    }
}

void RaftAsyncStateMachine::run_task(Task& task) {
    switch (task.type) {
    case APPLY:
        on_apply(task.entries.first, task.entries.size);
        for (size_t i = 0; i < task.entries.size; ++i) {
            task.entries.first[i].log_entry->Release();
        }
        delete[] task.entries.first;
        break;
    case SNAPSHOT_LOAD:
        on_snapshot_load(task.snapshot.reader, task.snapshot.done);
        break;
    case SNAPSHOT_SAVE:
        on_snapshot_save(task.snapshot.writer, task.snapshot.done);
        break;
    case LEADER_START:
        on_leader_start(task.new_term);
        break;
    case LEADER_STOP:
        on_leader_stop(*task.leader_stop_status);
        delete task.leader_stop_status;
        break;
    }
}

int RaftAsyncStateMachine::execute_task(void* meta, zthread::TaskIterator<Task>& iter) {
    if (iter.is_queue_stopped()) {
        LOG(WARNING) << "raft async state machine stopped and ignore tasks";
        return 0;
    }
    RaftAsyncStateMachine* const sm = static_cast<RaftAsyncStateMachine*>(meta);
    for (; iter; ++iter) {
        Task& task = *iter;
        if (task.type < APPLY || task.type > LEADER_STOP) {
            continue;
        }
        sm->run_task(task);
    }
    return 0;
}

}  // namespace tovrafs
