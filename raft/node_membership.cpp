// raft::NodeImpl: membership changes through the log (catch-up, joint and stable stages) and the
// forced reset of a node's peers.

#include "base/clock.h"
#include "base/logging.h"
#include "raft/ballot_box.h"
#include "raft/node.h"

namespace raft {

namespace {

// Ends one catch-up wait of a membership change; holds a node reference.
class OnCaughtUp : public CatchupClosure {
public:
    OnCaughtUp(NodeImpl* node, int64_t term, const PeerId& peer, int64_t version)
        : _node(node), _term(term), _peer(peer), _version(version) {
        _node->AddRef();
    }
    ~OnCaughtUp() override { _node->Release(); }
    void Run() override {
        _node->on_caughtup(_peer, _term, _version, status());
        delete this;
    }

private:
    NodeImpl* _node;
    int64_t _term;
    PeerId _peer;
    int64_t _version;
};

// Attached to a configuration entry in the ballot box; run by the state-machine caller when the
// entry commits (or with an error when it is dropped).
class ConfigurationChangeDone : public Closure {
public:
    ConfigurationChangeDone(NodeImpl* node, int64_t term, bool leader_start, int64_t lease_epoch)
        : _node(node), _term(term), _leader_start(leader_start), _lease_epoch(lease_epoch) {
        _node->AddRef();
    }
    ~ConfigurationChangeDone() override { _node->Release(); }
    void Run() override {
        if (status().ok()) {
            _node->on_configuration_change_done(_term);
            if (_leader_start) {
                _node->leader_lease_start(_lease_epoch);
                _node->fsm()->on_leader_start(_term);
            }
        }
        delete this;
    }

private:
    NodeImpl* _node;
    int64_t _term;
    bool _leader_start;
    int64_t _lease_epoch;
};

std::ostream& operator<<(std::ostream& os, const std::set<PeerId>& peers) {
    return os << Configuration(peers);
}

}  // namespace

// ---- the change context ----

void NodeImpl::ConfigurationCtx::start(const Configuration& old_conf,
                                       const Configuration& new_conf, Closure* done) {
    CHECK(!is_busy());
    CHECK(_done == nullptr);
    _done = done;
    _stage = STAGE_CATCHING_UP;
    old_conf.list_peers(&_old_peers);
    new_conf.list_peers(&_new_peers);
    Configuration adding;
    Configuration removing;
    new_conf.diffs(old_conf, &adding, &removing);
    _nchanges = int(adding.size() + removing.size());
    LOG(INFO) << "node " << _node->_group_id << ":" << _node->_server_id << " change_peers from "
              << old_conf << " to " << new_conf
              << (adding.empty() ? ", begin removing." : ", begin caughtup.");
    if (adding.empty()) {
        next_stage();
        return;
    }
    adding.list_peers(&_adding_peers);
    for (const PeerId& peer : _adding_peers) {
        if (_node->_replicator_group.add_replicator(peer) != 0) {
            LOG(ERROR) << "node " << _node->node_id() << " start replicator failed, peer "
                       << peer;
            on_caughtup(_version, peer, false);
            return;
        }
        if (_node->wait_caughtup(peer, _version) != 0) {
            LOG(WARNING) << "node " << _node->node_id() << " wait_caughtup failed, peer " << peer;
            on_caughtup(_version, peer, false);
            return;
        }
    }
}

void NodeImpl::ConfigurationCtx::next_stage() {
    CHECK(is_busy());
    switch (_stage) {
    case STAGE_CATCHING_UP:
        if (_nchanges > 1) {
            _stage = STAGE_JOINT;
            Configuration old_conf(_old_peers);
            _node->unsafe_apply_configuration(Configuration(_new_peers), &old_conf, false);
            return;
        }
        // fall through
    case STAGE_JOINT:
        _stage = STAGE_STABLE;
        _node->unsafe_apply_configuration(Configuration(_new_peers), nullptr, false);
        return;
    case STAGE_STABLE: {
        const bool should_step_down = _new_peers.count(_node->_server_id) == 0;
        base::Status ok;
        reset(&ok);
        if (should_step_down) {
            _node->step_down(_node->_current_term, true,
                             base::Status(ELEADERREMOVED, "This node was removed"));
        }
        return;
    }
    case STAGE_NONE:
        CHECK(false) << "Can't reach here";
        return;
    }
}

void NodeImpl::ConfigurationCtx::on_caughtup(int64_t version, const PeerId& peer, bool succ) {
    if (version != _version) {
        LOG(WARNING) << "Node " << _node->node_id() << " on_caughtup with unmatched version="
                     << version << ", expect version=" << _version;
        return;
    }
    CHECK_EQ(STAGE_CATCHING_UP, _stage);
    if (succ) {
        _adding_peers.erase(peer);
        if (_adding_peers.empty()) {
            next_stage();
        }
        return;
    }
    LOG(WARNING) << "Node " << _node->node_id() << " fail to catch up peer " << peer
                 << " when trying to change peers from " << _old_peers << " to " << _new_peers;
    base::Status st(ECATCHUP, "Peer %s failed to catch up", peer.to_string().c_str());
    reset(&st);
}

void NodeImpl::ConfigurationCtx::reset(base::Status* st) {
    if (!is_busy()) {
        VLOG(89) << "node " << _node->node_id()
                 << " reset ConfigurationCtx when stage is STAGE_NONE already";
        return;
    }
    LOG(INFO) << "node " << _node->node_id() << " reset ConfigurationCtx, new_peers: "
              << _new_peers << ", old_peers: " << _old_peers;
    if (st != nullptr && st->ok()) {
        _node->stop_replicator(_new_peers, _old_peers);
    } else {
        _node->stop_replicator(_old_peers, _new_peers);
    }
    _new_peers.clear();
    _old_peers.clear();
    _adding_peers.clear();
    ++_version;
    _stage = STAGE_NONE;
    _nchanges = 0;
    _node->check_majority_nodes_readonly();
    if (_done != nullptr) {
        if (st == nullptr) {
            _done->status().set_error(EPERM, "leader stepped down");
        } else {
            _done->status() = *st;
        }
        run_closure_in_zthread(_done);
        _done = nullptr;
    }
}

void NodeImpl::ConfigurationCtx::flush(const Configuration& conf, const Configuration& old_conf) {
    CHECK(!is_busy());
    conf.list_peers(&_new_peers);
    if (!old_conf.empty()) {
        _stage = STAGE_JOINT;
        old_conf.list_peers(&_old_peers);
    } else {
        _stage = STAGE_STABLE;
        conf.list_peers(&_old_peers);
    }
    _node->unsafe_apply_configuration(conf, old_conf.empty() ? nullptr : &old_conf, true);
}

// ---- node side ----

int NodeImpl::wait_caughtup(const PeerId& peer, int64_t version) {
    OnCaughtUp* caught_up = new OnCaughtUp(this, _current_term, peer, version);
    const timespec due = base::milliseconds_from_now(_options.election_timeout_ms);
    if (_replicator_group.wait_caughtup(peer, _options.catchup_margin, &due, caught_up) != 0) {
        delete caught_up;
        return -1;
    }
    return 0;
}

void NodeImpl::on_caughtup(const PeerId& peer, int64_t term, int64_t version,
                           const base::Status& st) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (_state != STATE_LEADER || term != _current_term) {
        LOG(WARNING) << NODE_PREFIX << " stepped down when waiting peer " << peer
                     << " to catch up, current state is " << state2str(_state)
                     << ", current term is " << _current_term << ", expect term is " << term;
        return;
    }
    if (st.ok()) {
        _conf_ctx.on_caughtup(version, peer, true);
        return;
    }
    if (st.error_code() == ETIMEDOUT &&
        base::monotonic_time_ms() - _replicator_group.last_rpc_send_timestamp(peer) <=
            _options.election_timeout_ms) {
        LOG(INFO) << NODE_PREFIX << " waits peer " << peer << " to catch up";
        if (wait_caughtup(peer, version) == 0) {
            return;
        }
        LOG(WARNING) << NODE_PREFIX << " wait_caughtup failed, peer " << peer;
    }
    _conf_ctx.on_caughtup(version, peer, false);
}

