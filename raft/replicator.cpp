#include "raft/replicator.h"

#include <gflags/gflags.h>

#include <memory>
#include <queue>
#include <sstream>

#include "base/clock.h"
#include "base/logging.h"
#include "raft/ballot_box.h"
#include "raft/batch_counters.h"
#include "raft/log_manager.h"
#include "raft/node.h"
#include "raft/snapshot_throttle.h"
#include "raft/storage.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zvar/latency_recorder.h"

namespace raft {

DEFINE_int32(raft_max_entries_size, 1024, "The max number of entries in AppendEntriesRequest");
static const bool raft_max_entries_size_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_max_entries_size, zelno::rpc::PositiveInteger);
DEFINE_int32(raft_max_parallel_append_entries_rpc_num, 1,
             "The max number of parallel AppendEntries requests");
static const bool raft_max_parallel_append_entries_rpc_num_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_max_parallel_append_entries_rpc_num,
                                           zelno::rpc::PositiveInteger);
DEFINE_int32(raft_max_body_size, 512 * 1024, "The max byte size of AppendEntriesRequest");
static const bool raft_max_body_size_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_max_body_size, zelno::rpc::PositiveInteger);
DEFINE_int32(raft_retry_replicate_interval_ms, 1000,
             "Interval of retry to append entries or install snapshot");
static const bool raft_retry_replicate_interval_ms_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_retry_replicate_interval_ms,
                                           zelno::rpc::PositiveInteger);

DECLARE_bool(raft_trace_append_entry_latency);
DECLARE_int64(raft_append_entry_high_lat_us);

static zvar::LatencyRecorder g_send_entries_latency("raft_send_entries");
static zvar::LatencyRecorder g_normalized_send_entries_latency("raft_send_entries_normalized");

namespace {

// The completion of one call of a replicator: hands the call's objects, and one more value, to a
// static reply handler, which frees them.
template <typename Request, typename Response, typename Extra>
class ReplicatorCallDone : public google::protobuf::Closure {
public:
    typedef void (*Handler)(ReplicatorId, zelno::rpc::Controller*, Request*, Response*, Extra);
    ReplicatorCallDone(Handler handler, ReplicatorId id, zelno::rpc::Controller* cntl,
                       Request* request, Response* response, Extra extra)
        : _handler(handler), _id(id), _cntl(cntl), _request(request), _response(response),
          _extra(extra) {}
    void Run() override {
        _handler(_id, _cntl, _request, _response, _extra);
        delete this;
    }

private:
    Handler _handler;
    ReplicatorId _id;
    zelno::rpc::Controller* _cntl;
    Request* _request;
    Response* _response;
    Extra _extra;
};

typedef ReplicatorCallDone<AppendEntriesRequest, AppendEntriesResponse, int64_t>
    AppendEntriesDone;
typedef ReplicatorCallDone<TimeoutNowRequest, TimeoutNowResponse, bool> TimeoutNowDone;
typedef ReplicatorCallDone<InstallSnapshotRequest, InstallSnapshotResponse, int>
    InstallSnapshotCallDone;

void* id_as_arg(zthread_id_t id) { return reinterpret_cast<void*>(id.value); }
zthread_id_t arg_as_id(void* arg) { return zthread_id_t{reinterpret_cast<uint64_t>(arg)}; }
zthread_id_t as_id(ReplicatorId id) { return zthread_id_t{id}; }

}  // namespace

Replicator::Replicator()
    : _next_index(0), _flying_append_entries_size(0), _consecutive_error_times(0),
      _has_succeeded(false), _timeout_now_index(0), _heartbeat_counter(0),
      _append_entries_counter(0), _install_snapshot_counter(0), _readonly_index(0), _reader(nullptr),
      _install_snapshot_in_fly{0}, _heartbeat_in_fly{0}, _timeout_now_in_fly{0}, _wait_id(0),
      _is_waiter_canceled(false), _id{0}, _heartbeat_timer(0), _catchup_closure(nullptr) {}

Replicator::~Replicator() {
    _close_reader();
    if (_options.node != nullptr) {
        _options.node->Release();
        _options.node = nullptr;
    }
    if (_options.replicator_status != nullptr) {
        _options.replicator_status->Release();
        _options.replicator_status = nullptr;
    }
}

int Replicator::start(const ReplicatorOptions& options, ReplicatorId* id) {
    if (options.log_manager == nullptr || options.ballot_box == nullptr ||
        options.node == nullptr) {
        LOG(ERROR) << "Invalid arguments, group " << options.group_id;
        return -1;
    }
    Replicator* r = new Replicator();
    zelno::rpc::ChannelOptions channel_options;
    channel_options.timeout_ms = -1;
    if (r->_sending_channel.Init(options.peer_id.addr, &channel_options) != 0) {
        LOG(ERROR) << "Fail to init sending channel" << ", group " << options.group_id;
        delete r;
        return -1;
    }
    r->_options = options;
    r->_options.node = nullptr;
    r->_options.replicator_status = nullptr;
    r->_next_index = options.log_manager->last_log_index() + 1;
    if (zthread_id_create(&r->_id, r, _on_error) != 0) {
        LOG(ERROR) << "Fail to create zthread_id" << ", group " << options.group_id;
        delete r;
        return -1;
    }
    options.node->AddRef();
    r->_options.node = options.node;
    if (options.replicator_status != nullptr) {
        options.replicator_status->AddRef();
        r->_options.replicator_status = options.replicator_status;
    }
    void* data = nullptr;
    CHECK_EQ(0, zthread_id_lock(r->_id, &data));
    if (id != nullptr) {
        *id = r->_id.value;
    }
    LOG(INFO) << "Replicator=" << r->_id.value << "@" << r->_options.peer_id << " is started"
              << ", group " << r->_options.group_id;
    r->_catchup_closure = nullptr;
    r->_raise_last_rpc_send_timestamp(base::monotonic_time_ms());
    r->_start_heartbeat_timer(base::gettimeofday_us());
    r->_send_empty_entries(false);
    return 0;
}

