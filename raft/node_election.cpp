// raft::NodeImpl: pre-vote, vote, step-down, becoming leader, the election timers' handlers, the
// dead-node check and the leases.

#include <gflags/gflags.h>

#include <algorithm>
#include <functional>
#include <queue>

#include "base/clock.h"
#include "base/logging.h"
#include "raft/ballot_box.h"
#include "raft/node.h"
#include "raft/snapshot_executor.h"
#include "zelno-rpc/channel.h"

namespace raft {

DECLARE_bool(raft_step_down_when_vote_timedout);
DECLARE_int32(raft_election_heartbeat_factor);

struct NodeImpl::GrantSelfArg {
    NodeImpl* node;
    int64_t vote_ctx_version;
    VoteBallotCtx* vote_ctx;
};

namespace {

// The completion of one pre-vote or vote request; owns its channel and holds a node reference.
class VoteRequestDone : public google::protobuf::Closure {
public:
    VoteRequestDone(NodeImpl* node, const PeerId& peer, int64_t term, int64_t ctx_version,
                    bool is_pre_vote)
        : peer(peer), term(term), ctx_version(ctx_version), is_pre_vote(is_pre_vote),
          node(node) {
        node->AddRef();
    }
    ~VoteRequestDone() override { node->Release(); }
    void Run() override {
        if (!cntl.Failed()) {
            if (is_pre_vote) {
                node->handle_pre_vote_response(peer, term, ctx_version, response);
            } else {
                node->handle_request_vote_response(peer, term, ctx_version, response);
            }
        } else {
            LOG(WARNING) << "node " << node->node_id()
                         << (is_pre_vote ? " request PreVote from " : " request RequestVote from ")
                         << peer << " error: " << cntl.ErrorText();
        }
        delete this;
    }