void NodeImpl::unsafe_apply_configuration(const Configuration& new_conf,
                                          const Configuration* old_conf, bool leader_start) {
    CHECK(_conf_ctx.is_busy());
    LogEntry* entry = new LogEntry();
    entry->AddRef();
    entry->id.term = _current_term;
    entry->type = ENTRY_TYPE_CONFIGURATION;
    entry->peers = new std::vector<PeerId>;
    new_conf.list_peers(entry->peers);
    if (old_conf != nullptr) {
        entry->old_peers = new std::vector<PeerId>;
        old_conf->list_peers(entry->old_peers);
    }
    ConfigurationChangeDone* done = new ConfigurationChangeDone(
        this, _current_term, leader_start, _leader_lease.lease_epoch());
    _ballot_box->append_pending_task(new_conf, old_conf, done);
    std::vector<LogEntry*> entries;
    entries.push_back(entry);
    _log_manager->append_entries(
        &entries, new LeaderStableClosure(NodeId(_group_id, _server_id), 1, _ballot_box));
    _log_manager->check_and_set_configuration(&_conf);
}

void NodeImpl::on_configuration_change_done(int64_t term) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (_state > STATE_TRANSFERRING || term != _current_term) {
        LOG(WARNING) << NODE_PREFIX << " process on_configuration_change_done "
                     << " at term=" << term << " while state=" << state2str(_state)
                     << " and current_term=" << _current_term;
        return;
    }
    _conf_ctx.next_stage();
}