void Replicator::_raise_last_rpc_send_timestamp(int64_t timestamp) {
    ReplicatorStatus* status = _options.replicator_status;
    if (status != nullptr && timestamp > status->last_rpc_send_timestamp.load()) {
        status->last_rpc_send_timestamp.store(timestamp);
    }
}

void Replicator::_unlock() {
    const zthread_id_t id = _id;
    if (zthread_id_unlock(id) != 0) {
        LOG(FATAL) << "Fail to unlock " << id.value;
    }
}

int Replicator::stop(ReplicatorId id) {
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return 0;
    }
    Replicator* r = static_cast<Replicator*>(data);
    r->_notify_on_caught_up(EPERM, true);
    r->_unlock();
    return zthread_id_error(as_id(id), ESTOP);
}

int Replicator::join(ReplicatorId id) { return zthread_id_join(as_id(id)); }

int64_t Replicator::get_next_index(ReplicatorId id) {
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return 0;
    }
    Replicator* r = static_cast<Replicator*>(data);
    const int64_t next_index = r->_has_succeeded ? r->_min_flying_index() : 0;
    r->_unlock();
    return next_index;
}

void Replicator::_start_heartbeat_timer(int64_t start_time_us) {
    const int64_t due_us = start_time_us + int64_t(_heartbeat_interval_ms()) * 1000;
    timespec due;
    due.tv_sec = due_us / 1000000;
    due.tv_nsec = (due_us % 1000000) * 1000;
    if (zthread_timer_add(&_heartbeat_timer, due, _on_timedout, id_as_arg(_id)) != 0) {
        _on_timedout(id_as_arg(_id));
    }
}

void Replicator::_on_timedout(void* arg) { zthread_id_error(arg_as_id(arg), ETIMEDOUT); }

int Replicator::_on_error(zthread_id_t id, void* arg, int error_code) {
    Replicator* r = static_cast<Replicator*>(arg);
    if (error_code == ESTOP) {
        zelno::rpc::StartCancel(r->_install_snapshot_in_fly);
        zelno::rpc::StartCancel(r->_heartbeat_in_fly);
        zelno::rpc::StartCancel(r->_timeout_now_in_fly);
        r->_cancel_append_entries_rpcs();
        zthread_timer_del(r->_heartbeat_timer);
        if (r->_wait_id != 0) {
            r->_options.log_manager->remove_waiter(r->_wait_id);
        }
        r->_notify_on_caught_up(ESTOP, true);
        r->_wait_id = 0;
        LOG(INFO) << "Group " << r->_options.group_id << " Replicator=" << id.value
                  << " is going to quit";
        r->_destroy();
        return 0;
    }
    if (error_code == ETIMEDOUT) {
        if (zthread_id_unlock(id) != 0) {
            LOG(FATAL) << "Fail to unlock " << id.value;
        }
        zthread_t tid;
        if (zthread_start_urgent(&tid, nullptr, _send_heartbeat, id_as_arg(id)) != 0) {
            PLOG(ERROR) << "Fail to start zthread";
            _send_heartbeat(id_as_arg(id));
        }
        return 0;
    }
    LOG(FATAL) << "Group " << r->_options.group_id << " Unknown error_code=" << error_code;
    zthread_id_unlock(id);
    return -1;
}

void* Replicator::_send_heartbeat(void* arg) {
    void* data = nullptr;
    if (zthread_id_lock(arg_as_id(arg), &data) != 0) {
        return nullptr;
    }
    static_cast<Replicator*>(data)->_send_empty_entries(true);
    return nullptr;
}

int Replicator::_fill_common_fields(AppendEntriesRequest* request, int64_t prev_log_index,
                                    bool is_heartbeat) {
    int64_t prev_log_term = _options.log_manager->get_term(prev_log_index);
    if (prev_log_index != 0 && prev_log_term == 0) {
        if (!is_heartbeat) {
            VLOG(89) << "Group " << _options.group_id << " log_index=" << prev_log_index
                     << " was compacted";
            return -1;
        }
        prev_log_index = 0;
    }
    request->set_term(_options.term);
    request->set_group_id(_options.group_id);
    request->set_server_id(_options.server_id.to_string());
    request->set_peer_id(_options.peer_id.to_string());
    request->set_prev_log_term(prev_log_term);
    request->set_prev_log_index(prev_log_index);
    request->set_committed_index(_options.ballot_box->last_committed_index());
    return 0;
}

void Replicator::_send_empty_entries(bool is_heartbeat) {
    std::unique_ptr<zelno::rpc::Controller> cntl(new zelno::rpc::Controller);
    std::unique_ptr<AppendEntriesRequest> request(new AppendEntriesRequest);
    std::unique_ptr<AppendEntriesResponse> response(new AppendEntriesResponse);
    if (_fill_common_fields(request.get(), _next_index - 1, is_heartbeat) != 0) {
        CHECK(!is_heartbeat);
        _install_snapshot();
        return;
    }
    if (is_heartbeat) {
        _heartbeat_in_fly = cntl->call_id();
        ++_heartbeat_counter;
        cntl->set_timeout_ms(*_options.election_timeout_ms / 2);
    } else {
        _st.st = APPENDING_ENTRIES;
        _st.first_log_index = _next_index;
        _st.last_log_index = _next_index - 1;
        CHECK(_append_entries_in_fly.empty());
        CHECK_EQ(0, _flying_append_entries_size);
        _append_entries_in_fly.emplace_back(_next_index, 0, cntl->call_id());
        ++_append_entries_counter;
    }
    VLOG(89) << "node " << _options.group_id << ":" << _options.server_id
             << " send HeartbeatRequest to " << _options.peer_id << " term " << _options.term
             << " prev_log_index " << request->prev_log_index() << " last_committed_index "
             << request->committed_index();
    zelno::rpc::Controller* c = cntl.release();
    AppendEntriesRequest* req = request.release();
    AppendEntriesResponse* resp = response.release();
    google::protobuf::Closure* done =
        new AppendEntriesDone(is_heartbeat ? _on_heartbeat_returned : _on_rpc_returned, _id.value,
                              c, req, resp, base::monotonic_time_ms());
    RaftService_Stub stub(&_sending_channel);
    stub.append_entries(c, req, resp, done);
    _unlock();
}

