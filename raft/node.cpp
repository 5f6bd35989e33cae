// raft::NodeImpl: its tunables, life cycle, proposals and timers. Elections, follower
// replication and membership changes live in node_election.cpp, node_replication.cpp and
// node_membership.cpp.

#include "raft/node.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <memory>

#include "base/clock.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "raft/ballot_box.h"
#include "raft/batch_counters.h"
#include "raft/closure_queue.h"
#include "raft/node_manager.h"
#include "raft/snapshot_executor.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zvar/reducer.h"

namespace raft {

namespace {

// The election timeout is divided by this factor to get the heartbeat interval: below 1 the
// heartbeat would come later than the election it must prevent.
bool validate_election_heartbeat_factor(const char*, int32_t value) { return value >= 1; }

}  // namespace

DEFINE_int32(raft_max_election_delay_ms, 1000, "Max election delay time allowed by user");
static const bool raft_max_election_delay_ms_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_max_election_delay_ms, zelno::rpc::PositiveInteger);

DEFINE_bool(raft_step_down_when_vote_timedout, true,
            "candidate steps down when reaching timedout");
static const bool raft_step_down_when_vote_timedout_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_step_down_when_vote_timedout,
                                           zelno::rpc::PassValidate);

DEFINE_bool(raft_enable_append_entries_cache, false,
            "enable cache for out-of-order append entries requests, should used when pipeline "
            "replication is enabled (raft_max_parallel_append_entries_rpc_num > 1).");
static const bool raft_enable_append_entries_cache_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_enable_append_entries_cache,
                                           zelno::rpc::PassValidate);

DEFINE_int32(raft_max_append_entries_cache_size, 8,
             "the max size of out-of-order append entries cache");
static const bool raft_max_append_entries_cache_size_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_max_append_entries_cache_size,
                                           zelno::rpc::PositiveInteger);

DEFINE_int64(raft_append_entry_high_lat_us, 1000 * 1000, "append entry high latency us");
static const bool raft_append_entry_high_lat_us_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_append_entry_high_lat_us, zelno::rpc::PositiveInteger);

DEFINE_bool(raft_trace_append_entry_latency, false, "trace append entry latency");
static const bool raft_trace_append_entry_latency_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_trace_append_entry_latency,
                                           zelno::rpc::PassValidate);

DEFINE_int32(raft_election_heartbeat_factor, 10, "raft election:heartbeat timeout factor");
static const bool raft_election_heartbeat_factor_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_election_heartbeat_factor,
                                           validate_election_heartbeat_factor);

DEFINE_int32(raft_apply_batch, 32, "Max number of tasks that can be applied  in a single batch");
static const bool raft_apply_batch_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_apply_batch, zelno::rpc::PositiveInteger);

// ---- life cycle, proposals and timers ----
DECLARE_bool(raft_enable_leader_lease);

static zvar::Adder<int64_t> g_num_nodes("raft_node_count");

// ---- timers ----

int NodeTimer::init(NodeImpl* node, int timeout_ms) {
    if (RepeatedTimerTask::init(timeout_ms) != 0) {
        return -1;
    }
    _node = node;
    node->AddRef();
    return 0;
}

void NodeTimer::on_destroy() {
    if (_node != nullptr) {
        NodeImpl* node = _node;
        _node = nullptr;
        node->Release();
    }
}

namespace {

// Uniform over [t, t + min(t, raft_max_election_delay_ms)].
int random_timeout(int timeout_ms) {
    const int32_t delta = std::min(timeout_ms, FLAGS_raft_max_election_delay_ms);
    return timeout_ms + int(base::fast_rand_less_than(uint64_t(std::max(delta, 0)) + 1));
}

}  // namespace

void ElectionTimer::run() { _node->handle_election_timeout(); }
int ElectionTimer::adjust_timeout_ms(int timeout_ms) { return random_timeout(timeout_ms); }
void VoteTimer::run() { _node->handle_vote_timeout(); }
int VoteTimer::adjust_timeout_ms(int timeout_ms) { return random_timeout(timeout_ms); }
void StepdownTimer::run() { _node->handle_stepdown_timeout(); }

