#include "common/raft_tracker.h"

#include <mutex>

#include "base/fast_rand.h"
#include "base/logging.h"
#include "common/config.h"
#include "common/host_address.h"
#include "common/rpc_call.h"
#include "common/zthread_runner.h"
#include "proto/raft.pb.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"

DEFINE_int32(tovrafs_raft_tracker_interval_ms, 1000,
             "the interval to track the statuses of raft groups, in milliseconds");

namespace tovrafs {

namespace {
// Endpoint order: the address as stored in memory read as an unsigned number, then the port.
struct EndpointLess {
    bool operator()(const base::EndPoint& a, const base::EndPoint& b) const {
        if (a.ip.s_addr != b.ip.s_addr) {
            return a.ip.s_addr < b.ip.s_addr;
        }
        return a.port < b.port;
    }
};

bool is_valid_leader(const base::EndPoint& ep) { return ep.ip.s_addr != 0 && ep.port != 0; }

std::string text_of(const base::EndPoint& ep) { return base::endpoint2str(ep).c_str(); }
}  // namespace

RaftTracker::RaftTracker() : _stopped(false) {}

RaftTracker::~RaftTracker() {}

base::Status RaftTracker::init(const std::string& rg_id, const std::string& endpoint) {
    if (rg_id.empty() || endpoint.empty()) {
        LOG(ERROR) << "empty rg_id or endpoint given";
        return base::Status(EINVAL, "Invalid endpoint");
    }
    _rg_id = rg_id;
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        _endpoint = endpoint;
    }
    AddRef();  // the refresh chain's reference
    refresh();
    return base::Status::OK();
}

base::EndPoint RaftTracker::get_leader() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (is_valid_leader(_leader)) {
        return _leader;
    }
    if (_addrs.empty()) {
        return base::EndPoint();
    }
    return _addrs[base::fast_rand_less_than(_addrs.size())];
}

void RaftTracker::get_addrs(base::EndPoint* leader_addr,
                            std::vector<base::EndPoint>* backup_addrs) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    if (is_valid_leader(_leader)) {
        *leader_addr = _leader;
    } else if (_addrs.empty()) {
        *leader_addr = base::EndPoint();
    } else {
        *leader_addr = _addrs[base::fast_rand_less_than(_addrs.size())];
    }
    backup_addrs->insert(backup_addrs->end(), _addrs.begin(), _addrs.end());
}

void RaftTracker::get_backup_addrs(const base::EndPoint& except_addr,
                                   std::vector<base::EndPoint>* backup_addrs) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    for (const base::EndPoint& member : _addrs) {
        if (!same_endpoint(member, except_addr)) {
            backup_addrs->push_back(member);
        }
    }
}

void RaftTracker::set_addrs(const base::EndPoint& leader,
                            std::vector<base::EndPoint>* backup_addrs) {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _leader = leader;
    if (backup_addrs != nullptr) {
        _addrs = *backup_addrs;
    }
}

base::Status RaftTracker::reset_endpoint(const std::string& endpoint) {
    if (endpoint.empty()) {
        return base::Status(EINVAL, "Invalid endpoint");
    }
    std::lock_guard<zthread::Mutex> guard(_mutex);
    _endpoint = endpoint;
    return base::Status::OK();
}

std::string RaftTracker::get_endpoint() {
    std::lock_guard<zthread::Mutex> guard(_mutex);
    return _endpoint;
}

void RaftTracker::stop() { _stopped.store(true); }

void RaftTracker::refresh_in_zthread(void* arg) { static_cast<RaftTracker*>(arg)->refresh(); }

void RaftTracker::refresh() {
    if (_stopped.load()) {
        Release();  // the chain's reference; may destroy the tracker
        return;
    }
    refresh_leader();
    const int interval_ms = FLAGS_tovrafs_raft_tracker_interval_ms;
    delay_execute(interval_ms > 0 ? static_cast<unsigned>(interval_ms) : 0u, refresh_in_zthread,
                  this);
}