int Replicator::_prepare_entry(int offset, EntryMeta* em, base::IOBuf* data) {
    if (data->size() >= size_t(FLAGS_raft_max_body_size)) {
        return ERANGE;
    }
    const int64_t log_index = _next_index + offset;
    LogEntry* entry = _options.log_manager->get_entry(log_index);
    if (entry == nullptr) {
        return ENOENT;
    }
    if (_readonly_index != 0 && log_index >= _readonly_index) {
        if (entry->type != ENTRY_TYPE_CONFIGURATION) {
            entry->Release();
            return EREADONLY;
        }
        _readonly_index = log_index + 1;
    }
    em->set_term(entry->id.term);
    em->set_type(entry->type);
    if (entry->peers != nullptr) {
        CHECK(!entry->peers->empty()) << "log_index=" << log_index;
        for (const PeerId& peer : *entry->peers) {
            em->add_peers(peer.to_string());
        }
        if (entry->old_peers != nullptr) {
            for (const PeerId& peer : *entry->old_peers) {
                em->add_old_peers(peer.to_string());
            }
        }
    } else {
        CHECK(entry->type != ENTRY_TYPE_CONFIGURATION) << "log_index=" << log_index;
    }
    em->set_data_len(entry->data.size());
    data->append(entry->data);
    entry->Release();
    return 0;
}

void Replicator::_send_entries() {
    if (_flying_append_entries_size >= FLAGS_raft_max_entries_size ||
        _append_entries_in_fly.size() >= size_t(FLAGS_raft_max_parallel_append_entries_rpc_num) ||
        _st.st == BLOCKING) {
        VLOG(89) << "node " << _options.group_id << ":" << _options.server_id
                 << " skip sending AppendEntriesRequest to " << _options.peer_id
                 << ", too many requests in flying, or the replicator is in block,"
                 << " next_index " << _next_index << " flying_size "
                 << _flying_append_entries_size;
        _unlock();
        return;
    }
    std::unique_ptr<zelno::rpc::Controller> cntl(new zelno::rpc::Controller);
    std::unique_ptr<AppendEntriesRequest> request(new AppendEntriesRequest);
    std::unique_ptr<AppendEntriesResponse> response(new AppendEntriesResponse);
    if (_fill_common_fields(request.get(), _next_index - 1, false) != 0) {
        _reset_next_index();
        _install_snapshot();
        return;
    }
    const int64_t allowed = FLAGS_raft_max_entries_size - _flying_append_entries_size;
    int prepare_rc = 0;
    EntryMeta em;
    for (int i = 0; i < allowed; ++i) {
        prepare_rc = _prepare_entry(i, &em, &cntl->request_attachment());
        if (prepare_rc != 0) {
            break;
        }
        request->add_entries()->Swap(&em);
        em.Clear();
    }
    const int count = request->entries_size();
    if (count == 0) {
        if (_next_index < _options.log_manager->first_log_index()) {
            _reset_next_index();
            _install_snapshot();
            return;
        }
        if (prepare_rc == EREADONLY) {
            if (_flying_append_entries_size == 0) {
                _st.st = IDLE;
            }
            _unlock();
            return;
        }
        _wait_more_entries();
        return;
    }
    _append_entries_in_fly.emplace_back(_next_index, count, cntl->call_id());
    ++_append_entries_counter;
    _next_index += count;
    _flying_append_entries_size += count;
    g_send_entries_batch_counter << count;
    VLOG(89) << "node " << _options.group_id << ":" << _options.server_id
             << " send AppendEntriesRequest to " << _options.peer_id << " term " << _options.term
             << " last_committed_index " << request->committed_index() << " prev_log_index "
             << request->prev_log_index() << " prev_log_term " << request->prev_log_term()
             << " next_index " << _next_index << " count " << count;
    _st.st = APPENDING_ENTRIES;
    _st.first_log_index = _min_flying_index();
    _st.last_log_index = _next_index - 1;
    zelno::rpc::Controller* c = cntl.release();
    AppendEntriesRequest* req = request.release();
    AppendEntriesResponse* resp = response.release();
    google::protobuf::Closure* done = new AppendEntriesDone(_on_rpc_returned, _id.value, c, req,
                                                            resp, base::monotonic_time_ms());
    RaftService_Stub stub(&_sending_channel);
    stub.append_entries(c, req, resp, done);
    _wait_more_entries();
}

void Replicator::_wait_more_entries() {
    if (_wait_id == 0 && _flying_append_entries_size < FLAGS_raft_max_entries_size &&
        _append_entries_in_fly.size() < size_t(FLAGS_raft_max_parallel_append_entries_rpc_num)) {
        _wait_id = _options.log_manager->wait(_next_index - 1, _continue_sending, id_as_arg(_id));
        _is_waiter_canceled = false;
        VLOG(89) << "node " << _options.group_id << ":" << _options.server_id
                 << " wait more entries, wait_id " << _wait_id;
    }
    if (_flying_append_entries_size == 0) {
        _st.st = IDLE;
    }
    _unlock();
}

int Replicator::_continue_sending(void* arg, int error_code) {
    void* data = nullptr;
    const zthread_id_t id = arg_as_id(arg);
    if (zthread_id_lock(id, &data) != 0) {
        return -1;
    }
    Replicator* r = static_cast<Replicator*>(data);
    if (error_code == ETIMEDOUT) {
        if (r->_wait_id != 0) {
            r->_unlock();
            return 0;
        }
        r->_send_empty_entries(false);
    } else if (!r->_is_waiter_canceled && error_code != ESTOP) {
        r->_wait_id = 0;
        r->_send_entries();
    } else if (r->_is_waiter_canceled) {
        VLOG(89) << "Group " << r->_options.group_id << " Replicator=" << id.value
                 << " canceled waiter";
        r->_unlock();
    } else {
        LOG(WARNING) << "Group " << r->_options.group_id << " Replicator=" << id.value
                     << " stops sending entries";
        r->_unlock();
    }
    return 0;
}

void Replicator::_step_down_node_and_destroy(int64_t term, const base::Status& status) {
    NodeImpl* node = _options.node;
    node->AddRef();
    _notify_on_caught_up(EPERM, true);
    _destroy();
    node->increase_term_to(term, status);
    node->Release();
}

