// raft::NodeImpl: one member of one Raft group — its life cycle, proposals, elections and timers,
// the follower side of replication and membership changes. Users reach it through raft::Node
// (raft/raft.h); the RPC service reaches it through the node registry.
//
// Reference-counted: the handle, each initialised timer, the node registry, the state-machine
// caller (until the shutdown finishes), every outstanding request closure and one-shot timer hold
// a reference; whoever drops the last one destroys it. One user-space-thread mutex guards the
// node's state; lock order: the node mutex, then a replicator's id, the ballot box, the log
// manager, the leader lease. Closures are never run under the node mutex.

#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <vector>

#include "base/containers/linked_list.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "proto/raft/raft.pb.h"
#include "proto/raft/snapshot_service.pb.h"
#include "raft/ballot.h"
#include "raft/configuration_manager.h"
#include "raft/fsm_caller.h"
#include "raft/lease.h"
#include "raft/log_manager.h"
#include "raft/raft.h"
#include "raft/repeated_timer_task.h"
#include "raft/replicator.h"
#include "raft/state.h"
#include "raft/storage.h"
#include "zelno-rpc/controller.h"
#include "zthread/execution_queue.h"
#include "zthread/mutex.h"

namespace raft {

class BallotBox;
class ClosureQueue;
struct AppendEntriesCacheTimerArg;
class NodeImpl;
class SnapshotExecutor;

typedef std::unique_lock<zthread::Mutex> NodeLock;

// The head of a node's log lines ("node <group>:<peer>"), inside NodeImpl's members.
#define NODE_PREFIX "node " << _group_id << ":" << _server_id

// A repeated timer tied to the node's life: initialising it takes a node reference, its
// destruction drops it.
class NodeTimer : public RepeatedTimerTask {
public:
    NodeTimer() : _node(nullptr) {}
    int init(NodeImpl* node, int timeout_ms);

protected:
    void on_destroy() override;
    NodeImpl* _node;
};

class ElectionTimer : public NodeTimer {
protected:
    void run() override;
    int adjust_timeout_ms(int timeout_ms) override;
};

class VoteTimer : public NodeTimer {
protected:
    void run() override;
    int adjust_timeout_ms(int timeout_ms) override;
};

class StepdownTimer : public NodeTimer {
protected:
    void run() override;
};

// Takes a snapshot every period; the first expiry comes at a random point of the first period,
// so that the members of a group started together do not all snapshot at once.
class SnapshotTimer : public NodeTimer {
public:
    SnapshotTimer() : _first_schedule(true) {}

protected:
    void run() override;
    int adjust_timeout_ms(int timeout_ms) override;

private:
    bool _first_schedule;
};

// Completes a bootstrap's configuration write; lives on the bootstrap's stack.
class BootstrapStableClosure : public LogManager::StableClosure {
public:
    void Run() override { _done.Run(); }
    void wait() { _done.wait(); }

private:
    SynchronizedClosure _done;
};

// Warns, when --raft_trace_append_entry_latency is on, about a disk write of entries
// [first_index, last_index] by role ("leader", "follower") slower than
// --raft_append_entry_high_lat_us.
void log_slow_append(const char* role, const IOMetric& metric, const NodeId& node_id,
                     int64_t first_index, int64_t last_index);

// Counts the leader's own vote for the entries of one batch once they are durable; deletes itself.
class LeaderStableClosure : public LogManager::StableClosure {
public:
    LeaderStableClosure(const NodeId& node_id, size_t nentries, BallotBox* ballot_box);
    void Run() override;

private:
    NodeId _node_id;
    size_t _nentries;
    BallotBox* _ballot_box;
};

// Copies the log's first, last, disk and known-applied indexes into *status (first 1 and the
// rest 0 for an empty log); nothing without a log manager. Shared by members and learners.
void fill_log_status(LogManager* log_manager, NodeStatus* status);

class NodeImpl : public base::RefCountedThreadSafe<NodeImpl>, public FSMCallerNode {
public:
    NodeImpl(const GroupId& group_id, const PeerId& peer_id);
    NodeImpl();

    void AddRef() const override { base::RefCountedThreadSafe<NodeImpl>::AddRef(); }
    void Release() const override { base::RefCountedThreadSafe<NodeImpl>::Release(); }

