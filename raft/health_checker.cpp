#include "raft/health_checker.h"

#include <gflags/gflags.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "base/clock.h"
#include "base/logging.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "zelno-rpc/reloadable_flags.h"

namespace raft {

DEFINE_bool(raft_enable_health_checker, true, "Enable or disable raft health checker");
static const bool raft_enable_health_checker_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_enable_health_checker,
                                           zelno::rpc::PassValidate);
DEFINE_int32(raft_health_checker_interval_s, 5, "Interval to execute health checker (in second)");
static const bool raft_health_checker_interval_s_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_raft_health_checker_interval_s, validate_health_checker_interval);
DEFINE_int32(raft_health_checker_hung_duration_threshold_s, 20,
             "Duration threshold to check if a node hung, in seconds");
static const bool raft_health_checker_hung_duration_threshold_s_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_health_checker_hung_duration_threshold_s,
                                           zelno::rpc::PositiveInteger);
DEFINE_int32(raft_health_checker_max_pending_log_size, 200,
             "Maximum pending log num for a healthy node");
static const bool raft_health_checker_max_pending_log_size_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_health_checker_max_pending_log_size,
                                           zelno::rpc::PositiveInteger);

std::ostream& operator<<(std::ostream& os, UnhealthyReason reason) {
    switch (reason) {
    case RAFT_STATE_ERROR:
        return os << "state error";
    case QUORUM_DEAD:
        return os << "quorum dead";
    case MAYBE_UNWRITABLE:
        return os << "maybe unwrittable";
    case TOO_MANY_PENDING_LOGS:
        return os << "too many pending logs";
    case APPLY_THREAD_HUNG:
        return os << "applying thread hung";
    case PENDING_LOG_HUNG:
        return os << "pending log hung";
    case ONLY_ONE_VALID_REPLICA_IN_GROUP:
        return os << "only one valid replica in group";
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const std::set<UnhealthyReason>& reasons) {
    const char* separator = "";
    for (UnhealthyReason reason : reasons) {
        os << separator << reason;
        separator = ", ";
    }
    return os;
}

namespace {

void all_registered_nodes(std::vector<std::pair<NodeId, NodeStatus>>* out) {
    std::vector<scoped_refptr<NodeImpl>> nodes;
    NodeManager::GetInstance()->get_all_nodes(&nodes);
    out->reserve(nodes.size());
    for (const scoped_refptr<NodeImpl>& node : nodes) {
        NodeStatus status;
        node->get_status(&status);
        out->emplace_back(node->node_id(), status);
    }
}

void write_peers(std::ostream& os, const std::vector<PeerId>& peers) {
    const char* separator = "";
    for (const PeerId& peer : peers) {
        os << separator << peer;
        separator = ", ";
    }
}

}  // namespace

namespace {

// Set once by GetInstance. The interval's validator runs already while flags are registered at
// start-up: it must not create the checker (and its zthread mutex) that early, and a checker
// without a started timer has no period to change anyway.
std::atomic<HealthChecker*> s_instance{nullptr};

}  // namespace

bool validate_health_checker_interval(const char*, int32_t value) {
    if (value <= 0) {
        return false;
    }
    HealthChecker* checker = s_instance.load(std::memory_order_acquire);
    if (checker != nullptr) {
        checker->reset_interval(value);
    }
    return true;
}

HealthChecker* HealthChecker::GetInstance() {
    // Never destroyed: a pass may still run on a zthread while the process exits.
    static HealthChecker* const instance = [] {
        HealthChecker* checker = new HealthChecker(all_registered_nodes, base::monotonic_time_ms);
        s_instance.store(checker, std::memory_order_release);
        return checker;
    }();
    return instance;
}

HealthChecker::HealthChecker(StatusSource source, Clock clock)
    : _source(std::move(source)), _clock(std::move(clock)), _timer(nullptr) {}

HealthChecker::~HealthChecker() {
    if (_timer != nullptr) {
        _timer->stop();
        _timer->destroy();
        _timer->join();
        delete _timer;
        _timer = nullptr;
    }
}

int HealthChecker::RunTimer::init(HealthChecker* checker, int timeout_ms) {
    _checker = checker;
    return RepeatedTimerTask::init(timeout_ms);
}

base::Status HealthChecker::start() {
    if (_timer != nullptr) {
        return base::Status::OK();
    }
    RunTimer* timer = new RunTimer;
    if (timer->init(this, FLAGS_raft_health_checker_interval_s * 1000) != 0) {
        LOG(ERROR) << "fail to start health check timer";
        timer->destroy();
        timer->join();
        delete timer;
        return base::Status(EINVAL, "Fail to start health check timer");
    }
    _timer = timer;
    _timer->start();
    return base::Status::OK();
}

void HealthChecker::reset_interval(int interval_s) {
    if (_timer != nullptr) {
        _timer->reset(interval_s * 1000);
    }
}

base::Status HealthChecker::stat_unhealthy_node(const NodeId& id, UnhealthyStatus* status) {
    if (!FLAGS_raft_enable_health_checker) {
        return base::Status(EINVAL, "health checker is disabled");
    }
    std::lock_guard<zthread::Mutex> lck(_mutex);
    auto it = _unhealthy_nodes.find(id);
    if (it == _unhealthy_nodes.end()) {
        return base::Status(ENOENT, "unhealthy node not found");
    }
    *status = it->second;
    return base::Status::OK();
}

base::Status HealthChecker::list_unhealthy_nodes(std::vector<UnhealthyStatus>* list) {
    if (!FLAGS_raft_enable_health_checker) {
        return base::Status(EINVAL, "health checker is disabled");
    }
    list->clear();
    std::lock_guard<zthread::Mutex> lck(_mutex);
    list->reserve(_unhealthy_nodes.size());
    for (const auto& entry : _unhealthy_nodes) {
        list->push_back(entry.second);
    }
    return base::Status::OK();
}

void HealthChecker::run() {
    if (FLAGS_raft_enable_health_checker) {
        check();
    } else {
        clear_results();
    }
}

void HealthChecker::check() {
    std::vector<std::pair<NodeId, NodeStatus>> nodes;
    _source(&nodes);
    UnhealthyNodeMap unhealthy_nodes;
    NodeProcessingStatusMap last;
    {
        std::lock_guard<zthread::Mutex> lck(_mutex);
        last.swap(_node_processing_statuss);
    }
    for (const auto& node : nodes) {
        UnhealthyStatus status(node.first);
        if (!check_node(node.second, last, &status)) {
            unhealthy_nodes[status.id] = status;
            print_unhealthy_log(status);
        }
    }
    if (!unhealthy_nodes.empty()) {
        LOG(WARNING) << "found " << unhealthy_nodes.size() << " unhealthy nodes";
    }
    std::lock_guard<zthread::Mutex> lck(_mutex);
    _unhealthy_nodes.swap(unhealthy_nodes);
}

void HealthChecker::clear_results() {
    UnhealthyNodeMap unhealthy_nodes;
    NodeProcessingStatusMap processing;
    std::lock_guard<zthread::Mutex> lck(_mutex);
    _unhealthy_nodes.swap(unhealthy_nodes);
    _node_processing_statuss.swap(processing);
}

bool HealthChecker::check_node(const NodeStatus& node_status,
                               const NodeProcessingStatusMap& last, UnhealthyStatus* status) {
    if (node_status.state == STATE_ERROR) {
        status->reasons.insert(RAFT_STATE_ERROR);
    }
    if (node_status.quorum_may_dead) {
        status->reasons.insert(QUORUM_DEAD);
    }
    if (node_status.state == STATE_LEADER && node_status.stable_followers.empty()) {
        status->reasons.insert(ONLY_ONE_VALID_REPLICA_IN_GROUP);
    }
    check_leader_writable(node_status, status);
    if (node_status.pending_queue_size >= FLAGS_raft_health_checker_max_pending_log_size) {
        status->reasons.insert(TOO_MANY_PENDING_LOGS);
        status->pending_log_size = node_status.pending_queue_size;
    }
    check_hung(node_status, last, status);
    return status->reasons.empty();
}

void HealthChecker::check_leader_writable(const NodeStatus& node_status,
                                          UnhealthyStatus* status) {
    if (node_status.state != STATE_LEADER) {
        return;
    }
    const int64_t now_ms = _clock();
    size_t writable = 1;
    std::vector<PeerId> dead;
    std::vector<PeerId> installing;
    std::vector<PeerId> uncatchup;
    for (const auto& follower : node_status.stable_followers) {
        const PeerStatus& peer = follower.second;
        if (!peer.valid) {
            continue;
        }
        if (now_ms - peer.last_rpc_send_timestamp > node_status.election_timeout_ms) {
            dead.push_back(follower.first);
        } else if (peer.installing_snapshot) {
            installing.push_back(follower.first);
        } else if (peer.next_index - peer.flying_append_entries_size <
                   node_status.last_index - node_status.catchup_margin) {
            uncatchup.push_back(follower.first);
        } else {
            ++writable;
        }
    }
    const size_t quorum = (node_status.stable_followers.size() + 1) / 2 + 1;
    if (writable < quorum) {
        status->reasons.insert(MAYBE_UNWRITABLE);
        status->dead_followers.swap(dead);
        status->installing_snapshot_followers.swap(installing);
        status->uncatchup_followers.swap(uncatchup);
    }
}

void HealthChecker::check_hung(const NodeStatus& node_status, const NodeProcessingStatusMap& last,
                               UnhealthyStatus* status) {
    if (node_status.pending_index == 0 && node_status.applying_index == 0) {
        return;
    }
    const int64_t now_ms = _clock();
    const int64_t threshold_ms =
        int64_t(FLAGS_raft_health_checker_hung_duration_threshold_s) * 1000;
    auto previous = last.find(status->id);
    std::lock_guard<zthread::Mutex> lck(_mutex);
    NodeProcessingStatus& record = _node_processing_statuss[status->id];
    if (previous == last.end()) {
        if (node_status.pending_index != 0) {
            record.pending_index = node_status.pending_index;
            record.pending_index_start_time_ms = now_ms;
        }
        if (node_status.applying_index != 0) {
            record.applying_index = node_status.applying_index;
            record.applying_index_start_time_ms = now_ms;
        }
        return;
    }
    record = previous->second;
    // One index part: 0 forgets it, the same index long enough is hung, another one restarts.
    auto follow = [&](int64_t index, int64_t* seen_index, int64_t* seen_since_ms,
                      UnhealthyReason reason, int64_t* hung_index) {
        if (index == 0) {
            *seen_index = 0;
            *seen_since_ms = 0;
        } else if (index == *seen_index) {
            if (now_ms - *seen_since_ms >= threshold_ms) {
                status->reasons.insert(reason);
                *hung_index = index;
            }
        } else {
            *seen_index = index;
            *seen_since_ms = now_ms;
        }
    };
    follow(node_status.pending_index, &record.pending_index, &record.pending_index_start_time_ms,
           PENDING_LOG_HUNG, &status->hung_pending_index);
    follow(node_status.applying_index, &record.applying_index,
           &record.applying_index_start_time_ms, APPLY_THREAD_HUNG,
           &status->hung_applying_index);
}

void HealthChecker::print_unhealthy_log(const UnhealthyStatus& status) {
    if (!LOG_IS_ON(WARNING)) {
        return;
    }
    std::ostringstream os;
    os << "node " << status.id << " is unhealthy, reason: [" << status.reasons << "]";
    const std::pair<const char*, const std::vector<PeerId>*> lists[] = {
        {"dead", &status.dead_followers},
        {"installing snapshot", &status.installing_snapshot_followers},
        {"uncatchup", &status.uncatchup_followers},
    };
    for (const auto& list : lists) {
        if (!list.second->empty()) {
            os << ", " << list.first << " followers: [";
            write_peers(os, *list.second);
            os << "]";
        }
    }
    if (status.hung_pending_index != 0) {
        os << ", hung_pending_index: " << status.hung_pending_index;
    }
    if (status.hung_applying_index != 0) {
        os << ", hung_applying_index: " << status.hung_applying_index;
    }
    if (status.pending_log_size != 0) {
        os << ", pending_log_size: " << status.pending_log_size;
    }
    LOG(WARNING) << os.str();
}

}  // namespace raft