void Replicator::_on_rpc_returned(ReplicatorId id, zelno::rpc::Controller* cntl,
                                  AppendEntriesRequest* request, AppendEntriesResponse* response,
                                  int64_t rpc_send_time) {
    std::unique_ptr<zelno::rpc::Controller> cntl_guard(cntl);
    std::unique_ptr<AppendEntriesRequest> req_guard(request);
    std::unique_ptr<AppendEntriesResponse> resp_guard(response);
    const int64_t start_time_us = base::gettimeofday_us();
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return;
    }
    Replicator* r = static_cast<Replicator*>(data);
    const int entries_size = request->entries_size();
    const int64_t min_flying_index = r->_min_flying_index();
    CHECK_GT(min_flying_index, 0);
    bool valid_rpc = false;
    for (const FlyingAppendEntriesRpc& rpc : r->_append_entries_in_fly) {
        if (rpc.log_index > request->prev_log_index() + 1) {
            break;
        }
        if (rpc.call_id.value == cntl->call_id().value) {
            valid_rpc = true;
        }
    }
    if (!valid_rpc) {
        VLOG(89) << "node " << r->_options.group_id << ":" << r->_options.server_id
                 << " received AppendEntriesResponse from " << r->_options.peer_id
                 << " ignore invalid rpc";
        r->_unlock();
        return;
    }
    if (cntl->Failed()) {
        r->_count_failure(cntl);
        r->_reset_next_index();
        r->_block(start_time_us, cntl->ErrorCode());
        return;
    }
    r->_consecutive_error_times = 0;
    if (!response->success()) {
        if (response->term() > r->_options.term) {
            r->_reset_next_index();
            base::Status status(EHIGHERTERMRESPONSE, "Leader receives higher term %s from peer:%s",
                                response->GetTypeName().c_str(),
                                r->_options.peer_id.to_string().c_str());
            r->_step_down_node_and_destroy(response->term(), status);
            return;
        }
        r->_raise_last_rpc_send_timestamp(rpc_send_time);
        r->_reset_next_index();
        const int64_t remote_last = response->has_last_log_index() ? response->last_log_index() : 0;
        if (remote_last + 1 < r->_next_index) {
            VLOG(89) << "Group " << r->_options.group_id << " last_log_index at peer="
                     << r->_options.peer_id << " is " << remote_last;
            r->_next_index = remote_last + 1;
        } else if (r->_next_index <= 1) {
            LOG(ERROR) << "Group " << r->_options.group_id << " peer=" << r->_options.peer_id
                       << " declares that log at index=0 doesn't match, which is not supposed"
                          " to happen";
        } else {
            VLOG(89) << "Group " << r->_options.group_id << " log_index=" << r->_next_index
                     << " dismatch";
            --r->_next_index;
        }
        r->_send_empty_entries(false);
        return;
    }
    if (response->term() != r->_options.term) {
        LOG(ERROR) << "Group " << r->_options.group_id << " Fail, response term "
                   << response->term() << " dismatch, expect term " << r->_options.term;
        r->_reset_next_index();
        r->_unlock();
        return;
    }
    r->_raise_last_rpc_send_timestamp(rpc_send_time);
    const int64_t last_index = request->prev_log_index() + entries_size;
    if (entries_size > 0) {
        r->_options.ballot_box->commit_at(min_flying_index, last_index, r->_options.peer_id);
        const int64_t latency_us = cntl->end_time_us() - cntl->begin_time_us();
        if (FLAGS_raft_trace_append_entry_latency &&
            latency_us > FLAGS_raft_append_entry_high_lat_us) {
            LOG(WARNING) << "append entry rpc latency us " << latency_us << " greater than "
                         << FLAGS_raft_append_entry_high_lat_us << " Group "
                         << r->_options.group_id << " to peer  " << r->_options.peer_id
                         << " request entry size " << entries_size << " request data size "
                         << cntl->request_attachment().size();
        }
        g_send_entries_latency << latency_us;
        if (cntl->request_attachment().size() > 0) {
            g_normalized_send_entries_latency
                << uint64_t(latency_us) * 1024 / cntl->request_attachment().size();
        }
    }
    while (!r->_append_entries_in_fly.empty() &&
           r->_append_entries_in_fly.front().log_index <= request->prev_log_index() + 1) {
        r->_flying_append_entries_size -= r->_append_entries_in_fly.front().entries_size;
        r->_append_entries_in_fly.pop_front();
    }
    r->_has_succeeded = true;
    r->_notify_on_caught_up(0, false);
    if (r->_timeout_now_index > 0 && r->_timeout_now_index < r->_min_flying_index()) {
        r->_send_timeout_now(false, false);
    }
    r->_send_entries();
}

void Replicator::_on_heartbeat_returned(ReplicatorId id, zelno::rpc::Controller* cntl,
                                        AppendEntriesRequest* request,
                                        AppendEntriesResponse* response, int64_t rpc_send_time) {
    std::unique_ptr<zelno::rpc::Controller> cntl_guard(cntl);
    std::unique_ptr<AppendEntriesRequest> req_guard(request);
    std::unique_ptr<AppendEntriesResponse> resp_guard(response);
    const int64_t start_time_us = base::gettimeofday_us();
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return;
    }
    Replicator* r = static_cast<Replicator*>(data);
    if (cntl->Failed()) {
        r->_count_failure(cntl);
        r->_start_heartbeat_timer(start_time_us);
        r->_unlock();
        return;
    }
    r->_consecutive_error_times = 0;
    if (response->term() > r->_options.term) {
        LOG(INFO) << "Replicator=" << id << " is going to quit" << ", group "
                  << r->_options.group_id;
        base::Status status(EHIGHERTERMRESPONSE,
                            "Leader receives higher term heartbeat_response from peer:%s",
                            r->_options.peer_id.to_string().c_str());
        r->_step_down_node_and_destroy(response->term(), status);
        return;
    }
    const bool readonly = response->has_readonly() && response->readonly();
    r->_raise_last_rpc_send_timestamp(rpc_send_time);
    r->_start_heartbeat_timer(start_time_us);
    if (readonly == (r->_readonly_index != 0)) {
        r->_unlock();
        return;
    }
    // The node comes back to this replicator through the group, so the id is let go first.
    scoped_refptr<NodeImpl> node(r->_options.node);
    const PeerId peer = r->_options.peer_id;
    const int64_t term = r->_options.term;
    r->_unlock();
    node->change_readonly_config(term, peer, readonly);
}

