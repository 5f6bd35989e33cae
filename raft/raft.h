// What a user of the Raft library programs against: the option record of a node or learner
// (NodeOptions), one proposal (Task), the records the library hands back (UserLog,
// LeaderLeaseStatus, Error, LeaderChangeContext), the state machine the user implements
// (StateMachine) with the iterator over committed entries it is given, the option record of an
// offline bootstrap, and the revision printer.
//
// A user implements StateMachine, fills a NodeOptions and hands both to a node. The library calls
// the state machine from one thread at a time (the node's state-machine caller), in the order the
// node raised the events. The records are plain values without locks.

#pragma once

#include <stdint.h>

#include <map>
#include <ostream>
#include <string>

#include "base/iobuf.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "proto/raft/enum.pb.h"
#include "raft/configuration.h"
#include "raft/errno.h"
#include "raft/peer_id.h"
#include "raft/state.h"
#include "raft/util.h"

namespace zelno {
namespace rpc {
class Server;
}  // namespace rpc
}  // namespace zelno

namespace raft {

class FileSystemAdaptor;
class IteratorImpl;
class NodeImpl;
class NodeTestPeer;
class LogStorage;
class SnapshotReader;
class SnapshotThrottle;
class SnapshotWriter;

// An error raised inside the library and reported to the state machine.
class Error {
public:
    Error() : _type(ERROR_TYPE_NONE) {}
    Error(ErrorType type, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));
    Error(ErrorType type, const base::Status& status) : _type(type), _st(status) {}

    ErrorType type() const { return _type; }
    const base::Status& status() const { return _st; }
    base::Status& status() { return _st; }
    void set_type(ErrorType type) { _type = type; }

private:
    ErrorType _type;
    base::Status _st;
};

// "None", "LogError", "StableError", "SnapshotError", "StateMachineError", "LearnerError";
// "Unknown" for any other value.
const char* errortype2str(ErrorType type);

// "{type=<name>, error_code=<code>, error_text=`<text>'}".
std::ostream& operator<<(std::ostream& os, const Error& e);

// The state machine's view of one apply pass: the committed entries from index() on, up to the
// end of the pass. It lives on the caller's stack for the length of on_apply.
//
//   for (; iter.valid(); iter.next()) {
//       apply(iter.data());
//       if (iter.done() != nullptr) { raft::run_closure_in_zthread(iter.done()); }
//   }
class Iterator {
public:
    // True on a data entry of the pass with no error recorded; false at the end of the pass, at a
    // configuration or no-op entry (which the library handles itself) and after an error.
    bool valid() const;
    // Moves to the next entry; does nothing unless valid().
    void next();
    int64_t index() const;
    int64_t term() const;
    const base::IOBuf& data() const;
    // The closure of the current entry when it was proposed on this node (owned by the state
    // machine from now on, which must run it), null otherwise (as on a follower).
    Closure* done() const;
    // The last ntail tasks (counting the current one) cannot be applied: the node stops applying
    // and goes into its error state; their closures and every later one of the pass get the
    // error, built from st (which may be null).
    void set_error_and_rollback(size_t ntail = 1, const base::Status* st = nullptr);

private:
    friend class FSMCaller;
    explicit Iterator(IteratorImpl* impl) : _impl(impl) {}
    Iterator(const Iterator&) = delete;
    void operator=(const Iterator&) = delete;

    IteratorImpl* _impl;
};

// One committed user entry read back from the log.
class UserLog {
public:
    UserLog() : _index(0), _term(0) {}
    UserLog(int64_t log_index, int64_t log_term, const base::IOBuf& log_data)
        : _index(log_index), _term(log_term), _data(log_data) {}

    int64_t log_index() const { return _index; }
    int64_t log_term() const { return _term; }
    const base::IOBuf& log_data() const { return _data; }

    void set_log_index(int64_t log_index) { _index = log_index; }
    void set_log_term(int64_t log_term) { _term = log_term; }
    void set_log_data(const base::IOBuf& log_data) { _data = log_data; }
    void reset() {
        _index = 0;
        _term = 0;
        _data.clear();
    }

private:
    int64_t _index;
    int64_t _term;
    base::IOBuf _data;
};

