#include "raft/log_fetcher.h"

#include <time.h>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "raft/learner.h"
#include "raft/log_entry.h"
#include "raft/util.h"
#include "zelno-rpc/controller.h"

namespace raft {

DEFINE_int32(raft_max_fetch_log_size, 200000, "fetch log limit per cycle");

namespace {

int64_t wall_clock_s() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// The peers of an entry meta as peer ids; a text that is no peer id gives the empty one.
std::vector<PeerId>* parse_peers(const google::protobuf::RepeatedPtrField<std::string>& texts) {
    std::vector<PeerId>* peers = new std::vector<PeerId>;
    for (const std::string& text : texts) {
        PeerId peer;
        peer.parse(text);
        peers->push_back(peer);
    }
    return peers;
}

}  // namespace

FetchLogClosure::FetchLogClosure(LearnerImpl* learner) : _learner(learner) { _learner->AddRef(); }

void FetchLogClosure::Run() {
    _learner->on_fetch_log_error();
    _learner->Release();
    delete this;
}

LogFetcher::LogFetcher(const GroupId& group_id, const PeerId& peer_id, LearnerImpl* learner,
                       int64_t last_log_index, int fetch_log_timeout_s)
    : _next_index(last_log_index + 1), _group_id(group_id), _peer_id(peer_id),
      _learner(learner), _fetch_log_timeout_s(fetch_log_timeout_s),
      _expire_time_s(wall_clock_s() + fetch_log_timeout_s) {
    _learner->AddRef();
}

LogFetcher::~LogFetcher() { _learner->Release(); }

int LogFetcher::init() {
    if (_channel.Init(_peer_id.addr, nullptr) != 0) {
        LOG(ERROR) << "Fail to initialize [" << _peer_id << "]";
        return -1;
    }
    return 0;
}

bool LogFetcher::build_entries(const ReadCommittedLogsResponse& response, int64_t first_index,
                               base::IOBuf* attachment, std::vector<LogEntry*>* entries) {
    int64_t total_bytes = 0;
    for (const EntryMeta& meta : response.entries()) {
        if (meta.data_len() < 0) {
            return false;
        }
        total_bytes += meta.data_len();
    }
    if (total_bytes != int64_t(attachment->size())) {
        return false;
    }
    for (int i = 0; i < response.entries_size(); ++i) {
        const EntryMeta& meta = response.entries(i);
        LogEntry* entry = new LogEntry();
        entry->AddRef();
        entry->type = meta.type();
        entry->id = LogId(first_index + i, meta.term());
        if (meta.peers_size() > 0) {
            entry->peers = parse_peers(meta.peers());
        }
        if (meta.old_peers_size() > 0) {
            entry->old_peers = parse_peers(meta.old_peers());
        }
        attachment->cutn(&entry->data, size_t(meta.data_len()));
        VLOG(89) << "fetch log " << entry->id.index << ", length:" << meta.data_len();
        entries->push_back(entry);
    }
    return true;
}

void LogFetcher::fetch_log() {
    const int64_t committed = _learner->last_committed_index();
    if (_next_index < committed) {
        LOG(ERROR) << "Check failed: _next_index >= last_committed_index. ";
    }
    const int64_t uncommitted = _next_index - committed;
    const int64_t max_size = FLAGS_raft_max_fetch_log_size;
    if (uncommitted >= max_size) {
        LOG(INFO) << "Skip fetch log round, too many uncommit logs, uncommit_size:" << uncommitted;
        return;
    }
    if (wall_clock_s() >= _expire_time_s) {
        VLOG(89) << "Fail to fetch log, session expired";
        run_closure_in_zthread(new FetchLogClosure(_learner));
        return;
    }
    const int64_t first_index = _next_index;
    const int64_t count = max_size - uncommitted;
    ReadCommittedLogsRequest request;
    request.set_group_id(_group_id);
    request.set_peer_id(_peer_id.to_string());
    request.set_first_index(first_index);
    request.set_count(count);
    ReadCommittedLogsResponse response;
    zelno::rpc::Controller cntl;
    cntl.set_timeout_ms(FLAGS_raft_learner_req_timeout_ms);
    RaftService_Stub stub(&_channel);
    stub.read_committed_logs(&cntl, &request, &response, nullptr);
    if (cntl.Failed() || !response.success()) {
        LOG(INFO) << "Fail to fetch log, rpc failed, errmsg:" << cntl.ErrorText();
        run_closure_in_zthread(new FetchLogClosure(_learner));
        return;
    }
    std::vector<LogEntry*> entries;
    if (!build_entries(response, first_index, &cntl.response_attachment(), &entries)) {
        LOG(WARNING) << "Fail to fetch log from " << _peer_id << ", the attachment of "
                     << cntl.response_attachment().size()
                     << " bytes does not hold the data of the entries from " << first_index;
        run_closure_in_zthread(new FetchLogClosure(_learner));
        return;
    }
    if (entries.empty()) {
        return;
    }
    const int appended = _learner->append_entries(&entries);
    if (appended < 0) {
        for (LogEntry* entry : entries) {
            entry->Release();
        }
        run_closure_in_zthread(new FetchLogClosure(_learner));
        return;
    }
    _next_index += appended;
    _expire_time_s = wall_clock_s() + _fetch_log_timeout_s;
    LOG(INFO) << "Fetched logs from " << _peer_id.addr << ":" << _peer_id.idx
              << ", start_index:" << first_index << ", max_size:" << count
              << ", count:" << appended;
}

}  // namespace raft