    PeerId peer;
    int64_t term;
    int64_t ctx_version;
    bool is_pre_vote;
    RequestVoteRequest request;
    RequestVoteResponse response;
    zelno::rpc::Controller cntl;
    zelno::rpc::Channel channel;
    NodeImpl* node;
};

}  // namespace

// ---- ballot contexts ----

void NodeImpl::VoteBallotCtx::init(NodeImpl* node, bool triggered) {
    reset(node);
    _ballot.init(node->_conf.conf, node->_conf.stable() ? nullptr : &node->_conf.old_conf);
    _triggered = triggered;
}

void NodeImpl::VoteBallotCtx::reset(NodeImpl* node) {
    stop_grant_self_timer(node);
    ++_version;
    _triggered = false;
    _last_log_id = LogId();
    _disrupted_leader = DisruptedLeader();
    _reserved_peers.clear();
}

void NodeImpl::VoteBallotCtx::start_grant_self_timer(int64_t wait_ms, NodeImpl* node) {
    const timespec due = base::milliseconds_from_now(wait_ms);
    GrantSelfArg* arg = new GrantSelfArg{node, _version, this};
    node->AddRef();
    _grant_self_arg = arg;
    if (zthread_timer_add(&_timer, due, on_grant_self_timedout, arg) != 0) {
        LOG(ERROR) << "Fail to add timer";
        _grant_self_arg = nullptr;
        _timer = 0;
        delete arg;
        node->Release();
    }
}

void NodeImpl::VoteBallotCtx::stop_grant_self_timer(NodeImpl* node) {
    if (_timer == 0) {
        return;
    }
    if (zthread_timer_del(_timer) != 0) {
        // Fired or firing: the firing path owns the argument; the version check voids it.
        _timer = 0;
        _grant_self_arg = nullptr;
        return;
    }
    delete _grant_self_arg;
    _grant_self_arg = nullptr;
    _timer = 0;
    node->Release();
}

void NodeImpl::VoteBallotCtx::pop_grantable_peers(std::set<PeerId>* peers) {
    peers->clear();
    if (_disrupted_leader.term == -1) {
        return;
    }
    peers->swap(_reserved_peers);
}

void NodeImpl::on_grant_self_timedout(void* arg) {
    zthread_t tid;
    if (zthread_start_background(&tid, nullptr, handle_grant_self_timedout, arg) != 0) {
        PLOG(ERROR) << "Fail to start zthread";
        handle_grant_self_timedout(arg);
    }
}

void* NodeImpl::handle_grant_self_timedout(void* arg) {
    GrantSelfArg* grant_arg = static_cast<GrantSelfArg*>(arg);
    NodeImpl* node = grant_arg->node;
    const int64_t version = grant_arg->vote_ctx_version;
    VoteBallotCtx* ctx = grant_arg->vote_ctx;
    delete grant_arg;
    {
        NodeLock lck(node->_mutex);
        if (is_active_state(node->_state) && ctx->version() == version) {
            node->grant_self(ctx, &lck);
        }
    }
    node->Release();
    return nullptr;
}

// ---- elections ----

void NodeImpl::log_not_active(NodeLock* lck) {
    const int64_t term = _current_term;
    const State state = _state;
    lck->unlock();
    LOG(WARNING) << NODE_PREFIX << " is not in active state " << "current_term " << term
                 << " state " << state2str(state);
}

void NodeImpl::handle_election_timeout() {
    NodeLock lck(_mutex);
    if (_state != STATE_FOLLOWER) {
        return;
    }
    const int64_t now = base::monotonic_time_ms();
    const bool triggered = _vote_triggered;
    if (!triggered && (!_follower_lease.expired() ||
                       now < _last_election_timeout_timestamp + _options.election_timeout_ms)) {
        return;
    }
    _vote_triggered = false;
    reset_leader_id(PeerId(),
                    base::Status(ERAFTTIMEDOUT, "No message from leader for %ld milliseconds.",
                                 now - _last_election_timeout_timestamp));
    _last_election_timeout_timestamp = now;
    pre_vote(&lck, triggered);
}

void NodeImpl::send_vote_request(const PeerId& peer, const RequestVoteRequest& request,
                                 bool is_pre_vote, int64_t ctx_version) {
    VoteRequestDone* done = new VoteRequestDone(this, peer, _current_term, ctx_version, is_pre_vote);
    zelno::rpc::ChannelOptions options;
    options.connection_type = zelno::rpc::CONNECTION_TYPE_SINGLE;
    options.max_retry = 0;
    if (done->channel.Init(peer.addr, &options) != 0) {
        LOG(WARNING) << NODE_PREFIX << " channel init failed, addr " << peer.addr;
        delete done;
        return;
    }
    done->request = request;
    done->request.set_peer_id(peer.to_string());
    done->cntl.set_timeout_ms(_options.election_timeout_ms);
    RaftService_Stub stub(&done->channel);
    if (is_pre_vote) {
        stub.pre_vote(&done->cntl, &done->request, &done->response, done);
    } else {
        stub.request_vote(&done->cntl, &done->request, &done->response, done);
    }
}

void NodeImpl::pre_vote(NodeLock* lck, bool triggered) {
    LOG(INFO) << NODE_PREFIX << " term " << _current_term << " start pre_vote";
    if (!_conf.contains(_server_id)) {
        LOG(WARNING) << NODE_PREFIX << " can't do pre_vote as it is not in " << _conf.conf;
        return;
    }
    if (_snapshot_executor != nullptr && _snapshot_executor->is_installing_snapshot()) {
        LOG(WARNING) << NODE_PREFIX << " term " << _current_term
                     << " doesn't do pre_vote when installing snapshot as the "
                        " configuration is possibly out of date";
        return;
    }
    const int64_t old_term = _current_term;
    lck->unlock();
    const LogId last_log_id = _log_manager->last_log_id(true);
    lck->lock();
    if (old_term != _current_term) {
        LOG(WARNING) << NODE_PREFIX << " raise term " << _current_term << " when get last_log_id";
        return;
    }
    _pre_vote_ctx.init(this, triggered);
    std::set<PeerId> peers;
    _conf.list_peers(&peers);
    RequestVoteRequest request;
    request.set_group_id(_group_id);
    request.set_server_id(_server_id.to_string());
    request.set_peer_id("");
    request.set_term(_current_term + 1);
    request.set_last_log_index(last_log_id.index);
    request.set_last_log_term(last_log_id.term);
    for (const PeerId& peer : peers) {
        if (peer != _server_id) {
            send_vote_request(peer, request, true, _pre_vote_ctx.version());
        }
    }
    grant_self(&_pre_vote_ctx, lck);
}

void NodeImpl::grant_self(VoteBallotCtx* ctx, NodeLock* lck) {
    const int64_t wait_ms = _follower_lease.votable_time_from_now();
    if (wait_ms != 0) {
        ctx->start_grant_self_timer(wait_ms, this);
        return;
    }
    ctx->grant(_server_id);
    if (!ctx->granted()) {
        return;
    }
    if (ctx == &_pre_vote_ctx) {
        elect_self(lck);
    } else {
        become_leader();
    }
}

void NodeImpl::elect_self(NodeLock* lck, bool old_leader_stepped_down) {
    LOG(INFO) << NODE_PREFIX << " term " << _current_term << " start vote and grant vote self";
    if (!_conf.contains(_server_id)) {
        LOG(WARNING) << NODE_PREFIX << " can't do elect_self as it is not in " << _conf.conf;
        return;
    }
    if (_state == STATE_FOLLOWER) {
        VLOG(89) << NODE_PREFIX << " term " << _current_term << " stop election_timer";
        _election_timer.stop();
    }
    DisruptedLeader old_leader;
    old_leader.peer_id = _leader_id;
    old_leader.term = _current_term;
    reset_leader_id(PeerId(),
                    base::Status(ERAFTTIMEDOUT, "A follower's leader_id is reset to NULL as it "
                                                "begins to request_vote."));
    ++_current_term;
    _state = STATE_CANDIDATE;
    _voted_id = _server_id;
    VLOG(89) << NODE_PREFIX << " term " << _current_term << " start vote_timer";
    _vote_timer.start();
    _pre_vote_ctx.reset(this);
    _vote_ctx.init(this, false);
    if (old_leader_stepped_down) {
        _vote_ctx.set_disrupted_leader(old_leader);
        _follower_lease.expire();
    }
    const int64_t old_term = _current_term;
    lck->unlock();
    const LogId last_log_id = _log_manager->last_log_id(true);
    lck->lock();
    if (old_term != _current_term) {
        LOG(WARNING) << NODE_PREFIX << " raise term " << _current_term << " when get last_log_id";
        return;
    }
    _vote_ctx.set_last_log_id(last_log_id);
    std::set<PeerId> peers;
    _conf.list_peers(&peers);
    request_peers_to_vote(peers, _vote_ctx.disrupted_leader());
    const base::Status st =
        _stable_storage->set_term_and_votedfor(_current_term, _server_id, _v_group_id);
    if (!st.ok()) {
        LOG(ERROR) << NODE_PREFIX
                   << " fail to set_term_and_votedfor itself when elect_self, error: " << st;
        _voted_id.reset();
        return;
    }
    grant_self(&_vote_ctx, lck);
}

void NodeImpl::request_peers_to_vote(const std::set<PeerId>& peers,
                                     const DisruptedLeader& disrupted) {
    RequestVoteRequest request;
    request.set_group_id(_group_id);
    request.set_server_id(_server_id.to_string());
    request.set_peer_id("");
    request.set_term(_current_term);
    request.set_last_log_index(_vote_ctx.last_log_id().index);
    request.set_last_log_term(_vote_ctx.last_log_id().term);
    if (disrupted.peer_id != ANY_PEER) {
        request.mutable_disrupted_leader()->set_peer_id(disrupted.peer_id.to_string());
        request.mutable_disrupted_leader()->set_term(disrupted.term);
    }
    for (const PeerId& peer : peers) {
        if (peer != _server_id) {
            send_vote_request(peer, request, false, _vote_ctx.version());
        }
    }
}

void NodeImpl::retry_vote_on_reserved_peers() {
    std::set<PeerId> peers;
    _vote_ctx.pop_grantable_peers(&peers);
    if (!peers.empty()) {
        request_peers_to_vote(peers, _vote_ctx.disrupted_leader());
    }
}

bool NodeImpl::accept_vote_request(NodeLock* lck, const RequestVoteRequest* request,
                                   const char* kind, PeerId* candidate) {
    if (!is_active_state(_state)) {
        log_not_active(lck);
        return false;
    }
    if (candidate->parse(request->server_id()) != 0) {
        LOG(WARNING) << NODE_PREFIX << " received " << kind << " from " << request->server_id()
                     << " server_id bad format";
        return false;
    }
    return true;
}

int NodeImpl::handle_pre_vote_request(const RequestVoteRequest* request,
                                      RequestVoteResponse* response) {
    NodeLock lck(_mutex);
    PeerId candidate;
    if (!accept_vote_request(&lck, request, "PreVote", &candidate)) {
        return EINVAL;
    }
    bool granted = false;
    bool rejected_by_lease = false;
    if (request->term() < _current_term) {
        LOG(INFO) << NODE_PREFIX << " ignore PreVote from " << request->server_id() << " in term "
                  << request->term() << " current_term " << _current_term;
    } else {
        lck.unlock();
        const LogId last_log_id = _log_manager->last_log_id(true);
        lck.lock();
        const int64_t votable_time = _follower_lease.votable_time_from_now();
        const LogId request_last(request->last_log_index(), request->last_log_term());
        if (request_last >= last_log_id) {
            granted = votable_time == 0;
            rejected_by_lease = votable_time > 0;
        }
        LOG(INFO) << NODE_PREFIX << " received PreVote from " << request->server_id()
                  << " in term " << request->term() << " current_term " << _current_term
                  << " granted " << granted << " rejected_by_lease " << rejected_by_lease;
    }
    response->set_term(_current_term);
    response->set_previous_term(_current_term);
    response->set_granted(granted);
    response->set_rejected_by_lease(rejected_by_lease);
    response->set_disrupted(_state == STATE_LEADER);
    return 0;
}

int NodeImpl::handle_request_vote_request(const RequestVoteRequest* request,
                                          RequestVoteResponse* response) {
    NodeLock lck(_mutex);
    PeerId candidate;
    if (!accept_vote_request(&lck, request, "RequestVote", &candidate)) {
        return EINVAL;
    }
    const int64_t previous_term = _current_term;
    if (_state == STATE_FOLLOWER && request->has_disrupted_leader() &&
        request->disrupted_leader().term() == previous_term) {
        PeerId disrupted;
        if (disrupted.parse(request->disrupted_leader().peer_id()) == 0 &&
            disrupted == _leader_id) {
            _follower_lease.expire();
        }
    }
    bool disrupted = false;
    bool rejected_by_lease = false;
    do {
        if (request->term() < previous_term) {
            LOG(INFO) << NODE_PREFIX << " ignore RequestVote from " << request->server_id()
                      << " in term " << request->term() << " current_term " << _current_term;
            break;
        }
        lck.unlock();
        const LogId last_log_id = _log_manager->last_log_id(true);
        lck.lock();
        if (_current_term != previous_term) {
            LOG(WARNING) << NODE_PREFIX << " raise term " << _current_term
                         << " when get last_log_id";
            break;
        }
        const bool log_is_ok =
            LogId(request->last_log_index(), request->last_log_term()) >= last_log_id;
        const int64_t votable_time = _follower_lease.votable_time_from_now();
        LOG(INFO) << NODE_PREFIX << " received RequestVote from " << request->server_id()
                  << " in term " << request->term() << " current_term " << _current_term
                  << " log_is_ok " << log_is_ok << " votable_time " << votable_time;
        if (votable_time > 0) {
            rejected_by_lease = log_is_ok;
            break;
        }
        if (request->term() > _current_term) {
            disrupted = _state == STATE_LEADER || _state == STATE_TRANSFERRING;
            step_down(request->term(), false,
                      base::Status(EHIGHERTERMREQUEST,
                                   "Raft node receives higher term request_vote_request."));
        }
        if (log_is_ok && _voted_id.is_empty()) {
            step_down(request->term(), false,
                      base::Status(EVOTEFORCANDIDATE, "Raft node votes for some candidate, "
                                                      "step down to restart election_timer."));
            _voted_id = candidate;
            const base::Status st =
                _stable_storage->set_term_and_votedfor(_current_term, candidate, _v_group_id);
            if (!st.ok()) {
                LOG(ERROR) << NODE_PREFIX << " refuse to vote for " << request->server_id()
                           << " because failed to set_votedfor it, error: " << st;
                _voted_id.reset();
            }
        }
    } while (false);
    response->set_term(_current_term);
    response->set_previous_term(previous_term);
    response->set_disrupted(disrupted);
    response->set_granted(request->term() == _current_term && _voted_id == candidate);
    response->set_rejected_by_lease(rejected_by_lease);
    return 0;
}

bool NodeImpl::accept_vote_response(VoteBallotCtx* ctx, bool is_pre_vote, const PeerId& peer,
                                    int64_t term, int64_t ctx_version,
                                    const RequestVoteResponse& response) {
    const char* kind = is_pre_vote ? "PreVoteResponse" : "RequestVoteResponse";
    const State expected_state = is_pre_vote ? STATE_FOLLOWER : STATE_CANDIDATE;
    if (ctx_version != ctx->version()) {
        LOG(WARNING) << NODE_PREFIX << " received invalid " << kind << " from " << peer
                     << " ctx_version " << ctx_version << " current_ctx_version "
                     << ctx->version();
        return false;
    }
    if (_state != expected_state) {
        LOG(WARNING) << NODE_PREFIX << " received invalid " << kind << " from " << peer
                     << (is_pre_vote ? " state not in STATE_FOLLOWER but "
                                     : " state not in CANDIDATE but ")
                     << state2str(_state);
        return false;
    }
    if (term != _current_term) {
        LOG(WARNING) << NODE_PREFIX << " received stale " << kind << " from " << peer << " term "
                     << term << " current_term " << _current_term;
        return false;
    }
    if (response.term() > term) {
        LOG(WARNING) << NODE_PREFIX << " received invalid " << kind << " from " << peer
                     << " term " << response.term() << " expect " << _current_term;
        step_down(response.term(), false,
                  base::Status(EHIGHERTERMRESPONSE,
                               is_pre_vote ? "Raft node receives higher term pre_vote_response."
                                           : "Raft node receives higher term "
                                             "request_vote_response."));
        return false;
    }
    LOG(INFO) << NODE_PREFIX << " received " << kind << " from " << peer << " term "
              << response.term() << " granted " << response.granted() << " rejected_by_lease "
              << response.rejected_by_lease() << " disrupted " << response.disrupted();
    return true;
}

void NodeImpl::handle_pre_vote_response(const PeerId& peer, int64_t term, int64_t ctx_version,
                                        const RequestVoteResponse& response) {
    NodeLock lck(_mutex);
    if (!accept_vote_response(&_pre_vote_ctx, true, peer, term, ctx_version, response)) {
        return;
    }
    const bool counts = (response.granted() && !response.rejected_by_lease()) ||
                        (response.rejected_by_lease() && _pre_vote_ctx.triggered());
    if (!counts) {
        return;
    }
    if (response.disrupted()) {
        DisruptedLeader d;
        d.peer_id = peer;
        d.term = response.previous_term();
        _pre_vote_ctx.set_disrupted_leader(d);
    }
    std::set<PeerId> peers;
    if (response.rejected_by_lease()) {
        _pre_vote_ctx.reserve(peer);
        _pre_vote_ctx.pop_grantable_peers(&peers);
    } else {
        _pre_vote_ctx.pop_grantable_peers(&peers);
        peers.insert(peer);
    }
    for (const PeerId& p : peers) {
        _pre_vote_ctx.grant(p);
        if (p == _follower_lease.last_leader()) {
            _pre_vote_ctx.grant(_server_id);
            _pre_vote_ctx.stop_grant_self_timer(this);
        }
    }
    if (_pre_vote_ctx.granted()) {
        elect_self(&lck);
    }
}

void NodeImpl::handle_request_vote_response(const PeerId& peer, int64_t term,
                                            int64_t ctx_version,
                                            const RequestVoteResponse& response) {
    NodeLock lck(_mutex);
    if (!accept_vote_response(&_vote_ctx, false, peer, term, ctx_version, response)) {
        return;
    }
    if (!response.granted() && !response.rejected_by_lease()) {
        return;
    }
    if (response.disrupted()) {
        DisruptedLeader d;
        d.peer_id = peer;
        d.term = response.previous_term();
        _vote_ctx.set_disrupted_leader(d);
    }
    if (!response.granted()) {
        _vote_ctx.reserve(peer);
        retry_vote_on_reserved_peers();
        return;
    }
    _vote_ctx.grant(peer);
    if (peer == _follower_lease.last_leader()) {
        _vote_ctx.grant(_server_id);
        _vote_ctx.stop_grant_self_timer(this);
    }
    if (_vote_ctx.granted()) {
        become_leader();
    } else {
        retry_vote_on_reserved_peers();
    }
}

void NodeImpl::handle_vote_timeout() {
    NodeLock lck(_mutex);
    if (_state != STATE_CANDIDATE) {
        return;
    }
    if (FLAGS_raft_step_down_when_vote_timedout) {
        LOG(WARNING) << NODE_PREFIX << " term " << _current_term
                     << " steps down when reaching vote timeout: fail to get quorum vote-granted";
        step_down(_current_term, false,
                  base::Status(ERAFTTIMEDOUT, "Fail to get quorum vote-granted"));
    } else {
        LOG(WARNING) << NODE_PREFIX << " term " << _current_term << " retry elect";
        elect_self(&lck);
    }
}

void NodeImpl::step_down(int64_t term, bool wakeup_a_candidate, const base::Status& status) {
    VLOG(89) << NODE_PREFIX << " term " << _current_term << " stepdown from "
             << state2str(_state) << " new_term " << term
             << " wakeup_a_candidate=" << wakeup_a_candidate;
    if (!is_active_state(_state)) {
        return;
    }
    if (_state == STATE_CANDIDATE) {
        _vote_timer.stop();
        _vote_ctx.reset(this);
    } else if (_state == STATE_FOLLOWER) {
        _pre_vote_ctx.reset(this);
    } else if (_state <= STATE_TRANSFERRING) {
        _stepdown_timer.stop();
        _ballot_box->clear_pending_tasks();
        if (_state == STATE_LEADER) {
            if (status.error_code() == ERAFTTIMEDOUT) {
                _quorum_may_dead = true;
            }
            _leader_lease.on_leader_stop();
            _fsm_caller->on_leader_stop(status);
        }
    }
    reset_leader_id(PeerId(), status);
    _state = STATE_FOLLOWER;
    _conf_ctx.reset();
    _majority_nodes_readonly = false;
    clear_append_entries_cache();
    if (_snapshot_executor != nullptr) {
        _snapshot_executor->interrupt_downloading_snapshot(term);
    }
    if (term > _current_term) {
        _current_term = term;
        _voted_id.reset();
        const base::Status st = _stable_storage->set_term_and_votedfor(term, PeerId(), _v_group_id);
        if (!st.ok()) {
            LOG(ERROR) << NODE_PREFIX << " fail to set_term_and_votedfor when step_down, error: "
                       << st;
        }
    }
    if (wakeup_a_candidate) {
        _replicator_group.stop_all_and_find_the_next_candidate(&_waking_candidate, _conf);
        Replicator::send_timeout_now_and_stop(_waking_candidate, _options.election_timeout_ms);
    } else {
        _replicator_group.stop_all();
    }
    stop_transfer_timer();
    _last_election_timeout_timestamp = base::monotonic_time_ms();
    _election_timer.start();
}

void NodeImpl::check_step_down(int64_t request_term, const PeerId& server_id) {
    base::Status status;
    if (request_term > _current_term) {
        status.set_error(ENEWLEADER, "Raft node receives message from new leader with higher "
                                     "term.");
        step_down(request_term, false, status);
    } else if (_state != STATE_FOLLOWER) {
        status.set_error(ENEWLEADER, "Candidate receives message from new leader with the same "
                                     "term.");
        step_down(request_term, false, status);
    } else if (_leader_id.is_empty()) {
        status.set_error(ENEWLEADER, "Follower receives message from new leader with the same "
                                     "term.");
        step_down(request_term, false, status);
    }
    if (_leader_id.is_empty()) {
        reset_leader_id(server_id, status);
    }
}

bool NodeImpl::sender_is_the_leader(int64_t request_term, const PeerId& server_id) {
    if (server_id == _leader_id) {
        return true;
    }
    LOG(ERROR) << "Another peer " << _group_id << ":" << server_id
               << " declares that it is the leader at term=" << _current_term
               << " which was occupied by leader=" << _leader_id;
    step_down(request_term + 1, false,
              base::Status(ELEADERCONFLICT, "More than one leader in the same term."));
    return false;
}

int NodeImpl::increase_term_to(int64_t new_term, const base::Status& status) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (new_term <= _current_term) {
        return EINVAL;
    }
    step_down(new_term, false, status);
    return 0;
}