void NodeImpl::stop_replicator(const std::set<PeerId>& keep, const std::set<PeerId>& drop) {
    for (const PeerId& peer : drop) {
        if (keep.count(peer) == 0 && peer != _server_id) {
            _replicator_group.stop_replicator(peer);
        }
    }
}

void NodeImpl::unsafe_register_conf_change(const Configuration& old_conf,
                                           const Configuration& new_conf, Closure* done) {
    if (_state != STATE_LEADER) {
        LOG(WARNING) << "[" << node_id() << "] Refusing configuration changing because the state is "
                     << state2str(_state);
        if (done != nullptr) {
            if (_state == STATE_TRANSFERRING) {
                done->status().set_error(EBUSY, "Is transferring leadership");
            } else {
                done->status().set_error(EPERM, "Not leader");
            }
            run_closure_in_zthread(done);
        }
        return;
    }
    if (_conf_ctx.is_busy()) {
        LOG(WARNING) << "[" << node_id() << " ] Refusing concurrent configuration changing";
        if (done != nullptr) {
            done->status().set_error(EBUSY, "Doing another configuration change");
            run_closure_in_zthread(done);
        }
        return;
    }
    if (_conf.conf.equals(new_conf)) {
        if (done != nullptr) {
            run_closure_in_zthread(done);
        }
        return;
    }
    _conf_ctx.start(old_conf, new_conf, done);
}

void NodeImpl::add_peer(const PeerId& peer, Closure* done) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    Configuration new_conf = _conf.conf;
    new_conf.add_peer(peer);
    unsafe_register_conf_change(_conf.conf, new_conf, done);
}

void NodeImpl::remove_peer(const PeerId& peer, Closure* done) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    Configuration new_conf = _conf.conf;
    new_conf.remove_peer(peer);
    unsafe_register_conf_change(_conf.conf, new_conf, done);
}

void NodeImpl::change_peers(const Configuration& new_peers, Closure* done) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    unsafe_register_conf_change(_conf.conf, new_peers, done);
}

base::Status NodeImpl::reset_peers(const Configuration& new_peers) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (new_peers.empty()) {
        LOG(WARNING) << NODE_PREFIX << " set empty peers";
        return base::Status(EINVAL, "new_peers is empty");
    }
    if (_state > STATE_LEARNER) {
        LOG(WARNING) << NODE_PREFIX << " is in state " << state2str(_state)
                     << ", can't reset_peer";
        return base::Status(EPERM, "Bad state %s", state2str(_state));
    }
    if (_conf.conf.empty()) {
        LOG(INFO) << NODE_PREFIX << " reset_peers to " << new_peers << " from empty";
        _conf.conf = new_peers;
        step_down(_current_term + 1, false,
                  base::Status(ESETPEER, "Set peer from empty configuration"));
        return base::Status::OK();
    }
    if (_state == STATE_LEADER && _conf_ctx.is_busy()) {
        LOG(WARNING) << NODE_PREFIX << " reset_peer need wait current conf change";
        return base::Status(EBUSY, "Changing to another configuration");
    }
    if (_conf.conf.equals(new_peers)) {
        return base::Status::OK();
    }
    LOG(WARNING) << NODE_PREFIX << " set_peer from " << _conf.conf << " to " << new_peers;
    _conf.conf = new_peers;
    _conf.old_conf.reset();
    step_down(_current_term + 1, false, base::Status(ESETPEER, "Raft node set peer normally"));
    return base::Status::OK();
}

int NodeImpl::set_peer(const std::vector<PeerId>& old_peers,
                       const std::vector<PeerId>& new_peers) {
    (void)old_peers;
    return reset_peers(Configuration(new_peers)).error_code();
}

}  // namespace raft
