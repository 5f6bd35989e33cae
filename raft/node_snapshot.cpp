// The node's snapshot entry points (the snapshot timer, do_snapshot), the requests a leader
// sends besides votes and entries (install-snapshot, timeout-now), and the requests with which a
// follower of the group reads its progress and committed entries (explore, read-committed-logs).

#include <errno.h>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "raft/ballot_box.h"
#include "raft/node.h"
#include "raft/snapshot_executor.h"
#include "raft/util.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/errno.h"

namespace raft {

DECLARE_bool(raft_enable_leader_lease);

namespace {

// The address of a copy URI "remote://ip:port/<id>"; false when it names none.
bool copy_uri_address(const std::string& uri, base::EndPoint* addr) {
    static const char kPrefix[] = "remote://";
    if (uri.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) {
        return false;
    }
    const std::string rest = uri.substr(sizeof(kPrefix) - 1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return false;
    }
    return base::str2endpoint(rest.substr(0, slash).c_str(), addr) == 0;
}

}  // namespace

void SnapshotTimer::run() { _node->handle_snapshot_timeout(); }

int SnapshotTimer::adjust_timeout_ms(int timeout_ms) {
    if (!_first_schedule) {
        return timeout_ms;
    }
    _first_schedule = false;
    if (timeout_ms <= 0) {
        return timeout_ms;
    }
    return int(base::fast_rand_less_than(timeout_ms)) + 1;
}

void NodeImpl::handle_snapshot_timeout() {
    {
        NodeLock lck(_mutex);
        if (!is_active_state(_state)) {
            return;
        }
    }
    do_snapshot(nullptr);
}

void NodeImpl::snapshot(Closure* done) { do_snapshot(done); }

void NodeImpl::do_snapshot(Closure* done) {
    LOG(INFO) << NODE_PREFIX << " starts to do snapshot";
    if (_snapshot_executor != nullptr) {
        _snapshot_executor->do_snapshot(done);
        return;
    }
    if (done != nullptr) {
        done->status().set_error(EINVAL, "Snapshot is not supported");
        run_closure_in_zthread(done);
    }
}

int64_t NodeImpl::last_snapshot_index() {
    return _snapshot_executor != nullptr ? _snapshot_executor->last_snapshot_index() : 0;
}

void NodeImpl::update_configuration_after_installing_snapshot() {
    NodeLock lck(_mutex);
    _log_manager->check_and_set_configuration(&_conf);
}

void NodeImpl::handle_install_snapshot_request(zelno::rpc::Controller* cntl,
                                               const InstallSnapshotRequest* request,
                                               InstallSnapshotResponse* response,
                                               google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    if (_snapshot_executor == nullptr) {
        cntl->SetFailed(EINVAL, "Not support snapshot");
        return;
    }
    PeerId server_id;
    if (server_id.parse(request->server_id()) != 0) {
        cntl->SetFailed(zelno::rpc::EREQUEST, "Fail to parse server_id=`%s'",
                        request->server_id().c_str());
        return;
    }
    NodeLock lck(_mutex);
    if (!is_active_state(_state)) {
        const int64_t term = _current_term;
        const State state = _state;
        lck.unlock();
        LOG(WARNING) << NODE_PREFIX << " is not in active state " << "current_term " << term
                     << " state " << state2str(state);
        cntl->SetFailed(EINVAL, "node %s:%s is not in active state, state %s", _group_id.c_str(),
                        _server_id.to_string().c_str(), state2str(state));
        return;
    }
    if (request->term() < _current_term) {
        LOG(WARNING) << NODE_PREFIX << " ignore stale AppendEntries from " << server_id
                     << " in term " << request->term() << " current_term " << _current_term;
        response->set_success(false);
        response->set_term(_current_term);
        return;
    }
    check_step_down(request->term(), server_id);
    if (!sender_is_the_leader(request->term(), server_id)) {
        response->set_success(false);
        response->set_term(request->term() + 1);
        return;
    }
    // The files are fetched from the URI: it must lead to the leader that sent the request, not
    // to whatever address a request names.
    base::EndPoint uri_addr;
    if (!copy_uri_address(request->uri(), &uri_addr) || uri_addr != server_id.addr) {
        lck.unlock();
        LOG(WARNING) << NODE_PREFIX << " refused InstallSnapshotRequest from " << server_id
                     << ": uri " << request->uri() << " does not name the leader";
        cntl->SetFailed(EINVAL, "uri %s does not name the leader %s", request->uri().c_str(),
                        server_id.to_string().c_str());
        return;
    }
    clear_append_entries_cache();
    lck.unlock();
    const LogId last = _log_manager->last_log_id(false);
    LOG(INFO) << NODE_PREFIX << " received InstallSnapshotRequest"
              << " last_included_log_index=" << request->meta().last_included_index()
              << " last_include_log_term=" << request->meta().last_included_term() << " from "
              << server_id << " when last_log_id=" << "(index=" << last.index
              << ",term=" << last.term << ")";
    _snapshot_executor->install_snapshot(cntl, request, response, done_guard.release());
}

void NodeImpl::handle_timeout_now_request(zelno::rpc::Controller* cntl,
                                          const TimeoutNowRequest* request,
                                          TimeoutNowResponse* response,
                                          google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    NodeLock lck(_mutex);
    if (request->term() != _current_term) {
        const int64_t saved_current_term = _current_term;
        if (request->term() > _current_term) {
            step_down(request->term(), false,
                      base::Status(EHIGHERTERMREQUEST,
                                   "Raft node receives higher term request."));
        }
        response->set_term(_current_term);
        response->set_success(false);
        lck.unlock();
        LOG(INFO) << NODE_PREFIX << " received handle_timeout_now_request while _current_term="
                  << saved_current_term << " didn't match request_term=" << request->term();
        return;
    }
    if (_state != STATE_FOLLOWER) {
        const State saved_state = _state;
        const int64_t saved_term = _current_term;
        response->set_success(false);
        response->set_term(_current_term);
        lck.unlock();
        LOG(INFO) << NODE_PREFIX << " received handle_timeout_now_request while state is "
                  << state2str(saved_state) << " at term=" << saved_term;
        return;
    }
    // Only the leader this follower follows may hand its role over.
    PeerId server_id;
    if (server_id.parse(request->server_id()) != 0 || server_id != _leader_id) {
        response->set_success(false);
        response->set_term(_current_term);
        lck.unlock();
        LOG(WARNING) << NODE_PREFIX << " refused handle_timeout_now_request from "
                     << request->server_id() << ": not the current leader";
        return;
    }
    const base::EndPoint remote_side = cntl->remote_side();
    const int64_t saved_term = _current_term;
    response->set_term(FLAGS_raft_enable_leader_lease ? _current_term : _current_term + 1);
    response->set_success(true);
    run_closure_in_zthread(done_guard.release());
    elect_self(&lck, request->old_leader_stepped_down());
    if (lck.owns_lock()) {
        lck.unlock();
    }
    LOG(INFO) << NODE_PREFIX << " received handle_timeout_now_request from " << remote_side
              << " at term=" << saved_term;
}

bool NodeImpl::is_member_or_learner_address(const base::EndPoint& addr) {
    NodeLock lck(_mutex);
    std::set<PeerId> peers;
    _conf.list_peers(&peers);
    for (const PeerId& peer : _conf.old_conf) {
        peers.insert(peer);
    }
    peers.insert(_options.learners.begin(), _options.learners.end());
    for (const PeerId& peer : peers) {
        if (peer.addr.ip.s_addr == addr.ip.s_addr) {
            return true;
        }
    }
    return false;
}

void NodeImpl::handle_tail_snapshot(zelno::rpc::Controller* cntl,
                                    const TailSnapshotRequest* request,
                                    TailSnapshotResponse* response) {
    if (_snapshot_executor == nullptr) {
        cntl->SetFailed(EINVAL, "Snapshot is not supported");
        return;
    }
    // The copy URI opens the whole snapshot to whoever holds it.
    if (!is_member_or_learner_address(cntl->remote_side())) {
        cntl->SetFailed(EPERM, "%s is not a member of group %s",
                        base::endpoint2str(cntl->remote_side()).c_str(), _group_id.c_str());
        return;
    }
    _snapshot_executor->handle_tail_snapshot(cntl, request, response);
}

int NodeImpl::handle_explore(const ExploreRequest* request, ExploreResponse* response) {
    response->set_success(true);
    response->set_last_snapshot_index(last_snapshot_index());
    response->set_last_committed_index(_ballot_box->last_committed_index());
    response->set_server_id(_server_id.to_string());
    {
        NodeLock lck(_mutex);
        response->set_leader_id(_leader_id.to_string());
    }
    response->set_first_log_index(_log_manager->first_log_index());
    LOG(INFO) << NODE_PREFIX << " handle explore, last_snapshot_index:"
              << response->last_snapshot_index()
              << ", last_committed_index:" << response->last_committed_index()
              << ", first_log_index:" << response->first_log_index()
              << ", leader_id:" << response->leader_id();
    return 0;
}

void NodeImpl::handle_read_committed_logs(zelno::rpc::Controller* cntl,
                                          const ReadCommittedLogsRequest* request,
                                          ReadCommittedLogsResponse* response) {
    const int64_t committed = _ballot_box->last_committed_index();
    const int64_t first = request->first_index();
    if (first > committed + 1) {
        cntl->SetFailed(ENOMOREUSERLOG, "request index:%ld is greater than last_committed_index:%ld.",
                        long(first), long(committed));
        return;
    }
    if (first == committed + 1) {
        response->set_success(true);
        return;
    }
    const int count = int(std::min<int64_t>(request->count(), committed - first + 1));
    std::vector<LogEntry*> entries;
    if (_log_manager->get_entries(first, count, size_t(FLAGS_raft_max_body_size), &entries) < 0) {
        response->set_success(false);
        return;
    }
    response->set_success(true);
    for (LogEntry* entry : entries) {
        EntryMeta* meta = response->add_entries();
        meta->set_term(entry->id.term);
        meta->set_type(entry->type);
        if (entry->peers != nullptr) {
            for (const PeerId& peer : *entry->peers) {
                meta->add_peers(peer.to_string());
            }
        }
        if (entry->old_peers != nullptr) {
            for (const PeerId& peer : *entry->old_peers) {
                meta->add_old_peers(peer.to_string());
            }
        }
        meta->set_data_len(entry->data.size());
        cntl->response_attachment().append(entry->data);
        entry->Release();
    }
    LOG(INFO) << NODE_PREFIX << " succ to get entries, first_index:" << first
              << ", count:" << request->count() << ", num:" << response->entries_size()
              << ", last_committed_index:" << committed;
}

base::Status NodeImpl::read_committed_user_log(int64_t index, UserLog* user_log) {
    if (index < 1) {
        return base::Status(EINVAL, "request index:%ld is invalid.", long(index));
    }
    const int64_t applied = _fsm_caller->last_applied_index();
    if (index > applied) {
        return base::Status(ENOMOREUSERLOG,
                            "request index:%ld is greater than last_applied_index:%ld.",
                            long(index), long(applied));
    }
    for (int64_t cur = index; cur <= applied; ++cur) {
        LogEntry* entry = _log_manager->get_entry(cur);
        if (entry == nullptr) {
            return base::Status(ELOGDELETED, "user log is deleted at index:%ld.", long(cur));
        }
        if (entry->type == ENTRY_TYPE_DATA) {
            user_log->set_log_index(cur);
            user_log->set_log_term(entry->id.term);
            user_log->set_log_data(entry->data);
            entry->Release();
            return base::Status::OK();
        }
        entry->Release();
    }
    return base::Status(ENOMOREUSERLOG,
                        "no user log between index:%ld and last_applied_index:%ld.", long(index),
                        long(applied));
}

void NodeImpl::fetch_snapshot(const PeerId& peer, int64_t max_snapshot_index,
                              SnapshotWriter* writer, Closure* done) {
    if (_snapshot_executor == nullptr) {
        if (done != nullptr) {
            done->status().set_error(EINVAL, "snapshot is not supported");
            done->Run();
        }
        return;
    }
    _snapshot_executor->fetch_snapshot(_group_id, peer, max_snapshot_index, writer, done);
}

void NodeImpl::cancel_fetch_snapshot() {
    if (_snapshot_executor != nullptr) {
        _snapshot_executor->cancel_fetch_snapshot(false);
    }
}

}  // namespace raft