    NodeId node_id() const override { return NodeId(_group_id, _server_id); }
    const GroupId& group_id() const { return _group_id; }
    const PeerId& server_id() const { return _server_id; }
    PeerId leader_id();
    bool is_leader();

    // 0, or -1 after an ERROR line. A second call is refused.
    int init(const NodeOptions& options);
    // 0, or -1 after an ERROR line.
    int bootstrap(const BootstrapOptions& options);
    // done (may be null) runs once the shutdown has finished.
    void shutdown(Closure* done);
    void join();
    void on_error(const Error& e) override;

    // Every outcome reaches task.done; task.data is left empty.
    void apply(const Task& task);

    // Elections and leases.
    base::Status vote(int election_timeout_ms);
    base::Status reset_election_timeout_ms(int election_timeout_ms);
    void reset_election_timeout_ms(int election_timeout_ms, int max_clock_drift_ms);
    void leader_lease_start(int64_t lease_epoch) override;
    void get_leader_lease_status(LeaderLeaseStatus* status);
    bool is_leader_lease_valid();
    // EINVAL when the term is not higher; otherwise steps down to it and 0.
    int increase_term_to(int64_t new_term, const base::Status& status);

    // Membership.
    void add_peer(const PeerId& peer, Closure* done);
    void remove_peer(const PeerId& peer, Closure* done);
    void change_peers(const Configuration& new_peers, Closure* done);
    base::Status reset_peers(const Configuration& new_peers);
    int set_peer(const std::vector<PeerId>& old_peers, const std::vector<PeerId>& new_peers);

    // Request handlers of the Raft service: 0 or EINVAL (the vote handlers); the others own done.
    int handle_pre_vote_request(const RequestVoteRequest* request, RequestVoteResponse* response);
    int handle_request_vote_request(const RequestVoteRequest* request,
                                    RequestVoteResponse* response);
    void handle_append_entries_request(zelno::rpc::Controller* cntl,
                                       const AppendEntriesRequest* request,
                                       AppendEntriesResponse* response,
                                       google::protobuf::Closure* done,
                                       bool from_append_entries_cache);

    // Snapshot, timeout-now and install requests (the handlers own done).
    void handle_install_snapshot_request(zelno::rpc::Controller* cntl,
                                         const InstallSnapshotRequest* request,
                                         InstallSnapshotResponse* response,
                                         google::protobuf::Closure* done);
    void handle_timeout_now_request(zelno::rpc::Controller* cntl,
                                    const TimeoutNowRequest* request,
                                    TimeoutNowResponse* response,
                                    google::protobuf::Closure* done);
    // Takes a snapshot now; done (may be null) gets the outcome, EINVAL "Snapshot is not
    // supported" without a snapshot storage.
    void snapshot(Closure* done);
    void do_snapshot(Closure* done);
    void handle_snapshot_timeout();
    // Refreshes the configuration from the log manager after a snapshot was loaded.
    void update_configuration_after_installing_snapshot();
    // The newest snapshot's index, 0 without snapshots (for tests and status).
    int64_t last_snapshot_index();
    // What a follower of the group reads of this member: its progress (always 0) and committed
    // entries (the call fails ENOMOREUSERLOG past the committed index + 1).
    int handle_explore(const ExploreRequest* request, ExploreResponse* response);
    void handle_read_committed_logs(zelno::rpc::Controller* cntl,
                                    const ReadCommittedLogsRequest* request,
                                    ReadCommittedLogsResponse* response);
    // The first data entry at or after index up to the applied index: OK, EINVAL,
    // ENOMOREUSERLOG or ELOGDELETED.
    base::Status read_committed_user_log(int64_t index, UserLog* user_log);
    // A peer's request for the newest snapshot: answered by the snapshot executor, to callers
    // on a member's or configured learner's host only (EPERM otherwise); EINVAL "Snapshot is not
    // supported" without one.
    void handle_tail_snapshot(zelno::rpc::Controller* cntl, const TailSnapshotRequest* request,
                              TailSnapshotResponse* response);
    // Whether addr's host is that of a member of the current configuration or of a learner of
    // NodeOptions::learners.
    bool is_member_or_learner_address(const base::EndPoint& addr);

    // Timer entries.
    void handle_election_timeout();
    void handle_vote_timeout();
    void handle_stepdown_timeout();

    // Response entries of the election requests.
    void handle_pre_vote_response(const PeerId& peer, int64_t term, int64_t ctx_version,
                                  const RequestVoteResponse& response);
    void handle_request_vote_response(const PeerId& peer, int64_t term, int64_t ctx_version,
                                      const RequestVoteResponse& response);

