#include "raft/fsm_caller.h"

#include <errno.h>

#include <algorithm>

#include "base/logging.h"
#include "raft/batch_counters.h"
#include "raft/closure_queue.h"
#include "raft/configuration_manager.h"
#include "raft/log_manager.h"
#include "raft/storage.h"
#include "zthread/zthread.h"

namespace raft {

FSMCaller::FSMCaller()
    : _log_manager(nullptr),
      _fsm(nullptr),
      _closure_queue(nullptr),
      _last_applied_index(0),
      _last_applied_term(0),
      _after_shutdown(nullptr),
      _node(nullptr),
      _node_id(GroupId(), PeerId()),
      _cur_task(IDLE),
      _applying_index(0),
      _queue_started(false),
      _state_machine_running(true),
      _usercode_in_pthread(false) {
    _queue_id.value = 0;
}

FSMCaller::~FSMCaller() { CHECK(_after_shutdown == nullptr); }

int FSMCaller::init(const FSMCallerOptions& options) {
    if (options.log_manager == nullptr || options.fsm == nullptr ||
        options.closure_queue == nullptr) {
        return EINVAL;
    }
    _log_manager = options.log_manager;
    _fsm = options.fsm;
    _closure_queue = options.closure_queue;
    _after_shutdown = options.after_shutdown;
    _usercode_in_pthread = options.usercode_in_pthread;
    _state_machine_running = options.state_machine_running;
    _last_applied_index.store(options.bootstrap_id.index, std::memory_order_relaxed);
    _last_applied_term = options.bootstrap_id.term;
    _node = options.node;
    if (_node != nullptr) {
        _node->AddRef();
        _node_id = _node->node_id();
    }
    zthread::ExecutionQueueOptions queue_options;
    queue_options.zthread_attr = _usercode_in_pthread ? ZTHREAD_ATTR_PTHREAD : ZTHREAD_ATTR_NORMAL;
    if (zthread::execution_queue_start(&_queue_id, &queue_options, FSMCaller::run, this) != 0) {
        LOG(ERROR) << "fsm fail to start execution_queue";
        return -1;
    }
    _queue_started = true;
    return 0;
}

int FSMCaller::shutdown() {
    if (_queue_started) {
        return zthread::execution_queue_stop(_queue_id);
    }
    return 0;
}

void FSMCaller::join() {
    if (_queue_started) {
        zthread::execution_queue_join(_queue_id);
        _queue_started = false;
    }
}

int FSMCaller::submit(const ApplyTask& task, bool is_urgent) {
    return zthread::execution_queue_execute(
        _queue_id, task, is_urgent ? &zthread::TASK_OPTIONS_URGENT : nullptr);
}

int FSMCaller::on_committed(int64_t committed_index) {
    ApplyTask task;
    task.type = COMMITTED;
    task.committed_index = committed_index;
    return submit(task);
}

int FSMCaller::on_snapshot_save(SaveSnapshotClosure* done) {
    ApplyTask task;
    task.type = SNAPSHOT_SAVE;
    task.done = done;
    return submit(task);
}

int FSMCaller::on_snapshot_load(LoadSnapshotClosure* done) {
    ApplyTask task;
    task.type = SNAPSHOT_LOAD;
    task.done = done;
    return submit(task);
}

int FSMCaller::on_snapshot_fetched(FetchSnapshotClosure* done) {
    ApplyTask task;
    task.type = SNAPSHOT_FETCHED;
    task.done = done;
    return submit(task);
}

int FSMCaller::on_leader_stop(const base::Status& status) {
    ApplyTask task;
    task.type = LEADER_STOP;
    task.status = new base::Status(status);
    if (submit(task) != 0) {
        delete task.status;
        return -1;
    }
    return 0;
}

int FSMCaller::on_leader_start(int64_t term, int64_t lease_epoch) {
    ApplyTask task;
    task.type = LEADER_START;
    task.leader_start_context = new LeaderStartContext{term, lease_epoch};
    if (submit(task) != 0) {
        delete task.leader_start_context;
        return -1;
    }
    return 0;
}

int FSMCaller::submit_context(TaskType type, LeaderChangeContext* ctx) {
    ApplyTask task;
    task.type = type;
    task.leader_change_context = ctx;
    if (submit(task) != 0) {
        delete ctx;
        return -1;
    }
    return 0;
}

int FSMCaller::on_start_following(const LeaderChangeContext& start_following_context) {
    return submit_context(START_FOLLOWING, new LeaderChangeContext(start_following_context));
}

int FSMCaller::on_stop_following(const LeaderChangeContext& stop_following_context) {
    return submit_context(STOP_FOLLOWING, new LeaderChangeContext(stop_following_context));
}

int FSMCaller::on_error(const Error& e) {
    OnErrorClousre* done = new OnErrorClousre(e);
    ApplyTask task;
    task.type = ERROR;
    task.done = done;
    if (submit(task, true) != 0) {
        LOG(ERROR) << "node " << _node_id << " fail to submit the error " << e
                   << " to the state machine's queue";
        done->Run();
        return -1;
    }
    return 0;
}

int FSMCaller::on_reset(Closure* done) {
    ApplyTask task;
    task.type = RESET;
    task.done = done;
    return submit(task) == 0 ? 0 : -1;
}

void FSMCaller::set_state_machine_running(int64_t committed_index) {
    ApplyTask task;
    task.type = RESUME;
    task.committed_index = committed_index;
    const int rc = submit(task);
    if (rc != 0) {
        LOG(ERROR) << "node " << _node_id << " fail to resume the state machine: " << berror(rc);
    }
}

int64_t FSMCaller::applying_index() const {
    return _cur_task.load(std::memory_order_relaxed) == COMMITTED
               ? _applying_index.load(std::memory_order_relaxed)
               : 0;
}

int FSMCaller::run(void* meta, zthread::TaskIterator<ApplyTask>& iter) {
    FSMCaller* const caller = static_cast<FSMCaller*>(meta);
    if (iter.is_queue_stopped()) {
        caller->do_shutdown();
        return 0;
    }
    int64_t max_committed_index = -1;
    int64_t counter = 0;
    // Commit notices raised before another event are applied before that event is delivered.
    auto flush_commits = [&]() {
        if (max_committed_index < 0) {
            return;
        }
        caller->set_cur_task(COMMITTED);
        caller->do_committed(max_committed_index);
        g_commit_tasks_batch_counter << counter;
        max_committed_index = -1;
        counter = 0;
    };
    for (; iter; ++iter) {
        ApplyTask& task = *iter;
        if (task.type == COMMITTED) {
            if (task.committed_index > max_committed_index) {
                max_committed_index = task.committed_index;
                ++counter;
            }
            continue;
        }
        flush_commits();
        switch (task.type) {
        case COMMITTED:
        case IDLE:
            break;
        case SNAPSHOT_SAVE: {
            caller->set_cur_task(SNAPSHOT_SAVE);
            SaveSnapshotClosure* done = static_cast<SaveSnapshotClosure*>(task.done);
            if (caller->pass_by_status(done)) {
                caller->do_snapshot_save(done);
            }
            break;
        }
        case SNAPSHOT_LOAD: {
            caller->set_cur_task(SNAPSHOT_LOAD);
            LoadSnapshotClosure* done = static_cast<LoadSnapshotClosure*>(task.done);
            if (caller->pass_by_status(done)) {
                caller->do_snapshot_load(done);
            }
            break;
        }
        case SNAPSHOT_FETCHED: {
            FetchSnapshotClosure* done = static_cast<FetchSnapshotClosure*>(task.done);
            if (done->load_snapshot() && caller->_state_machine_running) {
                const int rc = caller->on_snapshot_load(done);
                if (rc != 0) {
                    // The queue is stopping: nothing else will complete the closure.
                    done->status().set_error(rc, "Fail to queue the load of the fetched snapshot");
                    done->Run();
                }
                break;
            }
            caller->set_cur_task(SNAPSHOT_FETCHED);
            if (caller->pass_by_status(done)) {
                caller->do_snapshot_fetched(done);
            }
            break;
        }
        case LEADER_STOP:
            caller->set_cur_task(LEADER_STOP);
            caller->do_leader_stop(*task.status);
            delete task.status;
            break;
        case LEADER_START:
            caller->do_leader_start(*task.leader_start_context);
            delete task.leader_start_context;
            break;
        case START_FOLLOWING:
            caller->set_cur_task(START_FOLLOWING);
            caller->do_start_following(*task.leader_change_context);
            delete task.leader_change_context;
            break;
        case STOP_FOLLOWING:
            caller->set_cur_task(STOP_FOLLOWING);
            caller->do_stop_following(*task.leader_change_context);
            delete task.leader_change_context;
            break;
        case RESET:
            caller->set_cur_task(RESET);
            caller->do_reset(task.done);
            break;
        case RESUME:
            caller->_state_machine_running = true;
            caller->on_committed(task.committed_index);
            break;
        case ERROR:
            caller->set_cur_task(ERROR);
            caller->do_on_error(static_cast<OnErrorClousre*>(task.done));
            break;
        }
    }
    flush_commits();
    caller->set_cur_task(IDLE);
    return 0;
}

void FSMCaller::do_shutdown() {
    if (_node != nullptr) {
        FSMCallerNode* const node = _node;
        _node = nullptr;
        node->Release();
    }
    _fsm->on_shutdown();
    if (_after_shutdown != nullptr) {
        Closure* const done = _after_shutdown;
        _after_shutdown = nullptr;
        done->Run();
    }
}

bool FSMCaller::pass_by_status(Closure* done) {
    if (_error.type() == ERROR_TYPE_NONE) {
        return true;
    }
    if (done != nullptr) {
        done->status().set_error(EINVAL, "FSMCaller is in bad status=`%s'",
                                 _error.status().error_cstr());
        done->Run();
    }
    return false;
}

void FSMCaller::set_error(const Error& e) {
    if (_error.type() != ERROR_TYPE_NONE) {
        return;
    }
    _error = e;
    if (_fsm != nullptr) {
        _fsm->on_error(_error);
    }
    if (_node != nullptr) {
        _node->on_error(_error);
    }
}

void FSMCaller::do_on_error(OnErrorClousre* done) {
    set_error(done->error());
    done->Run();
}

void FSMCaller::do_committed(int64_t committed_index) {
    if (_error.type() != ERROR_TYPE_NONE) {
        return;
    }
    if (!_state_machine_running) {
        // Nothing is applied while the state machine is out of service, but the entries may
        // leave memory.
        _log_manager->clear_logs(LogId(committed_index, _log_manager->get_term(committed_index)));
        return;
    }
    const int64_t last_applied_index = _last_applied_index.load(std::memory_order_relaxed);
    if (last_applied_index >= committed_index) {
        return;
    }
    std::vector<Closure*> closure;
    int64_t first_closure_index = 0;
    CHECK_EQ(0, _closure_queue->pop_closure_until(committed_index, &closure, &first_closure_index));

    IteratorImpl iter_impl(_fsm, _log_manager, &closure, first_closure_index, last_applied_index,
                           committed_index, &_applying_index);
    for (; iter_impl.is_good();) {
        if (iter_impl.entry()->type != ENTRY_TYPE_DATA) {
            if (iter_impl.entry()->type == ENTRY_TYPE_CONFIGURATION &&
                iter_impl.entry()->old_peers == nullptr) {
                _fsm->on_configuration_committed(Configuration(*iter_impl.entry()->peers),
                                                 iter_impl.entry()->id.index);
            }
            if (iter_impl.done() != nullptr) {
                iter_impl.done()->Run();
            }
            iter_impl.next();
            continue;
        }
        Iterator iter(&iter_impl);
        _fsm->on_apply(iter);
        LOG_IF(ERROR, iter.valid()) << "Node " << _node_id
                                    << " Iterator is still valid, did you return before iterator "
                                       " reached the end?";
        // Steps over the entry at which the state machine returned early.
        iter.next();
    }
    if (iter_impl.has_error()) {
        set_error(iter_impl.error());
        iter_impl.run_the_rest_closure_with_error();
    }
    const int64_t last_index = iter_impl.index() - 1;
    const int64_t last_term = _log_manager->get_term(last_index);
    _last_applied_index.store(committed_index, std::memory_order_relaxed);
    _last_applied_term = last_term;
    _log_manager->set_applied_id(LogId(last_index, last_term));
}

void FSMCaller::do_snapshot_save(SaveSnapshotClosure* done) {
    if (!_state_machine_running) {
        done->status().set_error(EINVAL, "state machine is not running");
        done->Run();
        return;
    }
    const int64_t last_applied_index = _last_applied_index.load(std::memory_order_relaxed);
    SnapshotMeta meta;
    meta.set_last_included_index(last_applied_index);
    meta.set_last_included_term(_last_applied_term);
    ConfigurationEntry conf_entry;
    _log_manager->get_configuration(last_applied_index, &conf_entry);
    for (const PeerId& peer : conf_entry.conf) {
        *meta.add_peers() = peer.to_string();
    }
    for (const PeerId& peer : conf_entry.old_conf) {
        *meta.add_old_peers() = peer.to_string();
    }
    SnapshotWriter* writer = done->start(meta);
    if (writer == nullptr) {
        done->status().set_error(EINVAL, "snapshot_storage create SnapshotWriter failed");
        done->Run();
        return;
    }
    _fsm->on_snapshot_save(writer, done);
}

void FSMCaller::do_snapshot_load(LoadSnapshotClosure* done) {
    SnapshotReader* reader = done->start();
    if (reader == nullptr) {
        done->status().set_error(EINVAL, "open SnapshotReader failed");
        done->Run();
        return;
    }
    SnapshotMeta meta;
    int rc = reader->load_meta(&meta);
    if (rc != 0) {
        done->status().set_error(rc, "SnapshotReader load_meta failed.");
        done->Run();
        if (rc == EIO) {
            set_error(Error(ERROR_TYPE_SNAPSHOT, EIO, "Fail to load snapshot meta"));
        }
        return;
    }
    const LogId last_applied_id(_last_applied_index.load(std::memory_order_relaxed),
                                _last_applied_term);
    const LogId snapshot_id(meta.last_included_index(), meta.last_included_term());
    if (last_applied_id > snapshot_id) {
        done->status().set_error(ESTALE,
                                 "Loading a stale snapshot last_applied_index=%ld "
                                 "last_applied_term=%ld snapshot_index=%ld snapshot_term=%ld",
                                 last_applied_id.index, last_applied_id.term, snapshot_id.index,
                                 snapshot_id.term);
        done->Run();
        return;
    }
    rc = _fsm->on_snapshot_load(reader);
    if (rc != 0) {
        done->status().set_error(rc, "StateMachine on_snapshot_load failed");
        done->Run();
        set_error(Error(ERROR_TYPE_STATE_MACHINE, rc, "StateMachine on_snapshot_load failed"));
        return;
    }
    if (meta.old_peers_size() == 0) {
        Configuration conf;
        for (int i = 0; i < meta.peers_size(); ++i) {
            conf.add_peer(PeerId(meta.peers(i)));
        }
        _fsm->on_configuration_committed(conf, meta.last_included_index());
    }
    _last_applied_index.store(meta.last_included_index(), std::memory_order_relaxed);
    _last_applied_term = meta.last_included_term();
    done->Run();
}

void FSMCaller::do_snapshot_fetched(FetchSnapshotClosure* done) {
    SnapshotReader* reader = done->start();
    if (reader == nullptr) {
        done->status().set_error(EINVAL, "open SnapshotReader failed");
        done->Run();
        return;
    }
    SnapshotMeta meta;
    int rc = reader->load_meta(&meta);
    if (rc != 0) {
        done->status().set_error(rc, "SnapshotReader load_meta failed.");
    } else {
        rc = _fsm->on_snapshot_fetched(reader);
        if (rc != 0) {
            done->status().set_error(rc, "StateMachine on_snapshot_fetched failed");
        }
    }
    done->Run();
}

void FSMCaller::do_reset(Closure* done) {
    if (_state_machine_running) {
        if (_fsm == nullptr) {
            if (done != nullptr) {
                done->status().set_error(EINVAL, "fms is NULL");
                run_closure_in_zthread(done);
            }
            return;
        }
        _fsm->on_reset();
        _last_applied_index.store(0, std::memory_order_relaxed);
        _applying_index.store(0, std::memory_order_relaxed);
        _last_applied_term = 0;
        _state_machine_running = false;
        _log_manager->reset_applied_id();
    }
    if (done != nullptr) {
        run_closure_in_zthread(done);
    }
}

void FSMCaller::do_leader_stop(const base::Status& status) { _fsm->on_leader_stop(status); }

void FSMCaller::do_leader_start(const LeaderStartContext& leader_start_context) {
    if (_node != nullptr) {
        _node->leader_lease_start(leader_start_context.lease_epoch);
    }
    _fsm->on_leader_start(leader_start_context.term);
}

void FSMCaller::do_start_following(const LeaderChangeContext& start_following_context) {
    _fsm->on_start_following(start_following_context);
}

void FSMCaller::do_stop_following(const LeaderChangeContext& stop_following_context) {
    _fsm->on_stop_following(stop_following_context);
}

void FSMCaller::describe(std::ostream& os, bool use_html) {
    const char* newline = use_html ? "<br>" : "\n";
    os << "state_machine: ";
    switch (_cur_task.load(std::memory_order_relaxed)) {
    case IDLE:
        os << "Idle";
        break;
    case COMMITTED:
        os << "Applying log_index=" << _applying_index.load(std::memory_order_relaxed);
        break;
    case SNAPSHOT_SAVE:
        os << "Saving snapshot";
        break;
    case SNAPSHOT_LOAD:
        os << "Loading snapshot";
        break;
    case SNAPSHOT_FETCHED:
        os << "Fetching snapshot";
        break;
    case LEADER_STOP:
        os << "Notifying leader stop";
        break;
    case LEADER_START:
        os << "Notifying leader start";
        break;
    case START_FOLLOWING:
        os << "Notifying start following";
        break;
    case STOP_FOLLOWING:
        os << "Notifying stop following";
        break;
    case RESET:
        os << "snapshot reset";
        break;
    case RESUME:
        os << "snapshot resume";
        break;
    case ERROR:
        os << "Notifying error";
        break;
    }
    os << newline;
}

IteratorImpl::IteratorImpl(StateMachine* sm, LogManager* lm, std::vector<Closure*>* closure,
                           int64_t first_closure_index, int64_t last_applied_index,
                           int64_t committed_index, std::atomic<int64_t>* applying_index)
    : _sm(sm),
      _lm(lm),
      _closure(closure),
      _first_closure_index(first_closure_index),
      _cur_index(last_applied_index),
      _committed_index(committed_index),
      _cur_entry(nullptr),
      _applying_index(applying_index) {
    next();
}

IteratorImpl::~IteratorImpl() {
    if (_cur_entry != nullptr) {
        _cur_entry->Release();
    }
}

void IteratorImpl::next() {
    if (_cur_entry != nullptr) {
        _cur_entry->Release();
        _cur_entry = nullptr;
    }
    if (_cur_index > _committed_index) {
        return;
    }
    ++_cur_index;
    if (_cur_index > _committed_index) {
        return;
    }
    _cur_entry = _lm->get_entry(_cur_index);
    if (_cur_entry == nullptr) {
        _error = Error(ERROR_TYPE_LOG, -1, "Fail to get entry at index=%ld while committed_index=%ld",
                       _cur_index, _committed_index);
    }
    _applying_index->store(_cur_index, std::memory_order_relaxed);
}

Closure* IteratorImpl::done() const {
    if (_cur_index < _first_closure_index) {
        return nullptr;
    }
    const size_t position = static_cast<size_t>(_cur_index - _first_closure_index);
    // A pass whose closures could not be taken has none.
    return position < _closure->size() ? (*_closure)[position] : nullptr;
}

void IteratorImpl::set_error_and_rollback(size_t ntail, const base::Status* st) {
    if (ntail == 0) {
        CHECK(false) << "Invalid ntail=" << ntail;
        return;
    }
    const int64_t count = static_cast<int64_t>(ntail);
    if (_cur_entry == nullptr || _cur_entry->type != ENTRY_TYPE_DATA) {
        _cur_index -= count;
    } else {
        _cur_index -= count - 1;
    }
    if (_cur_entry != nullptr) {
        _cur_entry->Release();
        _cur_entry = nullptr;
    }
    _error = Error(ERROR_TYPE_STATE_MACHINE, ESTATEMACHINE,
                   "StateMachine meet critical error when applying one  or more tasks since "
                   "index=%ld, %s",
                   _cur_index, st != nullptr ? st->error_cstr() : "none");
}

void IteratorImpl::run_the_rest_closure_with_error() {
    for (int64_t i = std::max(_cur_index, _first_closure_index); i <= _committed_index; ++i) {
        const size_t position = static_cast<size_t>(i - _first_closure_index);
        if (position >= _closure->size()) {
            break;
        }
        Closure* done = (*_closure)[position];
        if (done != nullptr) {
            done->status() = _error.status();
            run_closure_in_zthread(done);
        }
    }
}

bool Iterator::valid() const {
    return _impl->is_good() && _impl->entry()->type == ENTRY_TYPE_DATA;
}

void Iterator::next() {
    if (valid()) {
        _impl->next();
    }
}

int64_t Iterator::index() const { return _impl->index(); }

int64_t Iterator::term() const { return _impl->entry()->id.term; }

const base::IOBuf& Iterator::data() const { return _impl->entry()->data; }

Closure* Iterator::done() const { return _impl->done(); }

void Iterator::set_error_and_rollback(size_t ntail, const base::Status* st) {
    _impl->set_error_and_rollback(ntail, st);
}

}  // namespace raft