void NodeImpl::reset_leader_id(const PeerId& new_leader_id, const base::Status& status) {
    if (new_leader_id.is_empty()) {
        if (!_leader_id.is_empty() && _state > STATE_TRANSFERRING) {
            _fsm_caller->on_stop_following(LeaderChangeContext(_leader_id, _current_term, status));
        }
        _leader_id.reset();
        return;
    }
    if (_leader_id.is_empty()) {
        _quorum_may_dead = false;
        _pre_vote_ctx.reset(this);
        _fsm_caller->on_start_following(LeaderChangeContext(new_leader_id, _current_term, status));
    }
    _leader_id = new_leader_id;
}

void NodeImpl::become_leader() {
    CHECK(_state == STATE_CANDIDATE);
    LOG(INFO) << NODE_PREFIX << " term " << _current_term << " become leader of group "
              << _conf.conf << " " << _conf.old_conf;
    _vote_timer.stop();
    _vote_ctx.reset(this);
    _state = STATE_LEADER;
    _leader_id = _server_id;
    _quorum_may_dead = false;
    _replicator_group.reset_term(_current_term);
    _follower_lease.reset();
    _leader_lease.on_leader_start(_current_term);
    std::set<PeerId> peers;
    _conf.list_peers(&peers);
    for (const PeerId& peer : peers) {
        if (peer != _server_id) {
            VLOG(89) << NODE_PREFIX << " term " << _current_term << " add replicator " << peer;
            _replicator_group.add_replicator(peer);
        }
    }
    _ballot_box->reset_pending_index(_log_manager->last_log_index() + 1);
    CHECK(!_conf_ctx.is_busy());
    _conf_ctx.flush(_conf.conf, _conf.old_conf);
    _stepdown_timer.start();
}