void Replicator::_count_failure(zelno::rpc::Controller* cntl) {
    if (_consecutive_error_times++ % 10 == 0) {
        LOG(WARNING) << "Group " << _options.group_id << " fail to issue RPC to "
                     << _options.peer_id << " _consecutive_error_times="
                     << _consecutive_error_times << ", " << cntl->ErrorText();
    }
}

void Replicator::_block(int64_t start_time_us, int error_code) {
    if (_st.st == BLOCKING) {
        _unlock();
        return;
    }
    const int blocking_ms = (error_code == EBUSY || error_code == EINTR)
                                ? FLAGS_raft_retry_replicate_interval_ms
                                : _heartbeat_interval_ms();
    const int64_t due_us = start_time_us + int64_t(blocking_ms) * 1000;
    timespec due;
    due.tv_sec = due_us / 1000000;
    due.tv_nsec = (due_us % 1000000) * 1000;
    zthread_timer_t timer;
    const int rc = zthread_timer_add(&timer, due, _on_block_timedout, id_as_arg(_id));
    if (rc != 0) {
        LOG(ERROR) << "Fail to add timer, " << berror(rc);
        _send_empty_entries(false);
        return;
    }
    VLOG(89) << "Blocking " << _options.peer_id << " for " << blocking_ms << "ms"
             << ", group " << _options.group_id;
    _st.st = BLOCKING;
    _unlock();
}

void Replicator::_on_block_timedout(void* arg) {
    zthread_t tid;
    if (zthread_start_background(&tid, nullptr, _on_block_timedout_in_new_thread, arg) != 0) {
        PLOG(ERROR) << "Fail to start zthread";
        _on_block_timedout_in_new_thread(arg);
    }
}

void* Replicator::_on_block_timedout_in_new_thread(void* arg) {
    _continue_sending(arg, ETIMEDOUT);
    return nullptr;
}

void Replicator::_reset_next_index() {
    _next_index -= _flying_append_entries_size;
    _flying_append_entries_size = 0;
    _cancel_append_entries_rpcs();
    _is_waiter_canceled = true;
    if (_wait_id != 0) {
        _options.log_manager->remove_waiter(_wait_id);
        _wait_id = 0;
    }
}

void Replicator::_cancel_append_entries_rpcs() {
    for (const FlyingAppendEntriesRpc& rpc : _append_entries_in_fly) {
        zelno::rpc::StartCancel(rpc.call_id);
    }
    _append_entries_in_fly.clear();
}

void Replicator::_destroy() {
    const zthread_id_t id = _id;
    CHECK_EQ(0, zthread_id_unlock_and_destroy(id));
    LOG(INFO) << "Replicator=" << id.value << " is going to quit";
    delete this;
}

void Replicator::_install_snapshot() {
    if (_reader != nullptr) {
        LOG(WARNING) << "node " << _options.group_id << ":" << _options.server_id
                     << " refuse to send InstallSnapshotRequest to " << _options.peer_id
                     << " because there is an running one";
        _unlock();
        return;
    }
    _st.st = INSTALLING_SNAPSHOT;
    if (_options.snapshot_throttle != nullptr &&
        !_options.snapshot_throttle->add_one_more_task(true)) {
        _block(base::gettimeofday_us(), EBUSY);
        return;
    }
    _reader = _options.snapshot_storage != nullptr ? _options.snapshot_storage->open() : nullptr;
    if (_reader == nullptr) {
        if (_options.snapshot_throttle != nullptr) {
            _options.snapshot_throttle->finish_one_task(true);
        }
        NodeImpl* node = _options.node;
        node->AddRef();
        _unlock();
        node->on_error(Error(ERROR_TYPE_SNAPSHOT, EIO, "Fail to open snapshot"));
        node->Release();
        return;
    }
    const std::string uri = _reader->generate_uri_for_copy();
    if (uri.empty()) {
        LOG(WARNING) << "node " << _options.group_id << ":" << _options.server_id
                     << " refuse to send InstallSnapshotRequest to " << _options.peer_id
                     << " because snapshot uri is empty";
        _close_reader();
        _block(base::gettimeofday_us(), EBUSY);
        return;
    }
    SnapshotMeta meta;
    if (_reader->load_meta(&meta) != 0) {
        const std::string path = _reader->get_path();
        NodeImpl* node = _options.node;
        node->AddRef();
        _unlock();
        node->on_error(Error(ERROR_TYPE_SNAPSHOT, EIO, "Fail to load meta from %s", path.c_str()));
        node->Release();
        return;
    }
    zelno::rpc::Controller* cntl = new zelno::rpc::Controller;
    cntl->set_max_retry(0);
    cntl->set_timeout_ms(-1);
    InstallSnapshotRequest* request = new InstallSnapshotRequest;
    InstallSnapshotResponse* response = new InstallSnapshotResponse;
    request->set_term(_options.term);
    request->set_group_id(_options.group_id);
    request->set_server_id(_options.server_id.to_string());
    request->set_peer_id(_options.peer_id.to_string());
    *request->mutable_meta() = meta;
    request->set_uri(uri);
    LOG(INFO) << "node " << _options.group_id << ":" << _options.server_id
              << " send InstallSnapshotRequest to " << _options.peer_id << " term "
              << _options.term << " last_included_term " << meta.last_included_term()
              << " last_included_index " << meta.last_included_index() << " uri " << uri;
    ++_install_snapshot_counter;
    _install_snapshot_in_fly = cntl->call_id();
    _st.first_log_index = meta.last_included_index();
    _st.last_log_index = meta.last_included_index();
    _st.last_term_included = meta.last_included_term();
    google::protobuf::Closure* done = new InstallSnapshotCallDone(
        _on_install_snapshot_returned, _id.value, cntl, request, response, 0);
    RaftService_Stub stub(&_sending_channel);
    stub.install_snapshot(cntl, request, response, done);
    _unlock();
}