    // Catch-up and configuration callbacks of membership changes.
    void on_caughtup(const PeerId& peer, int64_t term, int64_t version, const base::Status& st);
    void on_configuration_change_done(int64_t term);

    // Leadership transfer and read-only mode (contracts at raft::Node). change_readonly_config is a
    // replicator's report that a follower's read-only mode changed: EINVAL when it is from
    // another term and this node is not leader, else 0.
    int transfer_leadership_to(const PeerId& peer);
    void enter_readonly_mode();
    void leave_readonly_mode();
    bool readonly();
    int change_readonly_config(int64_t term, const PeerId& peer, bool readonly);
    // The transfer timer's callback; arg is a StopTransferArg, freed here.
    static void on_transfer_timeout(void* arg);
    void handle_transfer_timeout(int64_t term, const PeerId& peer);

    // Status for programs, description for people ("<br>" or "\r\n" ended lines), and the
    // leader's configuration (EPERM "Not leader" elsewhere).
    void get_status(NodeStatus* status);
    void describe(std::ostream& os, bool use_html);
    // Forward to the snapshot executor (contracts at raft::Node); no node lock is taken.
    void fetch_snapshot(const PeerId& peer, int64_t max_snapshot_index, SnapshotWriter* writer,
                        Closure* done);
    void cancel_fetch_snapshot();
    base::Status list_peers(std::vector<PeerId>* peers);

    // The out-of-order append-entries cache's timer callback and batch bodies.
    static void on_append_entries_cache_timedout(void* arg);
    static void* handle_append_entries_cache_timedout(void* arg);
    static void* handle_append_entries_from_cache(void* arg);

    // For tests and status: the state, term and current configuration under the node mutex.
    State state();
    int64_t current_term();
    ConfigurationEntry current_conf();
    StateMachine* fsm() const { return _options.fsm; }
    // The administration service refuses this node (set at init, read-only afterwards).
    bool is_cli_disabled() const { return _options.disable_cli; }

    // The state-machine caller finished the shutdown: run by its after-shutdown closure.
    static void after_shutdown(NodeImpl* node);

private:
    friend class base::RefCountedThreadSafe<NodeImpl>;
    friend class FollowerStableClosure;
    // Tests hold the node mutex to make proposals queue up.
    friend class NodeTestPeer;
    virtual ~NodeImpl();

    struct DisruptedLeader {
        PeerId peer_id;
        int64_t term = -1;
    };
    struct GrantSelfArg;

    class VoteBallotCtx {
    public:
        void init(NodeImpl* node, bool triggered);
        void reset(NodeImpl* node);
        void grant(const PeerId& peer) { _ballot.grant(peer); }
        bool granted() const { return _ballot.granted(); }
        int64_t version() const { return _version; }
        bool triggered() const { return _triggered; }
        void start_grant_self_timer(int64_t wait_ms, NodeImpl* node);
        void stop_grant_self_timer(NodeImpl* node);
        void reserve(const PeerId& peer) { _reserved_peers.insert(peer); }
        void set_disrupted_leader(const DisruptedLeader& d) { _disrupted_leader = d; }
        const DisruptedLeader& disrupted_leader() const { return _disrupted_leader; }
        void pop_grantable_peers(std::set<PeerId>* peers);
        void set_last_log_id(const LogId& id) { _last_log_id = id; }
        const LogId& last_log_id() const { return _last_log_id; }

    private:
        zthread_timer_t _timer = 0;
        Ballot _ballot;
        int64_t _version = 0;
        GrantSelfArg* _grant_self_arg = nullptr;
        bool _triggered = false;
        std::set<PeerId> _reserved_peers;
        DisruptedLeader _disrupted_leader;
        LogId _last_log_id;
    };

    class ConfigurationCtx {
    public:
        enum Stage { STAGE_NONE = 0, STAGE_CATCHING_UP = 1, STAGE_JOINT = 2, STAGE_STABLE = 3 };
        explicit ConfigurationCtx(NodeImpl* node) : _node(node) {}
        Stage stage() const { return _stage; }
        static const char* stage_str(Stage stage);
        const std::set<PeerId>& new_peers() const { return _new_peers; }
        const std::set<PeerId>& old_peers() const { return _old_peers; }
        void start(const Configuration& old_conf, const Configuration& new_conf, Closure* done);
        bool is_busy() const { return _stage != STAGE_NONE; }
        void flush(const Configuration& conf, const Configuration& old_conf);
        void on_caughtup(int64_t version, const PeerId& peer, bool succ);
        void reset(base::Status* st = nullptr);
        void next_stage();
        int64_t version() const { return _version; }