// ---- construction ----

NodeImpl::NodeImpl(const GroupId& group_id, const PeerId& peer_id)
    : _state(STATE_UNINITIALIZED), _current_term(0), _group_id(group_id), _server_id(peer_id),
      _conf_ctx(this), _log_storage(nullptr), _stable_storage(nullptr), _closure_queue(nullptr),
      _config_manager(nullptr), _log_manager(nullptr), _fsm_caller(nullptr),
      _ballot_box(nullptr), _snapshot_executor(nullptr), _vote_triggered(false),
      _waking_candidate(0),
      _has_apply_queue(false), _last_election_timeout_timestamp(0), _node_readonly(false),
      _majority_nodes_readonly(false), _transfer_timer(0), _stop_transfer_arg(nullptr),
      _append_entries_cache(nullptr), _append_entries_cache_version(0),
      _quorum_may_dead(false), _init_called(false),
      _fsm_caller_started(false) {
    char buf[64];
    snprintf(buf, sizeof(buf), "_%d", peer_id.idx);
    _v_group_id = group_id + buf;
    AddRef();
    g_num_nodes << 1;
}

NodeImpl::NodeImpl() : NodeImpl(GroupId(), PeerId()) {}

NodeImpl::~NodeImpl() {
    if (_has_apply_queue) {
        zthread::execution_queue_stop(_apply_queue_id);
        zthread::execution_queue_join(_apply_queue_id);
    }
    // Only an empty cache can be left: every parked call holds a node reference through the
    // cache's timer.
    delete _append_entries_cache;
    _append_entries_cache = nullptr;
    // The snapshot executor works through the log manager and the state-machine caller.
    delete _snapshot_executor;
    _snapshot_executor = nullptr;
    // The log manager reports to the state-machine caller: it goes first.
    delete _config_manager;
    _config_manager = nullptr;
    delete _log_manager;
    _log_manager = nullptr;
    delete _fsm_caller;
    _fsm_caller = nullptr;
    delete _ballot_box;
    _ballot_box = nullptr;
    delete _closure_queue;
    _closure_queue = nullptr;
    if (_options.node_owns_log_storage) {
        delete _log_storage;
    }
    _log_storage = nullptr;
    delete _stable_storage;
    _stable_storage = nullptr;
    if (_options.node_owns_fsm) {
        delete _options.fsm;
        _options.fsm = nullptr;
    }
    g_num_nodes << -1;
}


PeerId NodeImpl::leader_id() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    return _leader_id;
}

bool NodeImpl::is_leader() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    return _state == STATE_LEADER;
}

State NodeImpl::state() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    return _state;
}

int64_t NodeImpl::current_term() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    return _current_term;
}

ConfigurationEntry NodeImpl::current_conf() {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    return _conf;
}

// ---- init ----

int NodeImpl::init_log_storage() {
    CHECK(_fsm_caller);
    if (_options.log_storage != nullptr) {
        _log_storage = _options.log_storage;
    } else {
        _log_storage = LogStorage::create(_options.log_uri);
    }
    if (_log_storage == nullptr) {
        LOG(ERROR) << NODE_PREFIX << " find log storage failed, uri " << _options.log_uri;
        return -1;
    }
    _log_manager = new LogManager();
    LogManagerOptions log_manager_options;
    log_manager_options.log_storage = _log_storage;
    log_manager_options.configuration_manager = _config_manager;
    log_manager_options.fsm_caller = _fsm_caller;
    return _log_manager->init(log_manager_options);
}

void NodeImpl::after_shutdown(NodeImpl* node) { node->after_shutdown(); }

namespace {

class AfterShutdownClosure : public Closure {
public:
    explicit AfterShutdownClosure(NodeImpl* node) : _node(node) {}
    void Run() override;

private:
    NodeImpl* _node;
};

}  // namespace