int RaftTracker::refresh_leader() {
    const std::string endpoint = get_endpoint();
    std::vector<base::EndPoint> members;
    const int rc = parse_endpoint(endpoint, &members);
    if (rc != 0) {
        LOG(ERROR) << "tracker " << _rg_id << " fail to refresh endpoint " << endpoint;
        return rc;
    }
    std::map<base::EndPoint, int, EndpointLess> votes;
    const base::EndPoint local = get_local_addr();
    for (const base::EndPoint& member : members) {
        zelno::rpc::ChannelOptions options;
        options.connect_timeout_ms = 3000;
        options.timeout_ms = 5000;
        options.max_retry = 0;
        options.connection_type = zelno::rpc::CONNECTION_TYPE_SINGLE;
        zelno::rpc::Channel channel;
        if (channel.Init(member, &options) != 0) {
            LOG(WARNING) << "init channel error, target addr: " << text_of(member);
            continue;
        }
        CheckLeaderRequest request;
        request.mutable_req_id()->mutable_node()->set_ip(base::ip2int(local.ip));
        request.mutable_req_id()->mutable_node()->set_port(local.port);
        request.mutable_req_id()->set_log_id(base::fast_rand());
        request.set_rg_id(_rg_id);
        CheckLeaderResponse response;
        zelno::rpc::Controller cntl;
        RaftControlService_Stub stub(&channel);
        stub.check_leader(&cntl, &request, &response, nullptr);
        if (cntl.Failed()) {
            LOG(INFO) << "send check leader to: " << text_of(member)
                      << " failed, error_code: " << cntl.ErrorCode()
                      << ", error_msg: " << cntl.ErrorText() << ", retry next address";
            continue;
        }
        if (response.status().errcode() == 0) {
            ++votes[member];
            continue;
        }
        VLOG(-1) << "send check leader to: " << text_of(member)
                 << " failed, error_code: " << response.status().errcode()
                 << ", error_msg: " << response.status().errmsg();
        if (response.status().has_leader_hint()) {
            const base::EndPoint hint(base::int2ip(response.status().leader_hint().ip()),
                                      response.status().leader_hint().port());
            // Only a member of the group may be voted for: a hint elsewhere would send every
            // request of the group to a server nobody configured.
            bool is_member = false;
            for (const base::EndPoint& m : members) {
                is_member = is_member || same_endpoint(m, hint);
            }
            if (is_member) {
                ++votes[hint];
            } else {
                LOG(WARNING) << "tracker " << _rg_id << " ignores leader hint " << text_of(hint)
                             << " of " << text_of(member) << ": not a member";
            }
        }
    }
    base::EndPoint elected;
    int best = 0;
    for (const auto& vote : votes) {  // in endpoint order: the first of equal counts wins
        if (vote.second > best) {
            best = vote.second;
            elected = vote.first;
        }
    }
    {
        std::lock_guard<zthread::Mutex> guard(_mutex);
        if (best > 0) {
            _leader = elected;
        }
        _addrs = members;
    }
    if (best > 0) {
        VLOG(87) << "refresh " << endpoint << " success, get " << members.size()
                 << " addrs, candidate: " << votes.size() << ", leader: " << text_of(elected);
    } else {
        LOG(WARNING) << "refresh " << endpoint << " fail, get " << members.size()
                     << " addrs, candidate: 0, leader: 0.0.0.0:0";
    }
    return 0;
}

RaftTrackerManager* RaftTrackerManager::GetInstance() {
    static RaftTrackerManager* instance = new RaftTrackerManager;  // lives until process exit
    return instance;
}

base::Status RaftTrackerManager::start_tracker(const std::string& node_id,
                                               const std::string& rg_id,
                                               const std::string& endpoint) {
    const TrackerKey key{node_id, rg_id};
    {
        base::DoublyBufferedData<TrackerMap>::ScopedPtr ptr;
        if (_trackers.Read(&ptr) != 0) {
            return base::Status(ENOMEM, "Fail to read trackers");
        }
        if (ptr->count(key) != 0) {
            return base::Status(EEXIST, "Already started");
        }
    }
    scoped_refptr<RaftTracker> tracker(new RaftTracker);
    base::Status st = tracker->init(rg_id, endpoint);
    if (!st.ok()) {
        return st;
    }
    bool inserted = false;
    _trackers.Modify([&](TrackerMap& map) -> size_t {
        inserted = map.emplace(key, tracker).second;
        return inserted ? 1 : 0;
    });
    if (!inserted) {
        tracker->stop();
        return base::Status(EEXIST, "Already started");
    }
    return base::Status::OK();
}

void RaftTrackerManager::stop_tracker(const std::string& node_id, const std::string& rg_id) {
    const TrackerKey key{node_id, rg_id};
    scoped_refptr<RaftTracker> removed;
    _trackers.Modify([&](TrackerMap& map) -> size_t {
        auto it = map.find(key);
        if (it == map.end()) {
            return 0;
        }
        removed = it->second;
        map.erase(it);
        return 1;
    });
    if (removed != nullptr) {
        removed->stop();
    }
}

scoped_refptr<RaftTracker> RaftTrackerManager::get_tracker(const std::string& node_id,
                                                           const std::string& rg_id) {
    base::DoublyBufferedData<TrackerMap>::ScopedPtr ptr;
    if (_trackers.Read(&ptr) != 0) {
        return nullptr;
    }
    auto it = ptr->find(TrackerKey{node_id, rg_id});
    return it == ptr->end() ? nullptr : it->second;
}

}  // namespace tovrafs