    private:
        NodeImpl* _node;
        Stage _stage = STAGE_NONE;
        int _nchanges = 0;
        int64_t _version = 0;
        std::set<PeerId> _new_peers;
        std::set<PeerId> _old_peers;
        std::set<PeerId> _adding_peers;
        Closure* _done = nullptr;
    };

    struct LogEntryAndClosure {
        LogEntry* entry;
        Closure* done;
        int64_t expected_term;
    };

    struct StopTransferArg;

    // One parked out-of-order append-entries call; the record runs done exactly once.
    struct AppendEntriesRpc : public base::LinkNode<AppendEntriesRpc> {
        zelno::rpc::Controller* cntl = nullptr;
        const AppendEntriesRequest* request = nullptr;
        AppendEntriesResponse* response = nullptr;
        google::protobuf::Closure* done = nullptr;
        int64_t receive_time_ms = 0;
    };
    // A batch released from the cache, handled on its own zthread holding a node reference.
    struct HandleAppendEntriesFromCacheArg {
        NodeImpl* node = nullptr;
        base::LinkedList<AppendEntriesRpc> rpcs;
    };

    // Append-entries calls that arrived ahead of a gap in the log, keyed by prev_log_index, with
    // non-overlapping ranges; at most --raft_max_append_entries_cache_size of them, none longer
    // than a quarter election timeout. Every call runs under the node mutex.
    class AppendEntriesCache {
    public:
        AppendEntriesCache(NodeImpl* node, int64_t version)
            : _node(node), _timer(0), _timer_arg(nullptr), _cache_version(version),
              _timer_version(0) {}
        ~AppendEntriesCache();
        bool empty() const { return _rpc_map.empty(); }
        int64_t first_index() const;
        int64_t cache_version() const { return _cache_version; }
        // Parks rpc (always true); an overlap first releases everything, an overflow the largest.
        bool store(AppendEntriesRpc* rpc);
        void process_runable_rpcs(int64_t local_last_index);
        void clear();
        void do_handle_append_entries_cache_timedout(int64_t timer_version,
                                                     int64_t timer_start_ms);

    private:
        void ack_fail(AppendEntriesRpc* rpc);
        void start_to_handle(HandleAppendEntriesFromCacheArg* arg);
        bool start_timer();
        void stop_timer();

        NodeImpl* _node;
        base::LinkedList<AppendEntriesRpc> _rpc_queue;
        std::map<int64_t, AppendEntriesRpc*> _rpc_map;
        zthread_timer_t _timer;
        // The armed timer's argument, freed here only when the timer is removed before it fires.
        AppendEntriesCacheTimerArg* _timer_arg;
        int64_t _cache_version;
        int64_t _timer_version;
    };

    // Under _mutex: true when the cache took the call (and done) over.
    bool handle_out_of_order_append_entries(zelno::rpc::Controller* cntl,
                                            const AppendEntriesRequest* request,
                                            AppendEntriesResponse* response,
                                            google::protobuf::Closure* done,
                                            int64_t local_last_index);
    void check_append_entries_cache(int64_t local_last_index);
    void clear_append_entries_cache();

    // Under _mutex: recomputes _majority_nodes_readonly over the current configuration (and then
    // the old one of a joint configuration).
    void check_majority_nodes_readonly();
    void check_majority_nodes_readonly(const Configuration& conf);
    // Under _mutex: cancels a pending transfer timer (stepping down).
    void stop_transfer_timer();

    int init_log_storage();
    int init_fsm_caller(const LogId& bootstrap_id);
    int init_stable_storage();
    int init_snapshot_storage();
    void after_shutdown();

    static int execute_applying_tasks(void* meta, zthread::TaskIterator<LogEntryAndClosure>& iter);
    void apply(LogEntryAndClosure* tasks, size_t size);