enum LeaseState {
    LEASE_DISABLED = 1,
    LEASE_EXPIRED = 2,
    LEASE_NOT_READY = 3,
    LEASE_VALID = 4,
};

struct LeaderLeaseStatus {
    LeaseState state = LEASE_DISABLED;
    int64_t term = 0;
    int64_t lease_epoch = 0;
};

// Why the leader a node follows changed.
class LeaderChangeContext {
public:
    LeaderChangeContext(const PeerId& leader_id, int64_t term, const base::Status& status)
        : _leader_id(leader_id), _term(term), _st(status) {}

    const PeerId& leader_id() const { return _leader_id; }
    int64_t term() const { return _term; }
    const base::Status& status() const { return _st; }

private:
    PeerId _leader_id;
    int64_t _term;
    base::Status _st;
};

// The user's state machine. Only on_apply must be implemented; the defaults of the others are
// given at each. The library calls the term, status and index forms of the three pairs; their
// defaults forward to the shorter forms, so a user may override either form of a pair.
class StateMachine {
public:
    virtual ~StateMachine();

    // Applies the committed entries the iterator walks over, completing the closure (done()) of
    // each entry it applies.
    virtual void on_apply(Iterator& iter) = 0;

    // The node is shut down; called once, last.
    virtual void on_shutdown();

    // Writes a snapshot into writer and runs done with the outcome. Default: done fails with -1
    // "<class> didn't implement on_snapshot_save". done must not be null.
    virtual void on_snapshot_save(SnapshotWriter* writer, Closure* done);

    // Replaces the state with the snapshot's: 0 or an error. Default: -1 after an ERROR line.
    virtual int on_snapshot_load(SnapshotReader* reader);

    // A snapshot fetched from a peer, without loading it: 0 or an error. Default: -1 after an
    // ERROR line.
    virtual int on_snapshot_fetched(SnapshotReader* reader);

    virtual void on_leader_start();
    virtual void on_leader_start(int64_t term);

    virtual void on_leader_stop();
    virtual void on_leader_stop(const base::Status& status);

    // The node stopped working with e; it stays so until it is restarted. Default: an ERROR line.
    virtual void on_error(const Error& e);

    virtual void on_configuration_committed(const Configuration& conf);
    virtual void on_configuration_committed(const Configuration& conf, int64_t index);

    virtual void on_stop_following(const LeaderChangeContext& ctx);
    virtual void on_start_following(const LeaderChangeContext& ctx);

    // A learner takes the state machine out of service.
    virtual void on_reset();
};

// The options of a node or a learner.
struct NodeOptions {
    // Election timeout; also sets the periods of the node's timers.
    int election_timeout_ms = 1000;
    // Allowed clock drift between members (vote timer and follower lease).
    int max_clock_drift_ms = 1000;
    // Period of automatic snapshots; 0 or less disables them.
    int snapshot_interval_s = 3600;
    // Entries within which a joining peer counts as caught up.
    int catchup_margin = 1000;
    // The configuration used while the log holds no entry.
    Configuration initial_conf;
    // The closures and callbacks that the closure queue, the state-machine caller and the
    // snapshot executor start run in zthreads on pthread stacks instead of normal ones.
    bool usercode_in_pthread = false;
    StateMachine* fsm = nullptr;
    // The node deletes fsm when it is destroyed.
    bool node_owns_fsm = false;
    // A ready log storage; when null one is created from log_uri.
    LogStorage* log_storage = nullptr;
    bool node_owns_log_storage = true;
    // "scheme://path" of the log, the term and vote, and the snapshots (empty: no snapshots).
    std::string log_uri;
    std::string stable_uri;
    std::string snapshot_uri;
    bool filter_before_copy_remote = false;
    // Borrowed: read by init, which takes references of its own on what they hold.
    scoped_refptr<FileSystemAdaptor>* snapshot_file_system_adaptor = nullptr;
    scoped_refptr<SnapshotThrottle>* snapshot_throttle = nullptr;
    // The administration service refuses to act on this node.
    bool disable_cli = false;
    // Read by the learner only.
    int fetch_log_interval_ms = 5;
    int fetch_log_timeout_s = 60;
    bool learner_auto_load_applied_logs = false;
    // Learners that may explore this member and read its committed entries and snapshots, beside
    // the members themselves; matched by the address a request comes from.
    std::vector<PeerId> learners;
};