base::Status NodeImpl::vote(int election_timeout_ms) {
    NodeLock lck(_mutex);
    if (_state != STATE_FOLLOWER) {
        return base::Status(EPERM, "is not follower");
    }
    const int max_ms = _options.election_timeout_ms + _options.max_clock_drift_ms;
    if (election_timeout_ms > max_ms) {
        return base::Status(EINVAL, "election_timeout_ms larger than safety threshold");
    }
    if (election_timeout_ms < FLAGS_raft_election_heartbeat_factor) {
        return base::Status(EINVAL, "election_timeout_ms below raft_election_heartbeat_factor");
    }
    unsafe_reset_election_timeout_ms(election_timeout_ms, max_ms - election_timeout_ms);
    _vote_triggered = true;
    const int64_t term = _current_term;
    const State state = _state;
    lck.unlock();
    LOG(INFO) << NODE_PREFIX << " trigger-vote, current_term " << term << " state "
              << state2str(state) << " election_timeout " << election_timeout_ms;
    return base::Status::OK();
}

// ---- timeouts and leases ----

void NodeImpl::unsafe_reset_election_timeout_ms(int election_timeout_ms, int max_clock_drift_ms) {
    _options.election_timeout_ms = election_timeout_ms;
    _options.max_clock_drift_ms = max_clock_drift_ms;
    _replicator_group.reset_heartbeat_interval(
        std::max(10, election_timeout_ms / FLAGS_raft_election_heartbeat_factor));
    _replicator_group.reset_election_timeout_interval(election_timeout_ms);
    _election_timer.reset(election_timeout_ms / FLAGS_raft_election_heartbeat_factor);
    _leader_lease.reset_election_timeout_ms(election_timeout_ms);
    _follower_lease.reset_election_timeout_ms(election_timeout_ms, max_clock_drift_ms);
}