int NodeImpl::init_fsm_caller(const LogId& bootstrap_id) {
    CHECK(_fsm_caller);
    _closure_queue = new ClosureQueue(_options.usercode_in_pthread);
    AddRef();
    Closure* after = new AfterShutdownClosure(this);
    FSMCallerOptions fsm_options;
    fsm_options.log_manager = _log_manager;
    fsm_options.fsm = _options.fsm;
    fsm_options.after_shutdown = after;
    fsm_options.closure_queue = _closure_queue;
    fsm_options.node = this;
    fsm_options.usercode_in_pthread = _options.usercode_in_pthread;
    fsm_options.bootstrap_id = bootstrap_id;
    fsm_options.state_machine_running = true;
    const int rc = _fsm_caller->init(fsm_options);
    if (rc != 0) {
        delete after;
        Release();
        return rc;
    }
    _fsm_caller_started = true;
    return 0;
}

int NodeImpl::init_snapshot_storage() {
    if (_options.snapshot_uri.empty()) {
        return 0;
    }
    _snapshot_executor = new SnapshotExecutor;
    SnapshotExecutorOptions options;
    options.uri = _options.snapshot_uri;
    options.fsm_caller = _fsm_caller;
    options.node = this;
    options.log_manager = _log_manager;
    options.init_term = _current_term;
    options.addr = _server_id.addr;
    options.filter_before_copy_remote = _options.filter_before_copy_remote;
    options.usercode_in_pthread = _options.usercode_in_pthread;
    if (_options.snapshot_file_system_adaptor != nullptr) {
        options.file_system_adaptor = *_options.snapshot_file_system_adaptor;
    }
    if (_options.snapshot_throttle != nullptr) {
        options.snapshot_throttle = *_options.snapshot_throttle;
    }
    return _snapshot_executor->init(options);
}

int NodeImpl::init_stable_storage() {
    _stable_storage = StableStorage::create(_options.stable_uri);
    if (_stable_storage == nullptr) {
        LOG(ERROR) << NODE_PREFIX << " failed to create stable storage, uri "
                   << _options.stable_uri;
        return ENOENT;
    }
    base::Status st = _stable_storage->init();
    if (!st.ok()) {
        LOG(ERROR) << NODE_PREFIX << " failed to init stable storage, uri " << _options.stable_uri
                   << ", error " << st;
        return st.error_code();
    }
    st = _stable_storage->get_term_and_votedfor(&_current_term, &_voted_id, _v_group_id);
    if (!st.ok()) {
        LOG(ERROR) << NODE_PREFIX << " failed to get term and voted_id when init statble storage,"
                   << " uri " << _options.stable_uri << ", error " << st;
        return st.error_code();
    }
    const LogId last = _log_manager->last_log_id();
    if (_current_term < last.term) {
        LOG(WARNING) << NODE_PREFIX << " init with invalid term: current_term is "
                     << _current_term << " but last log term is " << last.term
                     << ". Raft will use a newer term to avoid corner cases";
        _current_term = last.term + 1;
        _voted_id.reset();
        st = _stable_storage->set_term_and_votedfor(_current_term, _voted_id, _v_group_id);
        if (!st.ok()) {
            LOG(ERROR) << NODE_PREFIX
                       << " fail to set_term_and_votedfor when correct its term, error: " << st;
            return st.error_code();
        }
    }
    return 0;
}