void Replicator::_close_reader() {
    if (_reader != nullptr) {
        _options.snapshot_storage->close(_reader);
        _reader = nullptr;
        if (_options.snapshot_throttle != nullptr) {
            _options.snapshot_throttle->finish_one_task(true);
        }
    }
}

void Replicator::_on_install_snapshot_returned(ReplicatorId id, zelno::rpc::Controller* cntl,
                                               InstallSnapshotRequest* request,
                                               InstallSnapshotResponse* response, int) {
    std::unique_ptr<zelno::rpc::Controller> cntl_guard(cntl);
    std::unique_ptr<InstallSnapshotRequest> req_guard(request);
    std::unique_ptr<InstallSnapshotResponse> resp_guard(response);
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return;
    }
    Replicator* r = static_cast<Replicator*>(data);
    r->_close_reader();
    std::ostringstream os;
    os << "received InstallSnapshotResponse from " << r->_options.group_id << ":"
       << r->_options.peer_id << " last_included_index " << request->meta().last_included_index()
       << " last_included_term " << request->meta().last_included_term();
    if (cntl->Failed()) {
        os << " error: " << cntl->ErrorText();
        LOG(INFO) << os.str();
        if (r->_consecutive_error_times++ % 10 == 0) {
            LOG(WARNING) << "Group " << r->_options.group_id << " Fail to install snapshot at peer="
                         << r->_options.peer_id << ", " << cntl->ErrorText();
        }
        r->_block(base::gettimeofday_us(), cntl->ErrorCode());
        return;
    }
    if (!response->success()) {
        os << " fail.";
        LOG(INFO) << os.str();
        r->_block(base::gettimeofday_us(), cntl->ErrorCode());
        return;
    }
    r->_next_index = request->meta().last_included_index() + 1;
    os << " success.";
    LOG(INFO) << os.str();
    r->_has_succeeded = true;
    r->_notify_on_caught_up(0, false);
    if (r->_timeout_now_index > 0 && r->_timeout_now_index < r->_min_flying_index()) {
        r->_send_timeout_now(false, false);
    }
    r->_send_entries();
}

void Replicator::_send_timeout_now(bool unlock_id, bool old_leader_stepped_down,
                                   int timeout_ms) {
    zelno::rpc::Controller* cntl = new zelno::rpc::Controller;
    TimeoutNowRequest* request = new TimeoutNowRequest;
    TimeoutNowResponse* response = new TimeoutNowResponse;
    request->set_term(_options.term);
    request->set_group_id(_options.group_id);
    request->set_server_id(_options.server_id.to_string());
    request->set_peer_id(_options.peer_id.to_string());
    request->set_old_leader_stepped_down(old_leader_stepped_down);
    if (!old_leader_stepped_down) {
        _timeout_now_in_fly = cntl->call_id();
        _timeout_now_index = 0;
    }
    if (timeout_ms > 0) {
        cntl->set_timeout_ms(timeout_ms);
    }
    google::protobuf::Closure* done = new TimeoutNowDone(
        _on_timeout_now_returned, _id.value, cntl, request, response, old_leader_stepped_down);
    RaftService_Stub stub(&_sending_channel);
    stub.timeout_now(cntl, request, response, done);
    if (unlock_id) {
        _unlock();
    }
}

void Replicator::_on_timeout_now_returned(ReplicatorId id, zelno::rpc::Controller* cntl,
                                          TimeoutNowRequest* request,
                                          TimeoutNowResponse* response,
                                          bool old_leader_stepped_down) {
    std::unique_ptr<zelno::rpc::Controller> cntl_guard(cntl);
    std::unique_ptr<TimeoutNowRequest> req_guard(request);
    std::unique_ptr<TimeoutNowResponse> resp_guard(response);
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return;
    }
    Replicator* r = static_cast<Replicator*>(data);
    if (!cntl->Failed() && response->term() > r->_options.term) {
        base::Status status(EHIGHERTERMRESPONSE,
                            "Leader receives higher term timeout_now_response from peer:%s",
                            r->_options.peer_id.to_string().c_str());
        r->_step_down_node_and_destroy(response->term(), status);
        return;
    }
    if (old_leader_stepped_down) {
        r->_notify_on_caught_up(ESTOP, true);
        r->_destroy();
        return;
    }
    r->_unlock();
}

int Replicator::transfer_leadership(ReplicatorId id, int64_t log_index) {
    void* data = nullptr;
    const int rc = zthread_id_lock(as_id(id), &data);
    if (rc != 0) {
        return rc;
    }
    Replicator* r = static_cast<Replicator*>(data);
    if (r->_has_succeeded && log_index < r->_min_flying_index()) {
        r->_send_timeout_now(true, false);
    } else {
        r->_timeout_now_index = log_index;
        r->_unlock();
    }
    return 0;
}

int Replicator::stop_transfer_leadership(ReplicatorId id) {
    void* data = nullptr;
    const int rc = zthread_id_lock(as_id(id), &data);
    if (rc != 0) {
        return rc;
    }
    Replicator* r = static_cast<Replicator*>(data);
    r->_timeout_now_index = 0;
    r->_unlock();
    return 0;
}

int Replicator::send_timeout_now_and_stop(ReplicatorId id, int timeout_ms) {
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return -1;
    }
    static_cast<Replicator*>(data)->_send_timeout_now(true, true, timeout_ms);
    return 0;
}

int Replicator::change_readonly_config(ReplicatorId id, bool readonly) {
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return 0;
    }
    Replicator* r = static_cast<Replicator*>(data);
    if (readonly && r->_readonly_index == 0) {
        r->_readonly_index = r->_options.log_manager->last_log_index() + 1;
        LOG(INFO) << "node " << r->_options.group_id << ":" << r->_options.server_id
                  << " enable readonly for " << r->_options.peer_id << ", readonly_index "
                  << r->_readonly_index;
        r->_unlock();
    } else if (!readonly && r->_readonly_index != 0) {
        r->_readonly_index = 0;
        LOG(INFO) << "node " << r->_options.group_id << ":" << r->_options.server_id
                  << " disable readonly for " << r->_options.peer_id;
        r->_wait_more_entries();
    } else {
        VLOG(89) << "node " << r->_options.group_id << ":" << r->_options.server_id
                 << " ignore change readonly config of " << r->_options.peer_id << " to "
                 << readonly << ", readonly_index " << r->_readonly_index;
        r->_unlock();
    }
    return 0;
}

