// raft::NodeImpl: leadership transfer and read-only mode.

#include "base/clock.h"
#include "base/logging.h"
#include "raft/node.h"

namespace raft {

// The transfer timer's argument: holds a node reference until whoever ends the transfer frees it
// (the timer callback when it runs, or stepping down when it removes the timer first).
struct NodeImpl::StopTransferArg {
    NodeImpl* node;
    int64_t term;
    PeerId peer;
    StopTransferArg(NodeImpl* n, int64_t t, const PeerId& p) : node(n), term(t), peer(p) {
        node->AddRef();
    }
    ~StopTransferArg() { node->Release(); }
};

int NodeImpl::transfer_leadership_to(const PeerId& peer) {
    NodeLock lck(_mutex);
    if (_state != STATE_LEADER) {
        LOG(WARNING) << NODE_PREFIX << " is in state " << state2str(_state);
        return _state == STATE_TRANSFERRING ? EBUSY : EPERM;
    }
    if (_conf_ctx.is_busy()) {
        LOG(WARNING) << NODE_PREFIX << " refused to transfer leadership to peer " << peer
                     << " when the leader is changing the configuration";
        return EBUSY;
    }
    PeerId peer_id = peer;
    if (peer_id.is_empty()) {
        LOG(INFO) << NODE_PREFIX << " starts to transfer leadership to any peer.";
        if (_replicator_group.find_the_next_candidate(&peer_id, _conf) != 0) {
            return -1;
        }
    }
    if (peer_id == _server_id) {
        LOG(INFO) << NODE_PREFIX << " transfering leadership to self";
        return 0;
    }
    if (!_conf.contains(peer_id)) {
        LOG(WARNING) << NODE_PREFIX << " refused to transfer leadership to peer " << peer_id
                     << " which doesn't belong to " << _conf.conf;
        return EINVAL;
    }
    const int64_t last_log_index = _log_manager->last_log_index();
    if (_replicator_group.transfer_leadership_to(peer_id, last_log_index) != 0) {
        LOG(WARNING) << NODE_PREFIX << " fail to transfer leadership, no such peer=" << peer_id;
        return EINVAL;
    }
    _state = STATE_TRANSFERRING;
    base::Status status(ETRANSFERLEADERSHIP, "Raft leader is transferring leadership to %s",
                        peer_id.to_string().c_str());
    _leader_lease.on_leader_stop();
    _fsm_caller->on_leader_stop(status);
    LOG(INFO) << NODE_PREFIX << " starts to transfer leadership to " << peer_id;
    _stop_transfer_arg = new StopTransferArg(this, _current_term, peer_id);
    const timespec due = base::milliseconds_from_now(_options.election_timeout_ms);
    if (zthread_timer_add(&_transfer_timer, due, on_transfer_timeout, _stop_transfer_arg) != 0) {
        StopTransferArg* arg = _stop_transfer_arg;
        lck.unlock();
        LOG(ERROR) << "Fail to add timer";
        on_transfer_timeout(arg);
        return -1;
    }
    return 0;
}

void NodeImpl::on_transfer_timeout(void* arg) {
    StopTransferArg* a = static_cast<StopTransferArg*>(arg);
    a->node->handle_transfer_timeout(a->term, a->peer);
    delete a;
}

void NodeImpl::handle_transfer_timeout(int64_t term, const PeerId& peer) {
    LOG(INFO) << "node " << node_id() << " failed to transfer leadership to peer=" << peer
              << " : reached timeout";
    NodeLock lck(_mutex);
    if (term != _current_term) {
        return;
    }
    _replicator_group.stop_transfer_leadership(peer);
    if (_state == STATE_TRANSFERRING) {
        _leader_lease.on_leader_start(term);
        _fsm_caller->on_leader_start(term, _leader_lease.lease_epoch());
        _state = STATE_LEADER;
        _stop_transfer_arg = nullptr;
    }
}

void NodeImpl::stop_transfer_timer() {
    if (_stop_transfer_arg == nullptr) {
        return;
    }
    if (zthread_timer_del(_transfer_timer) == 0) {
        delete _stop_transfer_arg;
    }
    _stop_transfer_arg = nullptr;
}

void NodeImpl::enter_readonly_mode() {
    NodeLock lck(_mutex);
    if (!_node_readonly) {
        LOG(INFO) << NODE_PREFIX << " enter readonly mode";
        _node_readonly = true;
    }
}

void NodeImpl::leave_readonly_mode() {
    NodeLock lck(_mutex);
    if (_node_readonly) {
        LOG(INFO) << NODE_PREFIX << " leave readonly mode";
        _node_readonly = false;
    }
}

bool NodeImpl::readonly() {
    NodeLock lck(_mutex);
    return _node_readonly || _majority_nodes_readonly;
}

int NodeImpl::change_readonly_config(int64_t term, const PeerId& peer, bool readonly) {
    NodeLock lck(_mutex);
    if (term != _current_term && _state != STATE_LEADER) {
        return EINVAL;
    }
    _replicator_group.change_readonly_config(peer, readonly);
    check_majority_nodes_readonly();
    return 0;
}

void NodeImpl::check_majority_nodes_readonly() {
    check_majority_nodes_readonly(_conf.conf);
    if (!_conf.old_conf.empty()) {
        check_majority_nodes_readonly(_conf.old_conf);
    }
}

void NodeImpl::check_majority_nodes_readonly(const Configuration& conf) {
    std::vector<PeerId> peers;
    conf.list_peers(&peers);
    const size_t quorum = peers.size() / 2 + 1;
    size_t readonly_count = 0;
    for (const PeerId& peer : peers) {
        if (peer == _server_id) {
            readonly_count += _node_readonly ? 1 : 0;
        } else if (_replicator_group.readonly(peer)) {
            ++readonly_count;
        }
    }
    const bool majority_readonly = peers.size() - readonly_count < quorum;
    if (majority_readonly != _majority_nodes_readonly) {
        LOG(INFO) << NODE_PREFIX << " majority readonly change from "
                  << (_majority_nodes_readonly ? "enable" : "disable") << " to "
                  << (majority_readonly ? "enable" : "disable");
        _majority_nodes_readonly = majority_readonly;
    }
}

}  // namespace raft