// One proposal.
struct Task {
    // The entry's payload; apply() moves the content out, leaving the caller's buffer empty.
    base::IOBuf* data = nullptr;
    // Run exactly once with the outcome; may be null.
    Closure* done = nullptr;
    // Refused unless the leader's current term equals it; -1 accepts any term.
    int64_t expected_term = -1;
};

// One follower's replication as its leader's replicator sees it (all zero: no replicator filled it).
struct PeerStatus {
    // A replicator filled this record.
    bool valid = false;
    bool installing_snapshot = false;
    int64_t next_index = 0;
    // Monotonic milliseconds of the newest request the follower answered.
    int64_t last_rpc_send_timestamp = 0;
    int64_t flying_append_entries_size = 0;
    // 0 while the follower is writable; else the first index only configuration entries pass.
    int64_t readonly_index = 0;
    int consecutive_error_times = 0;
};

typedef std::map<PeerId, PeerStatus> PeerStatusMap;

// A node's state at one look (Node::get_status). The values are read one after another, not at a
// single instant.
struct NodeStatus {
    State state = STATE_END;
    PeerId peer_id;
    // Left as the caller had it when the node is neither leader nor follower.
    PeerId leader_id;
    // The node refuses new user entries (its own read-only mode or a read-only majority).
    bool readonly = false;
    int64_t term = 0;
    int64_t committed_index = 0;
    int64_t known_applied_index = 0;
    int64_t election_timeout_ms = 0;
    int64_t catchup_margin = 0;
    // The leader's last dead-node check found no live quorum.
    bool quorum_may_dead = false;
    // Leader only: the first index still waiting for a quorum, and how many wait.
    int64_t pending_index = 0;
    int64_t pending_queue_size = 0;
    int64_t applying_index = 0;
    int64_t first_index = 0;
    int64_t last_index = -1;
    int64_t disk_index = 0;
    int64_t last_snapshot_index = 0;
    // Leader only: members of the current configuration, and replicated peers outside it.
    PeerStatusMap stable_followers;
    PeerStatusMap unstable_followers;
};

// The options of an offline bootstrap of a new group.
struct BootstrapOptions {
    Configuration group_conf;
    int64_t last_log_index = 0;
    StateMachine* fsm = nullptr;
    bool node_owns_fsm = false;
    bool usercode_in_pthread = false;
    std::string log_uri;
    std::string stable_uri;
    std::string snapshot_uri;
};

// A voting member of one Raft group: the user's handle on a node. Every operation forwards to the
// reference-counted node, which may outlive the handle. Any thread may call any operation; the
// destructor shuts the node down and joins it, so it must not run inside one of the node's own
// callbacks.
class Node {
public:
    Node(const GroupId& group_id, const PeerId& peer_id);
    virtual ~Node();

    NodeId node_id();
    // The leader this node knows of; empty when none.
    PeerId leader_id();
    bool is_leader();
    bool is_leader_lease_valid();
    void get_leader_lease_status(LeaderLeaseStatus* status);

    // 0, or -1 after an ERROR line. Refused: a second call; an election timeout below
    // --raft_election_heartbeat_factor; a node whose address no server serves (raft::add_service).
    int init(const NodeOptions& options);
    // done (may be null) runs once the shutdown has finished; with an error status when the node
    // never ran.
    void shutdown(Closure* done);
    // Waits until the node's background work has ended.
    void join();

    // Proposes task; its outcome reaches task.done: EPERM "is not leader", EBUSY while leadership
    // is transferred, EPERM for an expected_term that does not match, or OK once applied.
    void apply(const Task& task);

    // Takes a snapshot of the state machine now; done (may be null) gets the outcome: EINVAL
    // "Snapshot is not supported" without a snapshot URI, EBUSY while another snapshot is saved
    // or installed, OK once saved (also when nothing was applied since the last one).
    void snapshot(Closure* done);
    // The first data entry at or after index up to the applied index: OK, EINVAL for an index
    // below 1, ENOMOREUSERLOG past the applied index, ELOGDELETED when compacted away.
    base::Status read_committed_user_log(int64_t index, UserLog* user_log);