int NodeImpl::init(const NodeOptions& options) {
    if (_init_called) {
        LOG(ERROR) << NODE_PREFIX << " is initialized already";
        return -1;
    }
    _init_called = true;
    _options = options;
    if (_server_id.addr.ip.s_addr == INADDR_ANY) {
        LOG(ERROR) << "Group " << _group_id << " Node can't started from IP_ANY";
        return -1;
    }
    if (!NodeManager::GetInstance()->server_exists(_server_id.addr)) {
        LOG(ERROR) << "Group " << _group_id << " No RPC Server attached to "
                   << _server_id.addr << ", did you forget to call raft::add_service()?";
        return -1;
    }
    // A period of 0 would make the election timer fire without pause.
    if (_options.election_timeout_ms < FLAGS_raft_election_heartbeat_factor) {
        LOG(ERROR) << NODE_PREFIX << " election_timeout_ms=" << _options.election_timeout_ms
                   << " is below raft_election_heartbeat_factor="
                   << FLAGS_raft_election_heartbeat_factor;
        return -1;
    }
    if (_options.max_clock_drift_ms < 0) {
        LOG(ERROR) << NODE_PREFIX << " max_clock_drift_ms=" << _options.max_clock_drift_ms
                   << " is negative";
        return -1;
    }
    if (_options.fsm == nullptr) {
        LOG(ERROR) << NODE_PREFIX << " fsm is NULL";
        return -1;
    }
    _election_timer.init(this,
                         _options.election_timeout_ms / FLAGS_raft_election_heartbeat_factor);
    _vote_timer.init(this, _options.election_timeout_ms + _options.max_clock_drift_ms);
    _stepdown_timer.init(this, _options.election_timeout_ms);
    _snapshot_timer.init(this, _options.snapshot_interval_s * 1000);
    _config_manager = new ConfigurationManager();
    zthread::ExecutionQueueOptions queue_options;
    if (zthread::execution_queue_start(&_apply_queue_id, &queue_options, execute_applying_tasks,
                                       this) != 0) {
        LOG(ERROR) << NODE_PREFIX << " fail to start execution_queue";
        return -1;
    }
    _has_apply_queue = true;
    _fsm_caller = new FSMCaller();
    _leader_lease.init(_options.election_timeout_ms);
    _follower_lease.init(_options.election_timeout_ms, _options.max_clock_drift_ms);
    if (init_log_storage() != 0) {
        LOG(ERROR) << NODE_PREFIX << " init_log_storage failed";
        return -1;
    }
    if (init_fsm_caller(LogId(0, 0)) != 0) {
        LOG(ERROR) << NODE_PREFIX << " init_fsm_caller failed";
        return -1;
    }
    _ballot_box = new BallotBox();
    BallotBoxOptions ballot_box_options;
    ballot_box_options.waiter = _fsm_caller;
    ballot_box_options.closure_queue = _closure_queue;
    if (_ballot_box->init(ballot_box_options) != 0) {
        LOG(ERROR) << NODE_PREFIX << " init _ballot_box failed";
        return -1;
    }
    if (init_snapshot_storage() != 0) {
        LOG(ERROR) << NODE_PREFIX << " init_snapshot_storage failed";
        return -1;
    }
    const base::Status consistency = _log_manager->check_consistency();
    if (!consistency.ok()) {
        LOG(ERROR) << NODE_PREFIX << " is initialized with inconsitency log: " << consistency;
    }
    _conf.id = LogId();
    if (_log_manager->last_log_index() < 1) {
        _conf.conf = _options.initial_conf;
    } else {
        _log_manager->check_and_set_configuration(&_conf);
    }
    if (init_stable_storage() != 0) {
        LOG(ERROR) << NODE_PREFIX << " init_stable_storage failed";
        return -1;
    }
    ReplicatorGroupOptions group_options;
    group_options.heartbeat_timeout_ms =
        std::max(_options.election_timeout_ms / FLAGS_raft_election_heartbeat_factor, 10);
    group_options.election_timeout_ms = _options.election_timeout_ms;
    group_options.log_manager = _log_manager;
    group_options.ballot_box = _ballot_box;
    group_options.node = this;
    if (_snapshot_executor != nullptr) {
        group_options.snapshot_storage = _snapshot_executor->snapshot_storage();
    }
    if (_options.snapshot_throttle != nullptr) {
        group_options.snapshot_throttle = _options.snapshot_throttle->get();
    }
    _replicator_group.init(NodeId(_group_id, _server_id), group_options);

    NodeLock lck(_mutex);
    _state = STATE_FOLLOWER;
    const LogId last = _log_manager->last_log_id();
    LOG(INFO) << NODE_PREFIX << " init," << " term: " << _current_term << " last_log_id: "
              << "(index=" << last.index << ",term=" << last.term << ")"
              << " conf: " << _conf.conf << " old_conf: " << _conf.old_conf;
    if (_snapshot_executor != nullptr && _options.snapshot_interval_s > 0) {
        VLOG(89) << NODE_PREFIX << " term " << _current_term << " start snapshot_timer";
        _snapshot_timer.start();
    }
    if (!_conf.empty()) {
        step_down(_current_term, false, base::Status::OK());
    }
    lck.unlock();
    if (!NodeManager::GetInstance()->add(this)) {
        LOG(ERROR) << "NodeManager add " << _group_id << ":" << _server_id << " failed";
        return -1;
    }
    lck.lock();
    if (_conf.stable() && _conf.conf.size() == 1u && _conf.conf.contains(_server_id)) {
        elect_self(&lck);
    }
    return 0;
}