void Replicator::get_status(ReplicatorId id, PeerStatus* status) {
    if (status == nullptr) {
        return;
    }
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return;
    }
    Replicator* r = static_cast<Replicator*>(data);
    status->valid = true;
    status->installing_snapshot = r->_st.st == INSTALLING_SNAPSHOT;
    status->next_index = r->_next_index;
    status->flying_append_entries_size = r->_flying_append_entries_size;
    status->last_rpc_send_timestamp = r->_options.replicator_status->last_rpc_send_timestamp;
    status->consecutive_error_times = r->_consecutive_error_times;
    status->readonly_index = r->_readonly_index;
    r->_unlock();
}

void Replicator::describe(ReplicatorId id, std::ostream& os, bool use_html) {
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return;
    }
    Replicator* r = static_cast<Replicator*>(data);
    const PeerId peer = r->_options.peer_id;
    const int64_t next_index = r->_next_index;
    const int64_t flying_append_entries_size = r->_flying_append_entries_size;
    const int64_t readonly_index = r->_readonly_index;
    const Stat st = r->_st;
    const int consecutive_error_times = r->_consecutive_error_times;
    const int64_t heartbeat_counter = r->_heartbeat_counter;
    const int64_t append_entries_counter = r->_append_entries_counter;
    const int64_t install_snapshot_counter = r->_install_snapshot_counter;
    r->_unlock();
    os << "replicator_" << id << '@' << peer << ':';
    os << " next_index=" << next_index << ' ';
    os << " flying_append_entries_size=" << flying_append_entries_size << ' ';
    if (readonly_index != 0) {
        os << " readonly_index=" << readonly_index << ' ';
    }
    switch (st.st) {
    case IDLE:
        os << "idle";
        break;
    case BLOCKING:
        os << "blocking";
        break;
    case APPENDING_ENTRIES:
        os << "appending [" << st.first_log_index << ", " << st.last_log_index << ']';
        break;
    case INSTALLING_SNAPSHOT:
        os << "installing snapshot {" << st.last_log_index << ", " << st.last_term_included
           << '}';
        break;
    }
    if (consecutive_error_times != 0) {
        os << " consecutive_error_times=" << consecutive_error_times;
    }
    os << " hc=" << heartbeat_counter << " ac=" << append_entries_counter
       << " ic=" << install_snapshot_counter << (use_html ? "<br>" : "\r\n");
}

bool Replicator::readonly(ReplicatorId id) {
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        return false;
    }
    Replicator* r = static_cast<Replicator*>(data);
    const bool is_readonly = r->_readonly_index != 0;
    r->_unlock();
    return is_readonly;
}

bool Replicator::_is_catchup(int64_t max_margin) {
    if (_next_index < _options.log_manager->first_log_index()) {
        return false;
    }
    return _min_flying_index() - 1 + max_margin >= _options.log_manager->last_log_index();
}

void Replicator::wait_for_caught_up(ReplicatorId id, int64_t max_margin,
                                    const timespec* due_time, CatchupClosure* done) {
    void* data = nullptr;
    if (zthread_id_lock(as_id(id), &data) != 0) {
        done->status().set_error(EINVAL, "No such replicator");
        run_closure_in_zthread(done);
        return;
    }
    Replicator* r = static_cast<Replicator*>(data);
    if (r->_catchup_closure != nullptr) {
        r->_unlock();
        LOG(ERROR) << "Previous wait_for_caught_up is not over" << ", group "
                   << r->_options.group_id;
        done->status().set_error(EINVAL, "Duplicated call");
        run_closure_in_zthread(done);
        return;
    }
    done->_max_margin = max_margin;
    if (r->_has_succeeded && r->_is_catchup(max_margin)) {
        LOG(INFO) << "Already catch up before add catch up timer" << ", group "
                  << r->_options.group_id;
        run_closure_in_zthread(done);
        r->_unlock();
        return;
    }
    if (due_time != nullptr) {
        done->_has_timer = true;
        if (zthread_timer_add(&done->_timer, *due_time, _on_catch_up_timedout,
                              id_as_arg(r->_id)) != 0) {
            r->_unlock();
            LOG(ERROR) << "Fail to add timer";
            done->status().set_error(EINVAL, "Fail to add timer");
            run_closure_in_zthread(done);
            return;
        }
    }
    r->_catchup_closure = done;
    r->_unlock();
}

void Replicator::_notify_on_caught_up(int error_code, bool before_destroy) {
    if (_catchup_closure == nullptr) {
        return;
    }
    if (error_code == ETIMEDOUT || error_code == EPERM) {
        if (!_catchup_closure->_error_was_set) {
            _catchup_closure->status().set_error(error_code, "%s", berror(error_code));
        }
    } else {
        if (!_is_catchup(_catchup_closure->_max_margin) || _catchup_closure->_error_was_set) {
            return;
        }
        _catchup_closure->_error_was_set = true;
        if (error_code != 0) {
            _catchup_closure->status().set_error(error_code, "%s", berror(error_code));
        }
        if (_catchup_closure->_has_timer && !before_destroy &&
            zthread_timer_del(_catchup_closure->_timer) == 1) {
            // The time-out callback is running and will run the closure with this status.
            return;
        }
    }
    CatchupClosure* done = _catchup_closure;
    _catchup_closure = nullptr;
    run_closure_in_zthread(done);
}

void Replicator::_on_catch_up_timedout(void* arg) {
    void* data = nullptr;
    if (zthread_id_lock(arg_as_id(arg), &data) != 0) {
        LOG(WARNING) << "Replicator is destroyed when catch_up_timedout.";
        return;
    }
    Replicator* r = static_cast<Replicator*>(data);
    r->_notify_on_caught_up(ETIMEDOUT, false);
    r->_unlock();
}

// ---- the group ----

