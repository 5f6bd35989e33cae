// raft::Replicator: the leader's whole conversation with one follower — heartbeats, probing for
// the point where the logs agree, a pipeline of append-entries requests, acknowledged ranges
// counted in the ballot box, catch-up waiters of membership changes, and the timeout-now request
// that hands leadership over. raft::ReplicatorGroup: the leader's replicators by follower.
//
// A replicator is known only by its ReplicatorId, the value of a zthread_id whose lock serialises
// every step of the replicator; once it destroyed its id, every later operation, reply or timer
// that names it finds nothing and does nothing. No step blocks a thread. The replicator never calls
// the node while holding its id; it holds a node reference for its whole life.
//
// The group belongs to the node and has no lock: every caller holds the node mutex.

#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <map>
#include <ostream>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "proto/raft/raft.pb.h"
#include "raft/configuration_manager.h"
#include "raft/peer_id.h"
#include "raft/raft.h"
#include "raft/util.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zthread/id.h"
#include "zthread/zthread.h"

namespace raft {

DECLARE_int32(raft_max_entries_size);
DECLARE_int32(raft_max_parallel_append_entries_rpc_num);
DECLARE_int32(raft_max_body_size);
DECLARE_int32(raft_retry_replicate_interval_ms);

class BallotBox;
class LogManager;
class NodeImpl;
class SnapshotReader;
class SnapshotStorage;
class SnapshotThrottle;

typedef uint64_t ReplicatorId;

// Shared by the group and one replicator. last_rpc_send_timestamp is the monotonic ms send time of
// the newest request the follower answered: written under the replicator's lock (only raised),
// read by anyone without a lock.
class ReplicatorStatus : public base::RefCountedThreadSafe<ReplicatorStatus> {
public:
    std::atomic<int64_t> last_rpc_send_timestamp{0};
};

struct ReplicatorOptions {
    int* dynamic_heartbeat_timeout_ms = nullptr;  // read at every use; points into the group
    int* election_timeout_ms = nullptr;           // read at every use; points into the group
    GroupId group_id;
    PeerId server_id;  // the leader
    PeerId peer_id;    // the follower
    LogManager* log_manager = nullptr;
    BallotBox* ballot_box = nullptr;
    NodeImpl* node = nullptr;
    int64_t term = 0;
    SnapshotStorage* snapshot_storage = nullptr;
    SnapshotThrottle* snapshot_throttle = nullptr;
    ReplicatorStatus* replicator_status = nullptr;
};

// One catch-up wait of a membership change. Run exactly once on a new zthread, with OK when the
// follower came within max_margin entries of the leader's last entry, else ETIMEDOUT (due time
// passed), EPERM (replicator stopped or leader stepped down) or EINVAL.
class CatchupClosure : public Closure {
public:
    void Run() override = 0;

protected:
    CatchupClosure() : _max_margin(0), _timer(0), _has_timer(false), _error_was_set(false) {}

private:
    friend class Replicator;
    int64_t _max_margin;
    zthread_timer_t _timer;
    bool _has_timer;
    bool _error_was_set;
};

class Replicator {
public:
    // Creates and starts a replicator; *id (when not null) gets its id. 0, or -1 after an ERROR.
    static int start(const ReplicatorOptions& options, ReplicatorId* id);
    // 0 when the replicator no longer exists; otherwise the result of raising the stop.
    static int stop(ReplicatorId id);
    // Waits until the replicator destroyed its id.
    static int join(ReplicatorId id);
    // The follower's first unacknowledged index once it acknowledged anything, else 0.
    static int64_t get_next_index(ReplicatorId id);
    // Runs done once the follower is within max_margin entries or at due_time (may be null).
    static void wait_for_caught_up(ReplicatorId id, int64_t max_margin, const timespec* due_time,
                                   CatchupClosure* done);
    // Sends a timeout-now request once the follower holds everything up to log_index.
    static int transfer_leadership(ReplicatorId id, int64_t log_index);
    static int stop_transfer_leadership(ReplicatorId id);
    // The hand-off of a leader that steps down: timeout-now, then the replicator ends itself when
    // the answer comes. 0, or -1 when it is gone.
    static int send_timeout_now_and_stop(ReplicatorId id, int timeout_ms);
    static int change_readonly_config(ReplicatorId id, bool readonly);
    static bool readonly(ReplicatorId id);
    // One line about the replicator ("<br>" or "\r\n" ended); nothing once it is gone.
    static void describe(ReplicatorId id, std::ostream& os, bool use_html);
    // Fills *status (valid set); nothing when status is null or the replicator is gone.
    static void get_status(ReplicatorId id, PeerStatus* status);

private:
    enum St { IDLE = 0, BLOCKING = 1, APPENDING_ENTRIES = 2, INSTALLING_SNAPSHOT = 3 };
    struct Stat {
        St st = IDLE;
        int64_t first_log_index = 0;
        int64_t last_log_index = 0;
        // While installing: the snapshot's last included term (its index is in both above).
        int64_t last_term_included = 0;
    };
    struct FlyingAppendEntriesRpc {
        int64_t log_index;
        int entries_size;
        zthread_id_t call_id;
        FlyingAppendEntriesRpc(int64_t index, int size, zthread_id_t id)
            : log_index(index), entries_size(size), call_id(id) {}
    };

    Replicator();
    ~Replicator();