    // Membership changes on the leader; done gets the outcome (EPERM "Not leader", EBUSY
    // "Doing another configuration change", ECATCHUP, or OK once committed).
    void add_peer(const std::vector<PeerId>& old_peers, const PeerId& peer, Closure* done);
    void add_peer(const PeerId& peer, Closure* done);
    void remove_peer(const std::vector<PeerId>& old_peers, const PeerId& peer, Closure* done);
    void remove_peer(const PeerId& peer, Closure* done);
    void change_peers(const Configuration& new_peers, Closure* done);
    // Replace this node's configuration without the log (recovery): 0 / OK or the refusal.
    int set_peer(const std::vector<PeerId>& old_peers, const std::vector<PeerId>& new_peers);
    int set_peer(const std::vector<PeerId>& new_peers);
    base::Status reset_peers(const Configuration& new_peers);

    // The peers of the current configuration in ascending order; EPERM "Not leader" (and peers
    // untouched) unless this node is the leader.
    base::Status list_peers(std::vector<PeerId>* peers);
    // Hands leadership to peer (ANY_PEER: the most advanced follower) once it holds the log; if
    // that has not happened within one election timeout this node leads again in the same term.
    // 0 when begun (or peer is this node), EPERM when not leader, EBUSY while transferring or
    // changing the configuration, EINVAL for a peer outside the configuration, -1 without a
    // candidate or when the timer cannot be armed.
    int transfer_leadership_to(const PeerId& peer);
    // Fills *status (null: nothing).
    void get_status(NodeStatus* status);
    // Copies peer's newest snapshot (not above max_snapshot_index, newer than the local one)
    // into writer in the background; done gets the outcome, EINVAL "snapshot is not supported"
    // at once without snapshot storage. cancel_fetch_snapshot ends a running fetch (its done gets
    // ECANCELED) without waiting.
    void fetch_snapshot(const PeerId& peer, int64_t max_snapshot_index, SnapshotWriter* writer,
                        Closure* done);
    void cancel_fetch_snapshot();
    // A read-only node, or a leader whose configuration is mostly read-only, refuses new user
    // entries with EREADONLY; configuration changes still pass.
    void enter_readonly_mode();
    void leave_readonly_mode();
    bool readonly();

    // Makes a follower start an election with the given timeout.
    base::Status vote(int election_timeout);
    base::Status reset_election_timeout_ms(int election_timeout_ms);
    void reset_election_timeout_ms(int election_timeout_ms, int max_clock_drift_ms);

private:
    friend class NodeTestPeer;
    Node(const Node&) = delete;
    void operator=(const Node&) = delete;

    NodeImpl* _impl;
};

// Writes the first configuration of a new group into empty storage: 0, or -1 after an ERROR line.
int bootstrap(const BootstrapOptions& options);

// What gc_raft_data removes: the stored data of one member (vgid "<group>_<replica index>").
struct GCOptions {
    std::string vgid;
    std::string log_uri;
    std::string stable_uri;
    std::string snapshot_uri;
};

// Removes the member's log, term and vote, and snapshots, trying all three whatever fails: 0, or
// -1 after a WARNING line for each that could not be removed.
int gc_raft_data(const GCOptions& options);

// Installs the Raft services on server (not yet running) for listen_addr, initialising the library
// once: 0, or -1 after an ERROR line.
int add_service(zelno::rpc::Server* server, const base::EndPoint& listen_addr);
// Every local address at port.
int add_service(zelno::rpc::Server* server, int port);
// "ip:port"; -1 after "Fail to parse `<text>'" when it is no endpoint.
int add_service(zelno::rpc::Server* server, const char* listen_ip_and_port);

// The library's one-time initialisation (storage prototypes); later calls return at once.
void global_init_once_or_die();

// Writes the library's source revision: 40 hexadecimal digits fixed at build time. The display
// callback of the metric "raft_revision".
void print_revision(std::ostream& os, void*);

}  // namespace raft