// ---- bootstrap ----

int NodeImpl::bootstrap(const BootstrapOptions& options) {
    if (options.last_log_index <= 0) {
        if (options.group_conf.empty()) {
            LOG(ERROR) << "bootstraping an empty node makes no sense";
            return -1;
        }
    } else if (options.group_conf.empty() || options.fsm == nullptr) {
        LOG(ERROR) << "Invalid arguments for " << "bootstrap" << "group_conf="
                   << options.group_conf << " fsm=" << options.fsm
                   << " while last_log_index=" << options.last_log_index;
        return -1;
    }
    const LogId bootstrap_id =
        options.last_log_index > 0 ? LogId(options.last_log_index, 1) : LogId(0, 0);
    _options.fsm = options.fsm;
    _options.node_owns_fsm = options.node_owns_fsm;
    _options.usercode_in_pthread = options.usercode_in_pthread;
    _options.log_uri = options.log_uri;
    _options.stable_uri = options.stable_uri;
    _options.snapshot_uri = options.snapshot_uri;
    _config_manager = new ConfigurationManager();
    _fsm_caller = new FSMCaller();
    if (init_log_storage() != 0) {
        LOG(ERROR) << "Fail to init log_storage from " << _options.log_uri;
        return -1;
    }
    if (init_stable_storage() != 0) {
        LOG(ERROR) << "Fail to init stable_storage from " << _options.stable_uri;
        return -1;
    }
    if (_current_term == 0) {
        _current_term = 1;
        const base::Status st =
            _stable_storage->set_term_and_votedfor(1, PeerId(), _v_group_id);
        if (!st.ok()) {
            LOG(ERROR) << "Fail to set term and votedfor when bootstrap, error: " << st;
            return -1;
        }
    }
    if (options.fsm != nullptr && init_fsm_caller(bootstrap_id) != 0) {
        LOG(ERROR) << "Fail to init fsm_caller";
        return -1;
    }
    if (options.last_log_index > 0) {
        // The state up to last_log_index lives only in the state machine: a snapshot of it
        // becomes the group's history before the first configuration entry.
        if (init_snapshot_storage() != 0) {
            LOG(ERROR) << "Fail to init snapshot_storage from " << _options.snapshot_uri;
            return -1;
        }
        SynchronizedClosure done;
        _snapshot_executor->do_snapshot(&done);
        done.wait();
        if (!done.status().ok()) {
            LOG(ERROR) << "Fail to save snapshot " << done.status() << " from "
                       << _options.snapshot_uri;
            return -1;
        }
    }
    if (_log_manager->first_log_index() != options.last_log_index + 1 ||
        _log_manager->last_log_index() != options.last_log_index) {
        LOG(ERROR) << "Fail to bootstrap: the log holds [" << _log_manager->first_log_index()
                   << ", " << _log_manager->last_log_index() << "], expected an empty log after "
                   << options.last_log_index;
        return -1;
    }
    LogEntry* entry = new LogEntry();
    entry->AddRef();
    entry->id.term = _current_term;
    entry->type = ENTRY_TYPE_CONFIGURATION;
    entry->peers = new std::vector<PeerId>;
    options.group_conf.list_peers(entry->peers);
    std::vector<LogEntry*> entries;
    entries.push_back(entry);
    BootstrapStableClosure done;
    _log_manager->append_entries(&entries, &done);
    done.wait();
    if (!done.status().ok()) {
        LOG(ERROR) << "Fail to append configuration";
        return -1;
    }
    return 0;
}

// ---- shutdown ----

void AfterShutdownClosure::Run() {
    NodeImpl::after_shutdown(_node);
    delete this;
}