    // Logs that the node is not active; releases the lock first.
    void log_not_active(NodeLock* lck);
    // The checks every (pre-)vote request passes (kind: "PreVote" or "RequestVote"); false after
    // a WARNING when the node must refuse it with EINVAL.
    bool accept_vote_request(NodeLock* lck, const RequestVoteRequest* request, const char* kind,
                             PeerId* candidate);
    // The checks every (pre-)vote response passes: false when it is dropped or made the node
    // step down.
    bool accept_vote_response(VoteBallotCtx* ctx, bool is_pre_vote, const PeerId& peer,
                              int64_t term, int64_t ctx_version,
                              const RequestVoteResponse& response);
    void pre_vote(NodeLock* lck, bool triggered);
    void grant_self(VoteBallotCtx* ctx, NodeLock* lck);
    static void on_grant_self_timedout(void* arg);
    static void* handle_grant_self_timedout(void* arg);
    void elect_self(NodeLock* lck, bool old_leader_stepped_down = false);
    void request_peers_to_vote(const std::set<PeerId>& peers, const DisruptedLeader& disrupted);
    void retry_vote_on_reserved_peers();
    void become_leader();
    void step_down(int64_t term, bool wakeup_a_candidate, const base::Status& status);
    void check_step_down(int64_t request_term, const PeerId& server_id);
    // After check_step_down, under _mutex: false when server_id is not the leader of this term,
    // a second leader; the node then steps down to request_term + 1, the term to answer with.
    bool sender_is_the_leader(int64_t request_term, const PeerId& server_id);
    void reset_leader_id(const PeerId& new_leader_id, const base::Status& status);
    void unsafe_reset_election_timeout_ms(int election_timeout_ms, int max_clock_drift_ms);
    void check_dead_nodes(const Configuration& conf, int64_t now_ms);
    int64_t last_leader_active_timestamp();
    int64_t last_leader_active_timestamp(const Configuration& conf);
    void send_vote_request(const PeerId& peer, const RequestVoteRequest& request, bool is_pre_vote,
                           int64_t ctx_version);

    void unsafe_register_conf_change(const Configuration& old_conf, const Configuration& new_conf,
                                     Closure* done);
    void unsafe_apply_configuration(const Configuration& new_conf, const Configuration* old_conf,
                                    bool leader_start);
    void stop_replicator(const std::set<PeerId>& keep, const std::set<PeerId>& drop);
    int wait_caughtup(const PeerId& peer, int64_t version);

    State _state;
    int64_t _current_term;
    PeerId _leader_id;
    PeerId _voted_id;
    VoteBallotCtx _vote_ctx;
    VoteBallotCtx _pre_vote_ctx;
    ConfigurationEntry _conf;
    GroupId _group_id;
    VersionedGroupId _v_group_id;
    PeerId _server_id;
    NodeOptions _options;
    zthread::Mutex _mutex;
    ConfigurationCtx _conf_ctx;
    LogStorage* _log_storage;
    StableStorage* _stable_storage;
    ClosureQueue* _closure_queue;
    ConfigurationManager* _config_manager;
    LogManager* _log_manager;
    FSMCaller* _fsm_caller;
    BallotBox* _ballot_box;
    ReplicatorGroup _replicator_group;
    std::vector<Closure*> _shutdown_continuations;
    ElectionTimer _election_timer;
    VoteTimer _vote_timer;
    StepdownTimer _stepdown_timer;
    SnapshotTimer _snapshot_timer;
    // Null when the node keeps no snapshots.
    SnapshotExecutor* _snapshot_executor;
    bool _vote_triggered;
    ReplicatorId _waking_candidate;
    zthread::ExecutionQueueId<LogEntryAndClosure> _apply_queue_id;
    bool _has_apply_queue;
    int64_t _last_election_timeout_timestamp;
    bool _node_readonly;
    bool _majority_nodes_readonly;
    zthread_timer_t _transfer_timer;
    // The armed transfer timer's argument; null when none is armed.
    StopTransferArg* _stop_transfer_arg;
    // Null until an out-of-order request is parked; deleted once empty.
    AppendEntriesCache* _append_entries_cache;
    // Raised for every new cache, so that a timer of a deleted cache does nothing.
    int64_t _append_entries_cache_version;
    LeaderLease _leader_lease;
    FollowerLease _follower_lease;
    bool _quorum_may_dead;
    // init was called once (a second call is refused).
    bool _init_called;
    // The state-machine caller was initialised, so it will report the end of the shutdown.
    bool _fsm_caller_started;
};

}  // namespace raft