base::Status NodeImpl::reset_election_timeout_ms(int election_timeout_ms) {
    NodeLock lck(_mutex);
    const int max_ms = _options.election_timeout_ms + _options.max_clock_drift_ms;
    if (election_timeout_ms > max_ms) {
        return base::Status(EINVAL, "election_timeout_ms larger than safety threshold");
    }
    // A period of 0 would make the election timer fire without pause.
    if (election_timeout_ms < FLAGS_raft_election_heartbeat_factor) {
        return base::Status(EINVAL, "election_timeout_ms below raft_election_heartbeat_factor");
    }
    unsafe_reset_election_timeout_ms(election_timeout_ms, max_ms - election_timeout_ms);
    const int64_t term = _current_term;
    const State state = _state;
    lck.unlock();
    LOG(INFO) << NODE_PREFIX << " reset_election_timeout, current_term " << term << " state "
              << state2str(state) << " new election_timeout " << election_timeout_ms
              << " new clock_drift_ms " << max_ms - election_timeout_ms;
    return base::Status::OK();
}

void NodeImpl::reset_election_timeout_ms(int election_timeout_ms, int max_clock_drift_ms) {
    // A period of 0 would make the election timer fire without pause.
    if (election_timeout_ms < FLAGS_raft_election_heartbeat_factor || max_clock_drift_ms < 0) {
        LOG(ERROR) << NODE_PREFIX << " refuses election_timeout_ms=" << election_timeout_ms
                   << " max_clock_drift_ms=" << max_clock_drift_ms;
        return;
    }
    NodeLock lck(_mutex);
    unsafe_reset_election_timeout_ms(election_timeout_ms, max_clock_drift_ms);
    const int64_t term = _current_term;
    const State state = _state;
    lck.unlock();
    LOG(INFO) << NODE_PREFIX << " reset_election_timeout, current_term " << term << " state "
              << state2str(state) << " new election_timeout " << election_timeout_ms
              << " new clock_drift_ms " << max_clock_drift_ms;
}