ReplicatorGroup::ReplicatorGroup() : _dynamic_timeout_ms(-1), _election_timeout_ms(-1) {
    _common_options.dynamic_heartbeat_timeout_ms = &_dynamic_timeout_ms;
    _common_options.election_timeout_ms = &_election_timeout_ms;
}

ReplicatorGroup::~ReplicatorGroup() { stop_all(); }

int ReplicatorGroup::init(const NodeId& node_id, const ReplicatorGroupOptions& options) {
    _dynamic_timeout_ms = options.heartbeat_timeout_ms;
    _election_timeout_ms = options.election_timeout_ms;
    _common_options.log_manager = options.log_manager;
    _common_options.ballot_box = options.ballot_box;
    _common_options.node = options.node;
    _common_options.term = 0;
    _common_options.group_id = node_id.group_id;
    _common_options.server_id = node_id.peer_id;
    _common_options.snapshot_storage = options.snapshot_storage;
    _common_options.snapshot_throttle = options.snapshot_throttle;
    _common_options.replicator_status = nullptr;
    return 0;
}

int ReplicatorGroup::reset_term(int64_t new_term) {
    if (new_term <= _common_options.term) {
        LOG(FATAL) << "term cannot be decreased";
        return -1;
    }
    _common_options.term = new_term;
    return 0;
}

int ReplicatorGroup::reset_heartbeat_interval(int new_interval_ms) {
    _dynamic_timeout_ms = new_interval_ms;
    return 0;
}

int ReplicatorGroup::reset_election_timeout_interval(int new_interval_ms) {
    _election_timeout_ms = new_interval_ms;
    return 0;
}

int ReplicatorGroup::add_replicator(const PeerId& peer) {
    CHECK_NE(0, _common_options.term);
    if (_rmap.count(peer) != 0) {
        return 0;
    }
    ReplicatorOptions options = _common_options;
    options.peer_id = peer;
    scoped_refptr<ReplicatorStatus> status(new ReplicatorStatus);
    options.replicator_status = status.get();
    ReplicatorId id = 0;
    if (Replicator::start(options, &id) != 0) {
        LOG(ERROR) << "Group " << _common_options.group_id
                   << " Fail to start replicator to peer=" << peer;
        return -1;
    }
    _rmap[peer] = ReplicatorIdAndStatus{id, status};
    return 0;
}

int ReplicatorGroup::wait_caughtup(const PeerId& peer, int64_t max_margin,
                                   const timespec* due_time, CatchupClosure* done) {
    auto it = _rmap.find(peer);
    if (it == _rmap.end()) {
        return -1;
    }
    Replicator::wait_for_caught_up(it->second.id, max_margin, due_time, done);
    return 0;
}

int64_t ReplicatorGroup::last_rpc_send_timestamp(const PeerId& peer) {
    auto it = _rmap.find(peer);
    return it == _rmap.end() ? 0 : it->second.status->last_rpc_send_timestamp.load();
}

int ReplicatorGroup::stop_replicator(const PeerId& peer) {
    auto it = _rmap.find(peer);
    if (it == _rmap.end()) {
        return -1;
    }
    const ReplicatorId id = it->second.id;
    _rmap.erase(it);
    return Replicator::stop(id);
}

int ReplicatorGroup::stop_all() {
    std::vector<ReplicatorId> ids;
    list_replicators(&ids);
    _rmap.clear();
    for (ReplicatorId id : ids) {
        Replicator::stop(id);
    }
    return 0;
}

int ReplicatorGroup::transfer_leadership_to(const PeerId& peer, int64_t log_index) {
    auto it = _rmap.find(peer);
    return it == _rmap.end() ? -1 : Replicator::transfer_leadership(it->second.id, log_index);
}

int ReplicatorGroup::stop_transfer_leadership(const PeerId& peer) {
    auto it = _rmap.find(peer);
    return it == _rmap.end() ? -1 : Replicator::stop_transfer_leadership(it->second.id);
}

int ReplicatorGroup::change_readonly_config(const PeerId& peer, bool readonly) {
    auto it = _rmap.find(peer);
    return it == _rmap.end() ? -1 : Replicator::change_readonly_config(it->second.id, readonly);
}

bool ReplicatorGroup::readonly(const PeerId& peer) const {
    auto it = _rmap.find(peer);
    return it == _rmap.end() ? false : Replicator::readonly(it->second.id);
}

int ReplicatorGroup::find_the_next_candidate(PeerId* peer_id, const ConfigurationEntry& conf) {
    int64_t max_index = 0;
    PeerId best;
    for (const auto& entry : _rmap) {
        if (!conf.contains(entry.first)) {
            continue;
        }
        const int64_t next_index = Replicator::get_next_index(entry.second.id);
        if (next_index > max_index) {
            max_index = next_index;
            best = entry.first;
        }
    }
    if (max_index == 0) {
        return -1;
    }
    if (peer_id != nullptr) {
        *peer_id = best;
    }
    return 0;
}

int ReplicatorGroup::stop_all_and_find_the_next_candidate(ReplicatorId* candidate,
                                                          const ConfigurationEntry& conf) {
    *candidate = 0;
    PeerId candidate_peer;
    if (find_the_next_candidate(&candidate_peer, conf) == 0) {
        LOG(INFO) << "Group " << _common_options.group_id << " Found " << candidate_peer
                  << " as the next candidate";
        *candidate = _rmap[candidate_peer].id;
    } else {
        LOG(INFO) << "Group " << _common_options.group_id << " Fail to find the next candidate";
    }
    for (const auto& entry : _rmap) {
        if (entry.second.id != *candidate) {
            Replicator::stop(entry.second.id);
        }
    }
    _rmap.clear();
    return 0;
}

void ReplicatorGroup::list_replicators(std::vector<ReplicatorId>* out) const {
    out->clear();
    out->reserve(_rmap.size());
    for (const auto& entry : _rmap) {
        out->push_back(entry.second.id);
    }
}

void ReplicatorGroup::list_replicators(std::vector<std::pair<PeerId, ReplicatorId>>* out) const {
    out->clear();
    out->reserve(_rmap.size());
    for (const auto& entry : _rmap) {
        out->emplace_back(entry.first, entry.second.id);
    }
}

}  // namespace raft
