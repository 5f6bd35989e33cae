// raft::NodeImpl: the follower side of log replication.

#include <gflags/gflags.h>

#include <memory>

#include "base/clock.h"
#include "base/logging.h"
#include "raft/ballot_box.h"
#include "raft/node.h"
#include "raft/snapshot_executor.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/errno.h"

namespace raft {

// Answers the leader once the entries of one request are durable (or failed).
class FollowerStableClosure : public LogManager::StableClosure {
public:
    FollowerStableClosure(zelno::rpc::Controller* cntl, const AppendEntriesRequest* request,
                          AppendEntriesResponse* response, google::protobuf::Closure* done,
                          NodeImpl* node, int64_t term)
        : _cntl(cntl), _request(request), _response(response), _done(done), _node(node),
          _term(term) {
        _node->AddRef();
        metric.start_time_us = base::cpuwide_time_us();
    }
    ~FollowerStableClosure() override { _node->Release(); }
    void Run() override {
        run();
        delete this;
    }

private:
    void run();

    zelno::rpc::Controller* _cntl;
    const AppendEntriesRequest* _request;
    AppendEntriesResponse* _response;
    google::protobuf::Closure* _done;
    NodeImpl* _node;
    int64_t _term;
};

void FollowerStableClosure::run() {
    zelno::rpc::ClosureGuard done_guard(_done);
    if (!status().ok()) {
        _cntl->SetFailed(status().error_code(), "%s", status().error_cstr());
        return;
    }
    NodeLock lck(_node->_mutex);
    if (_term != _node->_current_term) {
        _response->set_success(false);
        _response->set_term(_node->_current_term);
        return;
    }
    lck.unlock();
    _response->set_success(true);
    _response->set_term(_term);
    const int64_t committed_index =
        std::min(_request->committed_index(),
                 _request->prev_log_index() + int64_t(_request->entries_size()));
    _node->_ballot_box->set_last_committed_index(committed_index);
    log_slow_append("follower", metric, _node->node_id(), _request->prev_log_index() + 1,
                    _request->prev_log_index() + _request->entries_size());
}

namespace {

// A request must describe its entries exactly: known types, and an attachment that holds the
// data of every entry and nothing else. Anything else would put a gap or foreign bytes in the log.
bool check_entries(const AppendEntriesRequest* request, size_t attachment_size,
                   std::string* error) {
    int64_t total = 0;
    for (const EntryMeta& meta : request->entries()) {
        if (meta.type() != ENTRY_TYPE_DATA && meta.type() != ENTRY_TYPE_CONFIGURATION &&
            meta.type() != ENTRY_TYPE_NO_OP) {
            *error = "Unknown entry type " + std::to_string(int(meta.type()));
            return false;
        }
        if (meta.data_len() < 0) {
            *error = "Negative data_len";
            return false;
        }
        if ((meta.type() == ENTRY_TYPE_CONFIGURATION) != (meta.peers_size() > 0)) {
            *error = "Configuration entries, and only they, carry peers";
            return false;
        }
        PeerId peer;
        for (const std::string& text : meta.peers()) {
            if (peer.parse(text) != 0) {
                *error = "Bad peer " + text;
                return false;
            }
        }
        for (const std::string& text : meta.old_peers()) {
            if (peer.parse(text) != 0) {
                *error = "Bad peer " + text;
                return false;
            }
        }
        total += meta.data_len();
    }
    if (total != int64_t(attachment_size)) {
        *error = "Attachment holds " + std::to_string(attachment_size) +
                 " bytes while the entries describe " + std::to_string(total);
        return false;
    }
    return true;
}

}  // namespace

void NodeImpl::handle_append_entries_request(zelno::rpc::Controller* cntl,
                                             const AppendEntriesRequest* request,
                                             AppendEntriesResponse* response,
                                             google::protobuf::Closure* done,
                                             bool from_append_entries_cache) {
    std::vector<LogEntry*> entries;
    entries.reserve(request->entries_size());
    zelno::rpc::ClosureGuard done_guard(done);
    NodeLock lck(_mutex);
    response->set_term(_current_term);
    if (!is_active_state(_state)) {
        const State state = _state;
        log_not_active(&lck);
        cntl->SetFailed(EINVAL, "node %s:%s is not in active state, state %s", _group_id.c_str(),
                        _server_id.to_string().c_str(), state2str(state));
        return;
    }
    PeerId server_id;
    if (server_id.parse(request->server_id()) != 0) {
        lck.unlock();
        LOG(WARNING) << NODE_PREFIX << " received AppendEntries from " << request->server_id()
                     << " server_id bad format";
        cntl->SetFailed(zelno::rpc::EREQUEST, "Fail to parse server_id `%s'",
                        request->server_id().c_str());
        return;
    }
    std::string entries_error;
    if (!check_entries(request, cntl->request_attachment().size(), &entries_error)) {
        lck.unlock();
        LOG(WARNING) << NODE_PREFIX << " received AppendEntries from " << request->server_id()
                     << " with bad entries: " << entries_error;
        cntl->SetFailed(zelno::rpc::EREQUEST, "%s", entries_error.c_str());
        return;
    }
    if (request->term() < _current_term) {
        const int64_t term = _current_term;
        lck.unlock();
        LOG(WARNING) << NODE_PREFIX << " ignore stale AppendEntries from " << server_id
                     << " in term " << request->term() << " current_term " << term;
        response->set_success(false);
        response->set_term(term);
        return;
    }
    check_step_down(request->term(), server_id);
    if (!sender_is_the_leader(request->term(), server_id)) {
        response->set_success(false);
        response->set_term(request->term() + 1);
        return;
    }
    if (!from_append_entries_cache) {
        _follower_lease.renew(_leader_id);
    }
    if (request->entries_size() > 0 && _snapshot_executor != nullptr &&
        _snapshot_executor->is_installing_snapshot()) {
        LOG(WARNING) << NODE_PREFIX << " received append entries while installing snapshot";
        cntl->SetFailed(EBUSY, "Is installing snapshot");
        return;
    }
    const int64_t prev_log_index = request->prev_log_index();
    const int64_t local_prev_log_term = _log_manager->get_term(prev_log_index);
    if (local_prev_log_term != request->prev_log_term()) {
        const int64_t last_index = _log_manager->last_log_index();
        if (!from_append_entries_cache &&
            handle_out_of_order_append_entries(cntl, request, response, done, last_index)) {
            done_guard.release();
            lck.unlock();
            LOG(WARNING) << NODE_PREFIX << " cache out-of-order AppendEntries from " << server_id
                         << " in term " << request->term() << " prev_log_index "
                         << prev_log_index << " prev_log_term " << request->prev_log_term()
                         << " local_prev_log_term " << local_prev_log_term << " last_log_index "
                         << last_index << " entries_size " << request->entries_size();
            return;
        }
        response->set_success(false);
        response->set_term(_current_term);
        response->set_last_log_index(last_index);
        lck.unlock();
        if (local_prev_log_term != 0) {
            LOG(WARNING) << NODE_PREFIX << " reject term_unmatched AppendEntries from "
                         << server_id << " in term " << request->term() << " prev_log_index "
                         << prev_log_index << " prev_log_term " << request->prev_log_term()
                         << " local_prev_log_term " << local_prev_log_term << " last_log_index "
                         << last_index << " entries_size " << request->entries_size()
                         << " from_append_entries_cache: " << from_append_entries_cache;
        }
        return;
    }
    if (request->entries_size() == 0) {
        response->set_success(true);
        response->set_term(_current_term);
        response->set_last_log_index(_log_manager->last_log_index());
        response->set_readonly(_node_readonly);
        lck.unlock();
        _ballot_box->set_last_committed_index(
            std::min(request->committed_index(), prev_log_index));
        return;
    }
    base::IOBuf data;
    data.swap(cntl->request_attachment());
    int64_t index = prev_log_index;
    for (const EntryMeta& meta : request->entries()) {
        ++index;
        LogEntry* entry = new LogEntry();
        entry->AddRef();
        entry->id = LogId(index, meta.term());
        entry->type = meta.type();
        if (meta.peers_size() > 0) {
            entry->peers = new std::vector<PeerId>;
            for (const std::string& text : meta.peers()) {
                entry->peers->push_back(PeerId(text));
            }
            if (meta.old_peers_size() > 0) {
                entry->old_peers = new std::vector<PeerId>;
                for (const std::string& text : meta.old_peers()) {
                    entry->old_peers->push_back(PeerId(text));
                }
            }
        }
        if (meta.has_data_len()) {
            data.cutn(&entry->data, meta.data_len());
        }
        entries.push_back(entry);
    }
    check_append_entries_cache(prev_log_index + request->entries_size());
    FollowerStableClosure* closure = new FollowerStableClosure(
        cntl, request, response, done_guard.release(), this, _current_term);
    _log_manager->append_entries(&entries, closure);
    _log_manager->check_and_set_configuration(&_conf);
}

}  // namespace raft