    int64_t _min_flying_index() const { return _next_index - _flying_append_entries_size; }
    void _start_heartbeat_timer(int64_t start_time_us);
    static void _on_timedout(void* arg);
    static int _on_error(zthread_id_t id, void* arg, int error_code);
    static void* _send_heartbeat(void* arg);
    void _send_empty_entries(bool is_heartbeat);
    int _fill_common_fields(AppendEntriesRequest* request, int64_t prev_log_index, bool is_heartbeat);
    void _send_entries();
    int _prepare_entry(int offset, EntryMeta* em, base::IOBuf* data);
    void _wait_more_entries();
    static int _continue_sending(void* arg, int error_code);
    static void _on_rpc_returned(ReplicatorId id, zelno::rpc::Controller* cntl,
                                 AppendEntriesRequest* request, AppendEntriesResponse* response,
                                 int64_t rpc_send_time);
    static void _on_heartbeat_returned(ReplicatorId id, zelno::rpc::Controller* cntl,
                                       AppendEntriesRequest* request,
                                       AppendEntriesResponse* response, int64_t rpc_send_time);
    static void _on_timeout_now_returned(ReplicatorId id, zelno::rpc::Controller* cntl,
                                         TimeoutNowRequest* request, TimeoutNowResponse* response,
                                         bool old_leader_stepped_down);
    // Counts a failed call, warning at the first and every tenth in a row.
    void _count_failure(zelno::rpc::Controller* cntl);
    void _block(int64_t start_time_us, int error_code);
    static void _on_block_timedout(void* arg);
    static void* _on_block_timedout_in_new_thread(void* arg);
    void _reset_next_index();
    void _cancel_append_entries_rpcs();
    void _destroy();
    void _unlock();
    void _install_snapshot();
    // Gives the snapshot being sent back to the storage (and its throttle task).
    void _close_reader();
    static void _on_install_snapshot_returned(ReplicatorId id, zelno::rpc::Controller* cntl,
                                              InstallSnapshotRequest* request,
                                              InstallSnapshotResponse* response, int unused);
    void _send_timeout_now(bool unlock_id, bool old_leader_stepped_down, int timeout_ms = -1);
    void _notify_on_caught_up(int error_code, bool before_destroy);
    static void _on_catch_up_timedout(void* arg);
    bool _is_catchup(int64_t max_margin);
    void _raise_last_rpc_send_timestamp(int64_t timestamp);
    int _heartbeat_interval_ms() const { return *_options.dynamic_heartbeat_timeout_ms; }
    // Takes a node reference, runs the node's increase_term_to after the id is destroyed.
    void _step_down_node_and_destroy(int64_t term, const base::Status& status);

    zelno::rpc::Channel _sending_channel;
    int64_t _next_index;
    int64_t _flying_append_entries_size;
    int _consecutive_error_times;
    bool _has_succeeded;
    int64_t _timeout_now_index;
    int64_t _heartbeat_counter;
    int64_t _append_entries_counter;
    int64_t _install_snapshot_counter;
    int64_t _readonly_index;
    // The snapshot being sent to the follower, null when none.
    SnapshotReader* _reader;
    Stat _st;
    std::deque<FlyingAppendEntriesRpc> _append_entries_in_fly;
    zthread_id_t _install_snapshot_in_fly;
    zthread_id_t _heartbeat_in_fly;
    zthread_id_t _timeout_now_in_fly;
    int64_t _wait_id;
    bool _is_waiter_canceled;
    zthread_id_t _id;
    ReplicatorOptions _options;
    zthread_timer_t _heartbeat_timer;
    CatchupClosure* _catchup_closure;
};

struct ReplicatorGroupOptions {
    int heartbeat_timeout_ms = -1;
    int election_timeout_ms = -1;
    LogManager* log_manager = nullptr;
    BallotBox* ballot_box = nullptr;
    NodeImpl* node = nullptr;
    SnapshotStorage* snapshot_storage = nullptr;
    SnapshotThrottle* snapshot_throttle = nullptr;
};

class ReplicatorGroup {
public:
    ReplicatorGroup();
    // Stops every replicator.
    ~ReplicatorGroup();

    int init(const NodeId& node_id, const ReplicatorGroupOptions& options);
    // New replicators carry new_term; 0, or -1 after a failed check when it is not greater.
    int reset_term(int64_t new_term);
    int reset_heartbeat_interval(int new_interval_ms);
    int reset_election_timeout_interval(int new_interval_ms);
    // 0 (also when the peer already has one), or -1 after an ERROR.
    int add_replicator(const PeerId& peer);
    // -1 when the peer has no replicator: done is then neither run nor kept.
    int wait_caughtup(const PeerId& peer, int64_t max_margin, const timespec* due_time,
                      CatchupClosure* done);
    // 0 when the peer has no replicator.
    int64_t last_rpc_send_timestamp(const PeerId& peer);
    // -1 when the peer has none.
    int stop_replicator(const PeerId& peer);
    int stop_all();
    bool contains(const PeerId& peer) const { return _rmap.count(peer) != 0; }
    int transfer_leadership_to(const PeerId& peer, int64_t log_index);
    int stop_transfer_leadership(const PeerId& peer);
    int change_readonly_config(const PeerId& peer, bool readonly);
    bool readonly(const PeerId& peer) const;
    // The member of conf whose follower acknowledged most; 0, or -1 when none acknowledged.
    int find_the_next_candidate(PeerId* peer_id, const ConfigurationEntry& conf);
    // Stops every replicator but the candidate's, whose id goes to *candidate (0: none).
    int stop_all_and_find_the_next_candidate(ReplicatorId* candidate,
                                             const ConfigurationEntry& conf);
    void list_replicators(std::vector<ReplicatorId>* out) const;
    void list_replicators(std::vector<std::pair<PeerId, ReplicatorId>>* out) const;

private:
    struct ReplicatorIdAndStatus {
        ReplicatorId id;
        scoped_refptr<ReplicatorStatus> status;
    };
    std::map<PeerId, ReplicatorIdAndStatus> _rmap;
    ReplicatorOptions _common_options;
    int _dynamic_timeout_ms;
    int _election_timeout_ms;
};

}  // namespace raft
