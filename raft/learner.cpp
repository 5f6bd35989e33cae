#include "raft/learner.h"

#include <errno.h>
#include <time.h>

#include <memory>
#include <mutex>

#include <gflags/gflags.h>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "raft/fsm_caller.h"
#include "raft/learner_explore.h"
#include "raft/log_entry.h"
#include "raft/log_fetcher.h"
#include "raft/log_manager.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "raft/snapshot_executor.h"
#include "raft/storage.h"
#include "raft/util.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/parallel_channel.h"

namespace raft {

DEFINE_int32(raft_learner_req_timeout_ms, 500, "Timeout of learner rpc requests");
DEFINE_bool(raft_learner_fetch_log_if_necessary, false,
            "fetch log if peer's first_log_index < _last_log_index");

#define LEARNER_PREFIX "node " << _group_id << ":" << _server_id

typedef std::unique_lock<zthread::Mutex> LearnerLock;

// ---- timers ----

int LearnerTimer::init(LearnerImpl* learner, int timeout_ms) {
    RepeatedTimerTask::init(timeout_ms);
    _learner = learner;
    _learner->AddRef();
    return 0;
}

void LearnerTimer::on_destroy() {
    if (_learner != nullptr) {
        _learner->Release();
        _learner = nullptr;
    }
}

void FetchLogTimer::run() { _learner->fetch_log(); }

void LearnerSnapshotTimer::run() { _learner->snapshot(nullptr); }

int LearnerSnapshotTimer::adjust_timeout_ms(int timeout_ms) {
    if (!_first_schedule) {
        return timeout_ms;
    }
    _first_schedule = false;
    if (timeout_ms <= 0) {
        return timeout_ms;
    }
    return int(base::fast_rand_less_than(uint64_t(timeout_ms))) + 1;
}

// ---- completions ----

// Commits the entries once the log manager has stored them: a learner commits exactly what it
// has stored.
class LearnerStableClosure : public LogManager::StableClosure {
public:
    LearnerStableClosure(LearnerImpl* learner, size_t nentries)
        : _learner(learner), _nentries(nentries) {
        _learner->AddRef();
    }
    ~LearnerStableClosure() override { _learner->Release(); }
    void Run() override {
        const int64_t last = _first_log_index + int64_t(_nentries) - 1;
        if (status().ok()) {
            _learner->commit_at(_first_log_index, last);
        } else {
            LOG(ERROR) << "node " << _learner->_group_id << ":" << _learner->_server_id
                       << " append [" << _first_log_index << ", " << last << "] failed";
        }
        delete this;
    }

private:
    LearnerImpl* _learner;
    size_t _nentries;
};

namespace {

class LearnerAfterShutdownClosure : public Closure {
public:
    explicit LearnerAfterShutdownClosure(LearnerImpl* learner, void (*fn)(LearnerImpl*))
        : _learner(learner), _fn(fn) {}
    void Run() override {
        _fn(_learner);
        delete this;
    }

private:
    LearnerImpl* _learner;
    void (*_fn)(LearnerImpl*);
};

void fail_in_zthread(Closure* done, int code, const char* text) {
    if (done == nullptr) {
        return;
    }
    done->status().set_error(code, "%s", text);
    run_closure_in_zthread(done);
}

}  // namespace

// ---- life cycle ----

LearnerImpl::LearnerImpl(const GroupId& group_id, const PeerId& server_id)
    : _group_id(group_id), _server_id(server_id), _config_manager(nullptr),
      _log_storage(nullptr), _log_manager(nullptr), _snapshot_executor(nullptr),
      _fsm_caller(nullptr), _closure_queue(false), _fsm_caller_started(false),
      _state(STATE_UNINITIALIZED), _last_committed_index(0), _last_log_index(0),
      _read_barrier(0), _fetching_snapshot_index(0), _learn_timer(0) {
    AddRef();
}

LearnerImpl::~LearnerImpl() {
    // The log manager's disk thread may still hold the caller; both go only after the shutdown.
    delete _log_manager;
    _log_manager = nullptr;
    delete _snapshot_executor;
    delete _fsm_caller;
    delete _config_manager;
    if (_options.node_owns_log_storage) {
        delete _log_storage;
    }
    if (_options.node_owns_fsm) {
        delete _options.fsm;
    }
}

int LearnerImpl::init_log_storage() {
    if (_options.log_storage != nullptr) {
        _log_storage = _options.log_storage;
    } else {
        _log_storage = LogStorage::create(_options.log_uri);
    }
    if (_log_storage == nullptr) {
        LOG(ERROR) << LEARNER_PREFIX << " find log storage failed, uri " << _options.log_uri;
        return -1;
    }
    _log_manager = new LogManager();
    LogManagerOptions options;
    options.log_storage = _log_storage;
    options.configuration_manager = _config_manager;
    options.fsm_caller = _fsm_caller;
    return _log_manager->init(options);
}

void LearnerImpl::after_shutdown(LearnerImpl* learner) { learner->after_shutdown(); }

int LearnerImpl::init_fsm_caller() {
    AddRef();
    Closure* after = new LearnerAfterShutdownClosure(this, &LearnerImpl::after_shutdown);
    FSMCallerOptions options;
    options.log_manager = _log_manager;
    options.fsm = _options.fsm;
    options.after_shutdown = after;
    options.closure_queue = &_closure_queue;
    options.node = nullptr;
    options.usercode_in_pthread = _options.usercode_in_pthread;
    options.bootstrap_id = LogId(0, 0);
    options.state_machine_running = _options.learner_auto_load_applied_logs;
    const int rc = _fsm_caller->init(options);
    if (rc != 0) {
        delete after;
        Release();
        return rc;
    }
    _fsm_caller_started = true;
    return 0;
}

int LearnerImpl::init_snapshot_storage() {
    if (_options.snapshot_uri.empty()) {
        return 0;
    }
    _snapshot_executor = new SnapshotExecutor;
    SnapshotExecutorOptions options;
    options.uri = _options.snapshot_uri;
    options.fsm_caller = _fsm_caller;
    options.node = nullptr;
    options.log_manager = _log_manager;
    options.init_term = 0;
    options.addr = _server_id.addr;
    options.filter_before_copy_remote = _options.filter_before_copy_remote;
    options.usercode_in_pthread = _options.usercode_in_pthread;
    if (_options.snapshot_file_system_adaptor != nullptr) {
        options.file_system_adaptor = *_options.snapshot_file_system_adaptor;
    }
    if (_options.snapshot_throttle != nullptr) {
        options.snapshot_throttle = *_options.snapshot_throttle;
    }
    options.learner_auto_load_applied_logs = _options.learner_auto_load_applied_logs;
    return _snapshot_executor->init(options);
}

int LearnerImpl::init(const NodeOptions& options) {
    _options = options;
    _config_manager = new ConfigurationManager();
    _fsm_caller = new FSMCaller();
    if (init_log_storage() != 0) {
        LOG(ERROR) << LEARNER_PREFIX << " init_log_storage failed";
        return -1;
    }
    if (init_fsm_caller() != 0) {
        LOG(ERROR) << LEARNER_PREFIX << " init_fsm_caller failed";
        return -1;
    }
    if (init_snapshot_storage() != 0) {
        LOG(ERROR) << LEARNER_PREFIX << " init_snapshot_storage failed";
        return -1;
    }
    base::Status st;
    if (_options.learner_auto_load_applied_logs || _options.snapshot_uri.empty()) {
        st = _log_manager->check_consistency();
    } else if (_snapshot_executor == nullptr) {
        LOG(ERROR) << LEARNER_PREFIX << " _snapshot_executor is NULL";
        return -1;
    } else {
        st = _snapshot_executor->check_snapshot_consistency();
    }
    if (!st.ok()) {
        LOG(ERROR) << LEARNER_PREFIX << " is initialized with inconsitency log: " << st;
        return -1;
    }
    LearnerLock lck(_mutex);
    if (_log_manager->last_log_index() > 0) {
        _log_manager->check_and_set_configuration(&_conf);
    }
    if (!_options.initial_conf.empty() && !_options.initial_conf.equals(_conf.conf)) {
        _conf.conf = _options.initial_conf;
        _conf.id = LogId(0, 0);
    }
    if (_conf.conf.empty()) {
        LOG(ERROR) << LEARNER_PREFIX << " init failed with empty conf";
        return -1;
    }
    _last_log_index = _log_manager->last_log_index();
    lck.unlock();
    commit_at(_last_committed_index + 1, _last_log_index);
    lck.lock();
    _state = STATE_LEARNER;
    LOG(INFO) << LEARNER_PREFIX << " init," << " last_log_id: " << _log_manager->last_log_id()
              << " conf: " << _conf.conf << " old_conf: " << _conf.old_conf;
    _fetch_log_timer.init(this, _options.fetch_log_interval_ms);
    _snapshot_timer.init(this, _options.snapshot_interval_s * 1000);
    if (_snapshot_executor != nullptr && _options.snapshot_interval_s > 0) {
        VLOG(89) << LEARNER_PREFIX << " start snapshot_timer";
        _snapshot_timer.start();
    }
    lck.unlock();
    if (!NodeManager::GetInstance()->add(this)) {
        LOG(ERROR) << "NodeManager add " << _group_id << ":" << _server_id << " failed";
        return -1;
    }
    AddRef();  // the learn cycle's
    on_learn(this);
    return 0;
}

void LearnerImpl::shutdown(Closure* done) {
    LOG(INFO) << LEARNER_PREFIX << " shutdown";
    // The fetcher holds a reference on the learner: kept past the shutdown, the pair would never
    // be released. A fetch in flight keeps its own reference on the fetcher.
    scoped_refptr<LogFetcher> fetcher;
    LearnerLock lck(_mutex);
    if (_state < STATE_SHUTTING) {
        NodeManager::GetInstance()->remove(this);
        _state = STATE_SHUTTING;
        unsafe_stop_learn_timer();
        _fetch_log_timer.destroy();
        _snapshot_timer.destroy();
        fetcher.swap(_log_fetcher);
        if (_log_manager != nullptr) {
            _log_manager->shutdown();
        }
        if (_snapshot_executor != nullptr) {
            _snapshot_executor->shutdown();
        }
        if (_fsm_caller_started) {
            _fsm_caller->shutdown();
        } else {
            // The caller never started, so after_shutdown will not come: the shutdown is complete
            // now, and every waiting closure runs.
            _state = STATE_SHUTDOWN;
            std::vector<Closure*> continuations;
            continuations.swap(_shutdown_continuations);
            lck.unlock();
            for (Closure* c : continuations) {
                run_closure_in_zthread(c);
            }
            if (done != nullptr) {
                run_closure_in_zthread(done);
            }
            return;
        }
    }
    if (_state == STATE_SHUTDOWN) {
        lck.unlock();
        if (done != nullptr) {
            run_closure_in_zthread(done);
        }
        return;
    }
    if (done != nullptr) {
        _shutdown_continuations.push_back(done);
    }
}

void LearnerImpl::after_shutdown() {
    std::vector<Closure*> continuations;
    {
        LearnerLock lck(_mutex);
        if (_state != STATE_SHUTTING) {
            LOG(ERROR) << "Check failed: STATE_SHUTTING == _state";
        }
        _state = STATE_SHUTDOWN;
        continuations.swap(_shutdown_continuations);
    }
    Release();
    for (Closure* c : continuations) {
        run_closure_in_zthread(c);
    }
}

void LearnerImpl::join() {
    if (_fsm_caller != nullptr && _fsm_caller_started) {
        _fsm_caller->join();
    }
    if (_snapshot_executor != nullptr) {
        _snapshot_executor->join();
    }
}

// ---- learn cycle ----

void LearnerImpl::on_learn(void* arg) {
    LearnerImpl* learner = static_cast<LearnerImpl*>(arg);
    learner->stop_learn_timer();
    zthread_t tid;
    if (zthread_start_background(&tid, nullptr, learn, learner) != 0) {
        PLOG(ERROR) << "Fail to start zthread";
        learn(learner);
    }
}

void* LearnerImpl::learn(void* arg) {
    LearnerImpl* learner = static_cast<LearnerImpl*>(arg);
    PeerId peer;
    int64_t last_committed_index = 0;
    int64_t last_snapshot_index = 0;
    int64_t peer_first_log_index = 0;
    const char* error = nullptr;
    if (learner->explore_learning_info(&peer, &last_committed_index, &last_snapshot_index,
                                       &peer_first_log_index) != 0) {
        error = "Fail to explore_learning_info";
    } else if (learner->tail_snapshot(peer, last_snapshot_index, peer_first_log_index) != 0) {
        error = "Fail to tail_snapshot";
    } else if (learner->init_log_fetcher(peer) != 0) {
        error = "Fail to init log fetcher";
    }
    if (error != nullptr && learner->start_learn_timer() != 0) {
        learner->step_down(base::Status(-1, "%s", error));
    }
    learner->Release();
    return nullptr;
}

int LearnerImpl::start_learn_timer() {
    LearnerLock lck(_mutex);
    if (!is_active_state(_state) || _learn_timer != 0) {
        return 0;
    }
    AddRef();
    timespec due;
    clock_gettime(CLOCK_REALTIME, &due);
    due.tv_sec += _options.fetch_log_timeout_s;
    if (zthread_timer_add(&_learn_timer, due, on_learn, this) != 0) {
        _learn_timer = 0;
        LOG(ERROR) << LEARNER_PREFIX << " to add learner timer";
        Release();
        return -1;
    }
    return 0;
}

void LearnerImpl::stop_learn_timer() {
    LearnerLock lck(_mutex);
    unsafe_stop_learn_timer();
}

void LearnerImpl::unsafe_stop_learn_timer() {
    if (_learn_timer != 0) {
        if (zthread_timer_del(_learn_timer) == 0) {
            Release();
        }
    }
    _learn_timer = 0;
}

void LearnerImpl::end_fetching_in_background() {
    run_closure_in_zthread(new FetchLogClosure(this));
}

void LearnerImpl::on_fetch_log_error() {
    LearnerLock lck(_mutex);
    if (!is_active_state(_state) || _learn_timer != 0) {
        return;
    }
    _fetch_log_timer.stop();
    _log_fetcher = nullptr;
    lck.unlock();
    const int rc = start_learn_timer();
    if (rc != 0) {
        step_down(base::Status(rc, "Fail to fetch log"));
    }
}

void LearnerImpl::step_down(const base::Status& status) {
    const Error e(ERROR_TYPE_LEARNER, status);
    LOG(WARNING) << LEARNER_PREFIX << " got error=" << e;
    LearnerLock lck(_mutex);
    if (_state < STATE_ERROR) {
        _state = STATE_ERROR;
    }
    _fsm_caller->on_error(e);
}

// ---- committing what was fetched ----

int LearnerImpl::commit_at(int64_t first_index, int64_t last_index) {
    LearnerLock lck(_mutex);
    if (_fetching_snapshot_index != 0) {
        LOG(WARNING) << LEARNER_PREFIX << " skip commit logs [" << first_index << ", "
                     << last_index << "], fetching snapshot " << _fetching_snapshot_index;
        return 0;
    }
    const int64_t committed = _last_committed_index.load(std::memory_order_relaxed);
    if (first_index > committed + 1) {
        LOG(ERROR) << LEARNER_PREFIX << " skip commit logs [" << first_index << ", " << last_index
                   << "], " << "first_log_index larger than next commit index:" << committed + 1;
        _fsm_caller->on_error(Error(ERROR_TYPE_LEARNER, -1, "Fail to commit logs at [%ld, %ld]",
                                    long(first_index), long(last_index)));
        return -1;
    }
    if (last_index > committed) {
        _last_committed_index.store(last_index, std::memory_order_relaxed);
        _fsm_caller->on_committed(last_index);
        LOG(INFO) << LEARNER_PREFIX << " committed logs [" << first_index << ", " << last_index
                  << "]";
    }
    return 0;
}

int LearnerImpl::append_entries(std::vector<LogEntry*>* entries) {
    LearnerLock lck(_mutex);
    if (entries->empty()) {
        LOG(ERROR) << "Check failed: entries->size() > 0. ";
        return -1;
    }
    const int64_t first = entries->front()->id.index;
    if (_fetching_snapshot_index != 0) {
        LOG(WARNING) << LEARNER_PREFIX << " fail to append entries, fetching snapshot "
                     << _fetching_snapshot_index << ", first_log_index " << first;
        return -1;
    }
    if (first != _last_log_index + 1) {
        LOG(WARNING) << LEARNER_PREFIX << " fail to append entries, first_log_index " << first
                     << " is not sequential, last_log_index:" << _last_log_index;
        return -1;
    }
    if (_read_barrier != 0) {
        while (!entries->empty() && entries->back()->id.index > _read_barrier) {
            LogEntry* entry = entries->back();
            LOG(INFO) << LEARNER_PREFIX << " fail to append entry " << entry->id.index
                      << ", encounter read barrier " << _read_barrier;
            entries->pop_back();
            entry->Release();
        }
    }
    const int nentries = int(entries->size());
    if (nentries == 0) {
        return 0;
    }
    _last_log_index = entries->back()->id.index;
    _log_manager->append_entries(entries, new LearnerStableClosure(this, size_t(nentries)));
    if (_log_manager->check_and_set_configuration(&_conf)) {
        const ConfigurationEntry conf = _conf;
        lck.unlock();
        LOG(INFO) << LEARNER_PREFIX << " configuration changed after fetch log, log_id:"
                  << conf.id << ", conf: " << conf.conf << ", old_conf: " << conf.old_conf;
        end_fetching_in_background();
    }
    return nentries;
}

// ---- fetching ----

scoped_refptr<LogFetcher> LearnerImpl::get_log_fetcher() {
    LearnerLock lck(_mutex);
    return _log_fetcher;
}

void LearnerImpl::fetch_log() {
    scoped_refptr<LogFetcher> fetcher = get_log_fetcher();
    if (fetcher != nullptr) {
        fetcher->fetch_log();
    }
}

int LearnerImpl::init_log_fetcher(const PeerId& peer_id) {
    LearnerLock lck(_mutex);
    if (_state >= STATE_ERROR) {
        return 0;
    }
    _log_fetcher = new LogFetcher(_group_id, peer_id, this, _last_log_index,
                                  _options.fetch_log_timeout_s);
    if (_log_fetcher->init() != 0) {
        _log_fetcher = nullptr;
        return -1;
    }
    _fetch_log_timer.start();
    return 0;
}

// ---- exploring and tailing ----

zelno::rpc::ParallelChannel* LearnerImpl::init_rpc_channel() {
    std::vector<PeerId> peers;
    int64_t last_log_index = 0;
    {
        LearnerLock lck(_mutex);
        _conf.conf.list_peers(&peers);
        if (peers.empty()) {
            LOG(WARNING) << LEARNER_PREFIX
                         << " fail to init rpc channel with empty peers set, last_log_index:"
                         << _last_log_index;
            return nullptr;
        }
        last_log_index = _last_log_index;
    }
    std::unique_ptr<zelno::rpc::ParallelChannel> channel(new zelno::rpc::ParallelChannel);
    zelno::rpc::ParallelChannelOptions options;
    if (channel->Init(&options) != 0) {
        LOG(INFO) << LEARNER_PREFIX << " fail to init ParallelChannel";
        return nullptr;
    }
    ExploreMapper* mapper = nullptr;
    ExploreMerger* merger = nullptr;
    for (const PeerId& peer : peers) {
        std::unique_ptr<zelno::rpc::Channel> sub_channel(new zelno::rpc::Channel);
        if (sub_channel->Init(peer.addr, nullptr) != 0) {
            LOG(INFO) << LEARNER_PREFIX << " fail to initialize sub_channel " << peer;
            return nullptr;
        }
        if (mapper == nullptr) {
            mapper = new ExploreMapper(node_id(), peers);
            merger = new ExploreMerger(node_id(), last_log_index, _snapshot_executor == nullptr);
        }
        if (channel->AddChannel(sub_channel.get(), zelno::rpc::OWNS_CHANNEL, mapper, merger) != 0) {
            LOG(INFO) << LEARNER_PREFIX << " fail to AddChannel " << peer;
            return nullptr;
        }
        sub_channel.release();
    }
    return channel.release();
}

ExploreResponse* LearnerImpl::explore_raft_group() {
    std::unique_ptr<zelno::rpc::ParallelChannel> channel(init_rpc_channel());
    if (channel == nullptr) {
        return nullptr;
    }
    ExploreRequest request;
    request.set_group_id(_group_id);
    request.set_peer_id("");
    std::unique_ptr<ExploreResponse> response(new ExploreResponse);
    zelno::rpc::Controller cntl;
    cntl.set_timeout_ms(FLAGS_raft_learner_req_timeout_ms);
    RaftService_Stub stub(channel.get());
    stub.explore(&cntl, &request, response.get(), nullptr);
    if (cntl.Failed()) {
        LOG(WARNING) << LEARNER_PREFIX << " fail to explore_raft_group, " << cntl.ErrorText();
        return nullptr;
    }
    return response.release();
}

int LearnerImpl::explore_learning_info(PeerId* peer_id, int64_t* last_committed_index,
                                       int64_t* last_snapshot_index,
                                       int64_t* peer_first_log_index) {
    if (!is_active_state(state())) {
        return 0;
    }
    std::unique_ptr<ExploreResponse> response(explore_raft_group());
    if (response != nullptr && response->success()) {
        peer_id->parse(response->server_id());
        *last_committed_index = response->last_committed_index();
        *last_snapshot_index = response->last_snapshot_index();
        *peer_first_log_index = response->first_log_index();
        LOG(INFO) << LEARNER_PREFIX << " explored learning info, peer_id:" << *peer_id
                  << ", last_committed_index:" << *last_committed_index
                  << ", last_snapshot_index:" << *last_snapshot_index
                  << " peer_first_log_index:" << *peer_first_log_index;
        return 0;
    }
    Configuration conf;
    {
        LearnerLock lck(_mutex);
        conf = _conf.conf;
    }
    LOG(WARNING) << LEARNER_PREFIX << " fail to explore learning info, nodes:" << conf;
    return -1;
}

int LearnerImpl::tail_snapshot(const PeerId& peer_id, int64_t last_snapshot_index,
                               int64_t peer_first_log_index) {
    LearnerLock lck(_mutex);
    if (!is_active_state(_state)) {
        return 0;
    }
    if (_snapshot_executor == nullptr) {
        LOG(WARNING) << LEARNER_PREFIX << " fail to tail snapshot, snapshot not supported";
        return -1;
    }
    if (_last_log_index >= last_snapshot_index) {
        LOG(INFO) << LEARNER_PREFIX << " skip tail snapshot, last_log_index is higher than "
                  << "snapshot_index," << " last log index:" << _last_log_index
                  << ", snapshot index:" << last_snapshot_index;
        return 0;
    }
    if (FLAGS_raft_learner_fetch_log_if_necessary && peer_first_log_index != 0 &&
        _last_log_index + 1 >= peer_first_log_index) {
        LOG(INFO) << LEARNER_PREFIX << " skip tail snapshot, last_log_index is higher than "
                  << "peer_first_log_index," << " last log index:" << _last_log_index
                  << ", peer first log index:" << peer_first_log_index;
        return 0;
    }
    if (_read_barrier != 0 && _read_barrier < last_snapshot_index) {
        LOG(INFO) << LEARNER_PREFIX << " fail to tail snapshot " << last_snapshot_index
                  << ", encounter read barrier " << _read_barrier;
        return -1;
    }
    _fetching_snapshot_index = last_snapshot_index;
    lck.unlock();
    const int rc = _snapshot_executor->fetch_snapshot(_group_id, peer_id, last_snapshot_index);
    lck.lock();
    // A failed copy clears the index too: left set, it would refuse every commit and append
    // until some later copy succeeded.
    _fetching_snapshot_index = 0;
    if (rc != 0) {
        return -1;
    }
    const int64_t snapshot_index = _snapshot_executor->last_snapshot_index();
    if (_last_log_index < snapshot_index) {
        _last_log_index = snapshot_index;
    }
    if (_last_committed_index.load(std::memory_order_relaxed) < snapshot_index) {
        _last_committed_index.store(snapshot_index, std::memory_order_relaxed);
    }
    if (_log_manager->check_and_set_configuration(&_conf)) {
        const ConfigurationEntry conf = _conf;
        lck.unlock();
        LOG(INFO) << LEARNER_PREFIX << " configuration changed after fetch snapshot, log_id:"
                  << conf.id << ", conf: " << conf.conf << ", old_conf: " << conf.old_conf;
        end_fetching_in_background();
    }
    return 0;
}

// ---- operations of the application ----

void LearnerImpl::snapshot(Closure* done) {
    LOG(INFO) << LEARNER_PREFIX << " starts to do snapshot";
    if (_snapshot_executor != nullptr) {
        _snapshot_executor->do_snapshot(done);
        return;
    }
    fail_in_zthread(done, EINVAL, "Snapshot is not supported");
}

base::Status LearnerImpl::set_read_barrier(int64_t index) {
    LearnerLock lck(_mutex);
    if (index == 0) {
        _read_barrier = 0;
        return base::Status::OK();
    }
    if (index < _last_log_index || index < _fetching_snapshot_index) {
        LOG(INFO) << LEARNER_PREFIX << " fail to set read barrier, barrier index " << index
                  << " is less than last_log_index(" << _last_log_index
                  << ") or fetching_snapshot_index(" << _fetching_snapshot_index << ")";
        return base::Status(EINVAL, "last log or snapshot crosses the barrier");
    }
    _read_barrier = index;
    return base::Status::OK();
}

void LearnerImpl::resume(Closure* done) {
    LOG(INFO) << LEARNER_PREFIX << " starts to do resume";
    const int64_t committed = _last_committed_index.load(std::memory_order_relaxed);
    if (!_options.snapshot_uri.empty()) {
        if (_snapshot_executor == nullptr || _snapshot_executor->snapshot_storage() == nullptr) {
            LOG(ERROR) << LEARNER_PREFIX << " snapshot_executor or snapshot_storage is null";
            fail_in_zthread(done, EINVAL, "snapshot_executor or snapshot_storage is null");
            return;
        }
        if (_snapshot_executor->load_snapshot(committed, done) != 0) {
            LOG(ERROR) << LEARNER_PREFIX << " load_snapshot failed";
            fail_in_zthread(done, EINVAL, "load_snapshot failed");
        }
        return;
    }
    if (_fsm_caller == nullptr) {
        LOG(ERROR) << LEARNER_PREFIX << " fsm_caller is null";
        fail_in_zthread(done, EINVAL, "fsm_caller is null");
        return;
    }
    _fsm_caller->set_state_machine_running(committed);
    if (done != nullptr) {
        done->Run();
    }
}

void LearnerImpl::reset(Closure* done) {
    LOG(INFO) << LEARNER_PREFIX << " starts to do reset";
    if (_fsm_caller == nullptr || _fsm_caller->on_reset(done) != 0) {
        LOG(ERROR) << "reset error";
        fail_in_zthread(done, EINVAL, "reset error");
    }
}

void LearnerImpl::handle_tail_snapshot(zelno::rpc::Controller* cntl,
                                       const TailSnapshotRequest* request,
                                       TailSnapshotResponse* response) {
    if (_snapshot_executor == nullptr) {
        cntl->SetFailed(EINVAL, "Snapshot is not supported");
        return;
    }
    _snapshot_executor->handle_tail_snapshot(cntl, request, response);
}

void LearnerImpl::get_status(NodeStatus* status) {
    if (status == nullptr) {
        return;
    }
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        status->state = _state;
        status->peer_id = _server_id;
        status->readonly = false;
        status->term = 0;
        status->committed_index = _last_committed_index;
    }
    status->pending_index = 0;
    status->pending_queue_size = 0;
    fill_log_status(_log_manager, status);
    if (_fsm_caller != nullptr) {
        status->applying_index = _fsm_caller->applying_index();
    }
    if (_snapshot_executor != nullptr) {
        status->last_snapshot_index = _snapshot_executor->last_snapshot_index();
    }
}

