// raft::NodeImpl: status for programs, description for people, and the leader's peer list.

#include <string>

#include "base/clock.h"
#include "base/logging.h"
#include "raft/ballot_box.h"
#include "raft/health_checker.h"
#include "raft/node.h"
#include "raft/snapshot_executor.h"

namespace raft {

namespace {

// Writes peer, as a link to its status page for group when linked (HTML only).
void write_peer(std::ostream& os, const PeerId& peer, const std::string& group_text, bool linked,
                bool use_html) {
    if (!use_html) {
        os << peer;
        return;
    }
    const std::string peer_text = html_escape(peer.to_string());
    if (!linked) {
        os << peer_text;
        return;
    }
    os << "<a href=\"http://" << peer.addr << "/raft_stat/" << group_text << "\">" << peer_text
       << "</a>";
}

}  // namespace

const char* NodeImpl::ConfigurationCtx::stage_str(Stage stage) {
    switch (stage) {
    case STAGE_NONE:
        return "STAGE_NONE";
    case STAGE_CATCHING_UP:
        return "STAGE_CATCHING_UP";
    case STAGE_JOINT:
        return "STAGE_JOINT";
    case STAGE_STABLE:
        return "STAGE_STABLE";
    }
    return "UNKNOWN";
}

base::Status NodeImpl::list_peers(std::vector<PeerId>* peers) {
    NodeLock lck(_mutex);
    if (_state != STATE_LEADER) {
        return base::Status(EPERM, "Not leader");
    }
    _conf.conf.list_peers(peers);
    return base::Status::OK();
}

void fill_log_status(LogManager* log_manager, NodeStatus* status) {
    if (log_manager == nullptr) {
        return;
    }
    LogManagerStatus log_status;
    log_status.first_index = 1;
    log_manager->get_status(&log_status);
    status->first_index = log_status.first_index;
    status->last_index = log_status.last_index;
    status->disk_index = log_status.disk_index;
    status->known_applied_index = log_status.known_applied_index;
}

void NodeImpl::get_status(NodeStatus* status) {
    if (status == nullptr) {
        return;
    }
    std::vector<PeerId> peers;
    std::vector<std::pair<PeerId, ReplicatorId>> replicators;
    NodeLock lck(_mutex);
    status->state = _state;
    status->term = _current_term;
    status->peer_id = _server_id;
    status->readonly = _node_readonly || _majority_nodes_readonly;
    status->election_timeout_ms = _options.election_timeout_ms;
    status->catchup_margin = _options.catchup_margin;
    status->quorum_may_dead = _quorum_may_dead;
    _conf.conf.list_peers(&peers);
    _replicator_group.list_replicators(&replicators);
    const State state = _state;
    const PeerId leader = _leader_id;
    lck.unlock();

    if (state == STATE_LEADER || state == STATE_TRANSFERRING) {
        status->leader_id = _server_id;
    } else if (state == STATE_FOLLOWER) {
        status->leader_id = leader;
    }
    fill_log_status(_log_manager, status);
    if (_ballot_box != nullptr) {
        BallotBoxStatus ballot_status;
        _ballot_box->get_status(&ballot_status);
        status->committed_index = ballot_status.committed_index;
        status->pending_index = ballot_status.pending_index;
        status->pending_queue_size = ballot_status.pending_queue_size;
    }
    if (_fsm_caller != nullptr) {
        status->applying_index = _fsm_caller->applying_index();
    }
    if (_snapshot_executor != nullptr) {
        status->last_snapshot_index = _snapshot_executor->last_snapshot_index();
    }
    if (replicators.empty()) {
        return;
    }
    for (const PeerId& peer : peers) {
        if (peer != _server_id) {
            status->stable_followers[peer] = PeerStatus();
        }
    }
    for (const auto& replicator : replicators) {
        auto it = status->stable_followers.find(replicator.first);
        PeerStatus* entry = it != status->stable_followers.end()
                                ? &it->second
                                : &(status->unstable_followers[replicator.first] = PeerStatus());
        Replicator::get_status(replicator.second, entry);
    }
}

void NodeImpl::describe(std::ostream& os, bool use_html) {
    std::vector<PeerId> peers;
    std::vector<ReplicatorId> replicators;
    NodeLock lck(_mutex);
    const State state = _state;
    const int64_t term = _current_term;
    const int64_t conf_index = _conf.id.index;
    _conf.conf.list_peers(&peers);
    const bool is_changing_conf = _conf_ctx.is_busy();
    const char* const conf_stage = ConfigurationCtx::stage_str(_conf_ctx.stage());
    const std::set<PeerId> new_peers = _conf_ctx.new_peers();
    const std::set<PeerId> old_peers = _conf_ctx.old_peers();
    PeerId leader;
    if (state == STATE_FOLLOWER) {
        leader = _leader_id;
    }
    _replicator_group.list_replicators(&replicators);
    const int64_t last_leader_timestamp = _follower_lease.last_leader_timestamp();
    const bool is_readonly = _node_readonly || _majority_nodes_readonly;
    lck.unlock();

    const char* const newline = use_html ? "<br>" : "\r\n";
    const std::string group_text = use_html ? html_escape(_group_id) : _group_id;
    os << "state: " << state2str(state) << newline;
    os << "readonly: " << (is_readonly ? 1 : 0) << newline;
    os << "term: " << term << newline;
    os << "conf_index: " << conf_index << newline;
    os << "peers:";
    for (const PeerId& peer : peers) {
        os << ' ';
        write_peer(os, peer, group_text, peer != _server_id, use_html);
    }
    os << newline;
    if (state == STATE_LEADER) {
        os << "changing_conf: " << (is_changing_conf ? "YES" : "NO") << "    stage: "
           << conf_stage << newline;
    }
    const std::pair<const char*, const std::set<PeerId>*> changes[] = {
        {"new_peers:", &new_peers},
        {"old_peers:", &old_peers},
    };
    for (const auto& change : changes) {
        if (change.second->empty()) {
            continue;
        }
        os << change.first;
        for (const PeerId& peer : *change.second) {
            os << ' ';
            write_peer(os, peer, group_text, peer != _server_id, use_html);
        }
        os << newline;
    }
    if (state == STATE_FOLLOWER) {
        os << "leader: ";
        write_peer(os, leader, group_text, true, use_html);
        os << newline;
        os << "last_msg_to_now: " << base::monotonic_time_ms() - last_leader_timestamp
           << newline;
    }
    const std::pair<const char*, RepeatedTimerTask*> timers[] = {
        {"election_timer: ", &_election_timer},
        {"vote_timer: ", &_vote_timer},
        {"stepdown_timer: ", &_stepdown_timer},
        {"snapshot_timer: ", &_snapshot_timer},
    };
    for (const auto& timer : timers) {
        os << timer.first;
        timer.second->describe(os, use_html);
        os << newline;
    }
    if (_log_manager != nullptr) {
        _log_manager->describe(os, use_html);
    }
    if (_fsm_caller != nullptr) {
        _fsm_caller->describe(os, use_html);
    }
    if (_ballot_box != nullptr) {
        _ballot_box->describe(os, use_html);
    }
    if (_snapshot_executor != nullptr) {
        _snapshot_executor->describe(os, use_html);
    }
    for (ReplicatorId id : replicators) {
        Replicator::describe(id, os, use_html);
    }

    UnhealthyStatus unhealthy;
    if (!HealthChecker::GetInstance()->stat_unhealthy_node(node_id(), &unhealthy).ok()) {
        return;
    }
    if (use_html) {
        os << "<font color=\"#FF0000\">";
    }
    os << "unhealthy: " << unhealthy.reasons << newline;
    const std::pair<const char*, const std::vector<PeerId>*> lists[] = {
        {"dead_followers: ", &unhealthy.dead_followers},
        {"installing_snapshot_followers: ", &unhealthy.installing_snapshot_followers},
        {"uncatchup_followers: ", &unhealthy.uncatchup_followers},
    };
    for (const auto& list : lists) {
        if (list.second->empty()) {
            continue;
        }
        os << list.first;
        const char* separator = "";
        for (const PeerId& peer : *list.second) {
            os << separator;
            write_peer(os, peer, group_text, false, use_html);
            separator = ", ";
        }
        os << newline;
    }
    if (unhealthy.hung_pending_index != 0) {
        os << "hung_pending_index: " << unhealthy.hung_pending_index << newline;
    }
    if (unhealthy.hung_applying_index != 0) {
        os << "hung_applying_index: " << unhealthy.hung_applying_index << newline;
    }
    if (unhealthy.pending_log_size != 0) {
        os << "pending_log_size " << unhealthy.pending_log_size << newline;
    }
    if (use_html) {
        os << "</font>";
    }
}

}  // namespace raft