void NodeImpl::shutdown(Closure* done) {
    NodeLock lck(_mutex);
    LOG(INFO) << NODE_PREFIX << " shutdown, current_term " << _current_term << " state "
              << state2str(_state);
    if (_state < STATE_SHUTTING) {
        NodeManager::GetInstance()->remove(this);
        if (_state <= STATE_FOLLOWER) {
            step_down(_current_term, _state == STATE_LEADER,
                      base::Status(ESHUTDOWN, "Raft node is going to quit."));
        }
        _state = STATE_SHUTTING;
        _election_timer.destroy();
        _vote_timer.destroy();
        _stepdown_timer.destroy();
        _snapshot_timer.destroy();
        if (_snapshot_executor != nullptr) {
            _snapshot_executor->shutdown();
        }
        if (_log_manager != nullptr) {
            _log_manager->shutdown();
        }
        if (_fsm_caller_started) {
            _fsm_caller->shutdown();
        } else {
            // Nothing will report the end of the shutdown: the node never ran.
            _state = STATE_SHUTDOWN;
            lck.unlock();
            if (done != nullptr) {
                done->status().set_error(EINVAL, "Raft node was never initialized");
                run_closure_in_zthread(done);
            }
            return;
        }
        if (done != nullptr) {
            _shutdown_continuations.push_back(done);
        }
        return;
    }
    if (_state == STATE_SHUTTING) {
        if (done != nullptr) {
            _shutdown_continuations.push_back(done);
        }
        return;
    }
    lck.unlock();
    if (done != nullptr) {
        if (!_fsm_caller_started) {
            done->status().set_error(EINVAL, "Raft node was never initialized");
        }
        run_closure_in_zthread(done);
    }
}

void NodeImpl::after_shutdown() {
    std::vector<Closure*> continuations;
    {
        std::lock_guard<zthread::Mutex> lck(_mutex);
        CHECK_EQ(STATE_SHUTTING, _state);
        _state = STATE_SHUTDOWN;
        continuations.swap(_shutdown_continuations);
    }
    Release();
    for (Closure* done : continuations) {
        if (done != nullptr) {
            run_closure_in_zthread(done);
        }
    }
}

void NodeImpl::join() {
    if (_snapshot_executor != nullptr) {
        _snapshot_executor->join();
    }
    if (_fsm_caller_started) {
        _fsm_caller->join();
    }
    Replicator::join(_waking_candidate);
}

void NodeImpl::on_error(const Error& e) {
    LOG(WARNING) << NODE_PREFIX << " got error=" << e;
    if (_fsm_caller_started) {
        _fsm_caller->on_error(e);
    }
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (_state <= STATE_FOLLOWER) {
        step_down(_current_term, _state == STATE_LEADER,
                  base::Status(EBADNODE, "Raft node(leader or candidate) is in error."));
    }
    if (_state < STATE_ERROR) {
        _state = STATE_ERROR;
    }
}

// ---- proposals ----

void log_slow_append(const char* role, const IOMetric& metric, const NodeId& node_id,
                     int64_t first_index, int64_t last_index) {
    const int64_t latency_us = base::cpuwide_time_us() - metric.start_time_us;
    if (!FLAGS_raft_trace_append_entry_latency ||
        latency_us <= FLAGS_raft_append_entry_high_lat_us) {
        return;
    }
    LOG(WARNING) << role << " append entry latency us " << latency_us << " greater than "
                 << FLAGS_raft_append_entry_high_lat_us
                 << " zthread_queue_time_us: " << metric.zthread_queue_time_us
                 << " open_segment_time_us: " << metric.open_segment_time_us
                 << " append_entry_time_us: " << metric.append_entry_time_us
                 << " sync_segment_time_us: " << metric.sync_segment_time_us << " node "
                 << node_id << " log_index [" << first_index << ", " << last_index << "]";
}

LeaderStableClosure::LeaderStableClosure(const NodeId& node_id, size_t nentries,
                                         BallotBox* ballot_box)
    : _node_id(node_id), _nentries(nentries), _ballot_box(ballot_box) {}