void LearnerImpl::describe(std::ostream& os, bool use_html) {
    State state;
    int64_t conf_index = 0;
    std::vector<PeerId> peers;
    {
        LearnerLock lck(_mutex);
        state = _state;
        conf_index = _conf.id.index;
        _conf.conf.list_peers(&peers);
    }
    const char* newline = use_html ? "<br>" : "\r\n";
    os << "state: " << state2str(state) << newline;
    os << "readonly: " << 0 << newline;
    os << "term: " << 0 << newline;
    os << "conf_index: " << conf_index << newline;
    os << "master_peers:";
    for (const PeerId& peer : peers) {
        os << ' ' << peer;
    }
    os << newline;
    os << "fetch_log_timer: ";
    _fetch_log_timer.describe(os, use_html);
    os << newline;
    os << "snapshot_timer: ";
    _snapshot_timer.describe(os, use_html);
    os << newline;
    _log_manager->describe(os, use_html);
    _fsm_caller->describe(os, use_html);
    if (_snapshot_executor != nullptr) {
        _snapshot_executor->describe(os, use_html);
    }
}

int64_t LearnerImpl::last_log_index() {
    LearnerLock lck(_mutex);
    return _last_log_index;
}

int64_t LearnerImpl::fetching_snapshot_index() {
    LearnerLock lck(_mutex);
    return _fetching_snapshot_index;
}

State LearnerImpl::state() {
    LearnerLock lck(_mutex);
    return _state;
}

// ---- the application's handle ----

Learner::Learner(const GroupId& group_id, const PeerId& peer_id)
    : _impl(new LearnerImpl(group_id, peer_id)) {}

Learner::~Learner() {
    _impl->shutdown(nullptr);
    _impl->join();
    _impl->Release();
}

NodeId Learner::node_id() { return _impl->node_id(); }
int Learner::init(const NodeOptions& options) { return _impl->init(options); }
void Learner::shutdown(Closure* done) { _impl->shutdown(done); }
void Learner::join() { _impl->join(); }
void Learner::snapshot(Closure* done) { _impl->snapshot(done); }
base::Status Learner::set_read_barrier(int64_t index) { return _impl->set_read_barrier(index); }
void Learner::resume(Closure* done) { _impl->resume(done); }
void Learner::reset(Closure* done) { _impl->reset(done); }
void Learner::get_status(NodeStatus* status) { _impl->get_status(status); }

}  // namespace raft