void NodeImpl::handle_stepdown_timeout() {
    NodeLock lck(_mutex);
    if (_state > STATE_TRANSFERRING) {
        VLOG(89) << NODE_PREFIX << " term " << _current_term << " stop stepdown_timer"
                 << " state is " << state2str(_state);
        return;
    }
    const int64_t now = base::monotonic_time_ms();
    check_dead_nodes(_conf.conf, now);
    if (!_conf.old_conf.empty() && _state <= STATE_TRANSFERRING) {
        check_dead_nodes(_conf.old_conf, now);
    }
}

void NodeImpl::check_dead_nodes(const Configuration& conf, int64_t now_ms) {
    size_t alive = 0;
    Configuration dead_nodes;
    for (const PeerId& peer : conf) {
        if (peer == _server_id) {
            ++alive;
            continue;
        }
        if (now_ms - _replicator_group.last_rpc_send_timestamp(peer) <=
            _options.election_timeout_ms) {
            ++alive;
        } else {
            dead_nodes.add_peer(peer);
        }
    }
    if (alive >= conf.size() / 2 + 1) {
        return;
    }
    LOG(WARNING) << NODE_PREFIX << " term " << _current_term
                 << " steps down when alive nodes don't satisfy quorum dead_nodes: "
                 << dead_nodes << " conf: " << conf;
    step_down(_current_term, false, base::Status(ERAFTTIMEDOUT, "Majority of the group dies"));
}

