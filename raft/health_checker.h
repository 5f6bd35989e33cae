// raft::HealthChecker: every --raft_health_checker_interval_s seconds examines the status of every
// Raft node the process hosts (learners are not examined), writes one warning line per unhealthy
// node and keeps the findings of the latest pass for the status page and for queries.
//
// One process-wide instance (GetInstance, destroyed at exit), started once by the library's global
// initialisation; tests make their own instances over a scripted status source and clock. Passes
// run one at a time on the timer's zthread; queries may come from any thread and copy out under
// the checker's mutex, which is never held while a node is asked for its status.

#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "base/status.h"
#include "raft/raft.h"
#include "raft/repeated_timer_task.h"
#include "zthread/countdown_event.h"
#include "zthread/mutex.h"

namespace raft {

enum UnhealthyReason {
    RAFT_STATE_ERROR = 0,
    QUORUM_DEAD = 1,
    MAYBE_UNWRITABLE = 2,
    TOO_MANY_PENDING_LOGS = 3,
    APPLY_THREAD_HUNG = 4,
    PENDING_LOG_HUNG = 5,
    ONLY_ONE_VALID_REPLICA_IN_GROUP = 6,
};

// "state error" ... "only one valid replica in group"; nothing for a value outside the enum.
std::ostream& operator<<(std::ostream& os, UnhealthyReason reason);
// The members in ascending value, separated by ", ".
std::ostream& operator<<(std::ostream& os, const std::set<UnhealthyReason>& reasons);

// The finding for one node. The three follower lists are filled only with MAYBE_UNWRITABLE.
struct UnhealthyStatus {
    UnhealthyStatus() : id(GroupId(), PeerId()) {}
    explicit UnhealthyStatus(const NodeId& node_id) : id(node_id) {}

    NodeId id;
    std::set<UnhealthyReason> reasons;
    std::vector<PeerId> dead_followers;
    std::vector<PeerId> installing_snapshot_followers;
    std::vector<PeerId> uncatchup_followers;
    // Recorded with TOO_MANY_PENDING_LOGS, PENDING_LOG_HUNG and APPLY_THREAD_HUNG; else 0.
    int64_t pending_log_size = 0;
    int64_t hung_pending_index = 0;
    int64_t hung_applying_index = 0;
};

// Validator of --raft_health_checker_interval_s: refuses 0 or less; applies a new value to the
// process-wide checker's running timer at once.
bool validate_health_checker_interval(const char* flag_name, int32_t value);

class HealthChecker {
public:
    // The nodes to examine with their status, in the order to examine them.
    typedef std::function<void(std::vector<std::pair<NodeId, NodeStatus>>*)> StatusSource;
    // Monotonic milliseconds.
    typedef std::function<int64_t()> Clock;

    // What one pass remembers of a node for the next: the pending and applying indexes with the
    // time of the pass that first saw them.
    struct NodeProcessingStatus {
        int64_t pending_index = 0;
        int64_t pending_index_start_time_ms = 0;
        int64_t applying_index = 0;
        int64_t applying_index_start_time_ms = 0;
    };

    // The process-wide checker over the node registry; created on first use.
    static HealthChecker* GetInstance();

    // A checker over source and clock (tests); the process-wide one uses the node registry and
    // the monotonic clock.
    HealthChecker(StatusSource source, Clock clock);
    // Stops and joins the timer when one was started.
    ~HealthChecker();

    // Starts the periodic passes: OK, or EINVAL "Fail to start health check timer". A second call
    // while started does nothing and returns OK.
    base::Status start();
    // The new period for the started timer; nothing before start.
    void reset_interval(int interval_s);
    // A copy of the node's entry of the latest pass: OK, ENOENT "unhealthy node not found", or
    // EINVAL "health checker is disabled" (status untouched on failure).
    base::Status stat_unhealthy_node(const NodeId& id, UnhealthyStatus* status);
    // Every entry of the latest pass (vector replaced); EINVAL when disabled (vector untouched).
    base::Status list_unhealthy_nodes(std::vector<UnhealthyStatus>* list);

    // One pass now, as the timer runs it.
    void run();

private:
    class RunTimer : public RepeatedTimerTask {
    public:
        RunTimer() : _checker(nullptr), _join_event(1) {}
        int init(HealthChecker* checker, int timeout_ms);
        void join() { _join_event.wait(); }

    protected:
        void run() override { _checker->run(); }
        void on_destroy() override { _join_event.signal(); }

    private:
        HealthChecker* _checker;
        zthread::CountdownEvent _join_event;
    };

    typedef std::map<NodeId, UnhealthyStatus> UnhealthyNodeMap;
    typedef std::map<NodeId, NodeProcessingStatus> NodeProcessingStatusMap;

    HealthChecker(const HealthChecker&) = delete;
    void operator=(const HealthChecker&) = delete;

    void check();
    void clear_results();
    bool check_node(const NodeStatus& node_status, const NodeProcessingStatusMap& last,
                    UnhealthyStatus* status);
    void check_leader_writable(const NodeStatus& node_status, UnhealthyStatus* status);
    void check_hung(const NodeStatus& node_status, const NodeProcessingStatusMap& last,
                    UnhealthyStatus* status);
    static void print_unhealthy_log(const UnhealthyStatus& status);

    StatusSource _source;
    Clock _clock;
    zthread::Mutex _mutex;
    UnhealthyNodeMap _unhealthy_nodes;
    NodeProcessingStatusMap _node_processing_statuss;
    // Null until start succeeds; written once before the timer runs.
    RunTimer* _timer;
};

}  // namespace raft