void LeaderStableClosure::Run() {
    const int64_t first = _first_log_index;
    const int64_t last = first + int64_t(_nentries) - 1;
    if (status().ok()) {
        if (_ballot_box != nullptr && _nentries > 0) {
            _ballot_box->commit_at(first, last, _node_id.peer_id);
        }
        log_slow_append("leader", metric, _node_id, first, last);
    } else {
        LOG(ERROR) << "node " << _node_id << " append [" << first << ", " << last << "] failed";
    }
    delete this;
}

void NodeImpl::apply(const Task& task) {
    LogEntry* entry = new LogEntry();
    entry->AddRef();
    if (task.data != nullptr) {
        entry->data.swap(*task.data);
    }
    LogEntryAndClosure m{entry, task.done, task.expected_term};
    if (!_has_apply_queue ||
        zthread::execution_queue_execute(_apply_queue_id, m, &zthread::TASK_OPTIONS_INPLACE) !=
            0) {
        if (task.done != nullptr) {
            task.done->status().set_error(EPERM, "Node is down");
            run_closure_in_zthread(task.done);
        }
        entry->Release();
    }
}

int NodeImpl::execute_applying_tasks(void* meta, zthread::TaskIterator<LogEntryAndClosure>& iter) {
    if (iter.is_queue_stopped()) {
        return 0;
    }
    NodeImpl* node = static_cast<NodeImpl*>(meta);
    const size_t batch_size = size_t(FLAGS_raft_apply_batch);
    std::unique_ptr<LogEntryAndClosure[]> heap_tasks;
    LogEntryAndClosure stack_tasks[256];
    LogEntryAndClosure* tasks = stack_tasks;
    if (batch_size > 256) {
        heap_tasks.reset(new LogEntryAndClosure[batch_size]);
        tasks = heap_tasks.get();
    }
    size_t cur = 0;
    for (; iter; ++iter) {
        if (cur == batch_size) {
            node->apply(tasks, cur);
            cur = 0;
        }
        tasks[cur++] = *iter;
    }
    if (cur > 0) {
        node->apply(tasks, cur);
    }
    return 0;
}

void NodeImpl::apply(LogEntryAndClosure* tasks, size_t size) {
    g_apply_tasks_batch_counter << int64_t(size);
    std::vector<LogEntry*> entries;
    entries.reserve(size);
    NodeLock lck(_mutex);
    base::Status st;
    if (_state != STATE_LEADER) {
        if (_state == STATE_TRANSFERRING) {
            st.set_error(EBUSY, "is transferring leadership");
        } else {
            st.set_error(EPERM, "is not leader");
        }
    } else if (_node_readonly || _majority_nodes_readonly) {
        st.set_error(EREADONLY, "readonly mode reject new user logs");
    }
    if (!st.ok()) {
        lck.unlock();
        VLOG(89) << NODE_PREFIX << " can't apply : " << st;
        for (size_t i = 0; i < size; ++i) {
            tasks[i].entry->Release();
            if (tasks[i].done != nullptr) {
                tasks[i].done->status() = st;
                run_closure_in_zthread(tasks[i].done);
            }
        }
        return;
    }
    for (size_t i = 0; i < size; ++i) {
        if (tasks[i].expected_term != -1 && tasks[i].expected_term != _current_term) {
            VLOG(89) << NODE_PREFIX << " can't apply taks whose expected_term="
                     << tasks[i].expected_term << " doesn't match current_term=" << _current_term;
            if (tasks[i].done != nullptr) {
                tasks[i].done->status().set_error(
                    EPERM, "expected_term=%ld doesn't match current_term=%ld",
                    tasks[i].expected_term, _current_term);
                run_closure_in_zthread(tasks[i].done);
            }
            tasks[i].entry->Release();
            continue;
        }
        entries.push_back(tasks[i].entry);
        tasks[i].entry->id.term = _current_term;
        tasks[i].entry->type = ENTRY_TYPE_DATA;
        _ballot_box->append_pending_task(_conf.conf,
                                         _conf.stable() ? nullptr : &_conf.old_conf,
                                         tasks[i].done);
    }
    _log_manager->append_entries(
        &entries, new LeaderStableClosure(NodeId(_group_id, _server_id), entries.size(),
                                          _ballot_box));
    _log_manager->check_and_set_configuration(&_conf);
}

}  // namespace raft