int64_t NodeImpl::last_leader_active_timestamp(const Configuration& conf) {
    const size_t keep = conf.size() / 2;
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> heap;
    for (const PeerId& peer : conf) {
        if (peer == _server_id) {
            continue;
        }
        heap.push(_replicator_group.last_rpc_send_timestamp(peer));
        if (heap.size() > keep) {
            heap.pop();
        }
    }
    return heap.empty() ? base::monotonic_time_ms() : heap.top();
}

int64_t NodeImpl::last_leader_active_timestamp() {
    int64_t timestamp = last_leader_active_timestamp(_conf.conf);
    if (!_conf.old_conf.empty()) {
        timestamp = std::min(timestamp, last_leader_active_timestamp(_conf.old_conf));
    }
    return timestamp;
}

void NodeImpl::leader_lease_start(int64_t lease_epoch) {
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (_state == STATE_LEADER) {
        _leader_lease.on_lease_start(lease_epoch, last_leader_active_timestamp());
    }
}

void NodeImpl::get_leader_lease_status(LeaderLeaseStatus* status) {
    LeaderLease::LeaseInfo info;
    _leader_lease.get_lease_info(&info);
    switch (info.state) {
    case LeaderLease::DISABLED:
        status->state = LEASE_DISABLED;
        return;
    case LeaderLease::EXPIRED:
        status->state = LEASE_EXPIRED;
        return;
    case LeaderLease::NOT_READY:
        status->state = LEASE_NOT_READY;
        return;
    case LeaderLease::VALID:
        status->state = LEASE_VALID;
        status->term = info.term;
        status->lease_epoch = info.lease_epoch;
        return;
    case LeaderLease::SUSPECT:
        break;
    }
    std::lock_guard<zthread::Mutex> lck(_mutex);
    if (_state != STATE_LEADER) {
        status->state = LEASE_EXPIRED;
        return;
    }
    _leader_lease.renew(last_leader_active_timestamp());
    _leader_lease.get_lease_info(&info);
    if (info.state == LeaderLease::VALID) {
        status->state = LEASE_VALID;
        status->term = info.term;
        status->lease_epoch = info.lease_epoch;
    } else if (info.state == LeaderLease::DISABLED) {
        status->state = LEASE_DISABLED;
    } else {
        step_down(_current_term, false, base::Status(ERAFTTIMEDOUT, "Leader lease expired"));
        status->state = LEASE_EXPIRED;
    }
}

bool NodeImpl::is_leader_lease_valid() {
    LeaderLeaseStatus status;
    get_leader_lease_status(&status);
    return status.state == LEASE_VALID;
}

}  // namespace raft
