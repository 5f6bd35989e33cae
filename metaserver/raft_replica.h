// RaftReplica: one member of one Raft group in a metadata-server process. It owns a node of the
// Raft library whose single state machine is the product's router, so several product state
// machines share one log, each claiming its own log categories. It packs every proposal into the
// product's entry format, keeps the highest term it has seen, forwards membership changes and
// snapshots to the node, and registers itself in a replica map under its group id.
//
// Callers register every state machine, then call start once, on one thread, before the replica
// is shared; after that any thread may propose, query and change membership. shutdown and then
// join end it. Reference-counted with a thread-safe count; the map and callers hold counted
// pointers.
//
// Ownership at the end: the node's implementation may outlive the replica (a call in flight holds
// it, and with it the router it owns). The replica's destructor therefore shuts the node down,
// joins it, gives every machine its one on_destroy, deletes the owned ones and detaches the
// snapshot file system before letting the node go; nothing touches a machine after that.
//
// Data under raft_dir: the log at "local://<raft_dir>/log", the term and vote at ".../stable",
// snapshots at ".../snapshot", each machine's files told apart by its snapshot filter.

#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "common/proto_helpers.h"
#include "metaserver/raft_log_entry.h"
#include "metaserver/raft_state_machine.h"
#include "raft/peer_id.h"

DECLARE_int32(tovrafs_raft_election_timeout_ms);
DECLARE_int32(tovrafs_raft_snapshot_interval_s);
DECLARE_int32(tovrafs_raft_apply_batch);

namespace raft {
class Node;
}  // namespace raft

namespace tovrafs {

class RaftReplicaMap;
class RaftSnapshotFileSystemAdaptor;
class RaftStateMachineRouter;

// The router's snapshot directory of a replica whose data lives in raft_dir: raft_dir +
// "/snapshot" with every "//" collapsed (the node's URIs keep doubled slashes).
std::string raft_snapshot_directory(const std::string& raft_dir);

struct RaftReplicaOptions {
    // The Raft group id: the node's group and the key in the replica map.
    std::string rg_id;
    std::vector<raft::PeerId> initial_peers;
    std::string raft_dir;
    // The index part of this member's peer id.
    int replica_version = 0;
    // Where this process serves the Raft library's services (raft::add_service must be done).
    base::EndPoint listen_addr;
};

class RaftReplica : public base::RefCountedThreadSafe<RaftReplica> {
public:
    // Forms a new group out of an empty replica; registered once during process set-up.
    typedef std::function<base::Status(RaftReplica*, const std::vector<raft::PeerId>&)>
        BootstrapHelper;

    // replica_map: where start() enters the replica and shutdown() takes it out; null means the
    // process's map. It must outlive the replica's shutdown.
    explicit RaftReplica(RaftReplicaMap* replica_map = nullptr);

    // Registers a machine for its categories; only before start. EINVAL "No state machine",
    // "Already started", "Log categories of default state machine not empty", "Duplicated
    // default state machines", "Duplicated log category", each after an ERROR line.
    base::Status add_state_machine(const RaftStateMachineOptions& options);
    // Creates the router and the node and starts the node. EINVAL "Already started" or "Fail to
    // init raft replica" (the replica then stays unstarted and out of the map).
    base::Status start(const RaftReplicaOptions& options);
    // Proposes one entry; the outcome reaches done (may be null): an encoding failure at once in
    // the calling thread, a refusal of the node, or the owning machine's result once applied.
    void apply(const LogOptions& options, raft::Closure* done);
    // Leader with a valid lease.
    bool is_leader();
    // Takes the replica out of the map and asks the node to shut down.
    void shutdown();
    // Returns once every machine's on_join has run and the node's final on_shutdown was seen.
    void join();
    void snapshot(raft::Closure* done);

    int64_t term() const { return _term.load(std::memory_order_acquire); }
    const std::string& rg_id() const { return _rg_id; }
    const raft::PeerId& self_id() const { return _self_id; }
    // The leader this member knows of; empty when none or not started.
    raft::PeerId leader_id();
    raft::NodeId node_id();
    // Whether this member leads and one of its followers (of the configuration or outside it) is
    // being sent a snapshot. False when not started.
    bool has_follower_installing_snapshot();
    raft::FileAdaptor* open_snapshot_file(const std::string& path, int oflag,
                                          const google::protobuf::Message* file_meta,
                                          base::File::Error* error);

    void add_peer(const raft::PeerId& peer, raft::Closure* done);
    void remove_peer(const raft::PeerId& peer, raft::Closure* done);
    // Each listed peer once.
    void change_peers(const std::vector<raft::PeerId>& peers, raft::Closure* done);
    // The peers of the node's current configuration, in ascending order: the node's answer (OK on
    // the leader, EPERM "Not leader" elsewhere), or EINVAL when not started.
    base::Status list_peers(std::vector<raft::PeerId>* peers);
    // Raises the term; never lowers it.
    void set_term(int64_t term);

    static void register_bootstrap_helper(BootstrapHelper&& helper);
    // OK and nothing done when the replica's log holds entries (its group exists already);
    // otherwise the registered helper's status (EINVAL "Bootsrap not supported" until one is
    // registered). EINVAL when the replica was not started.
    static base::Status bootstrap(RaftReplica* replica, const std::vector<raft::PeerId>& peers);

private:
    friend class base::RefCountedThreadSafe<RaftReplica>;
    ~RaftReplica();
    RaftReplica(const RaftReplica&) = delete;
    void operator=(const RaftReplica&) = delete;

    RaftReplicaMap* const _replica_map;
    bool _started;
    std::vector<RaftStateMachineOptions> _sms;
    RaftStateMachineRouter* _sm_router;
    raft::Node* _node;
    std::atomic<int64_t> _term;
    std::string _rg_id;
    raft::PeerId _self_id;
    // Shared with the node; detached when the replica goes.
    scoped_refptr<RaftSnapshotFileSystemAdaptor> _snapshot_file_system;

    static BootstrapHelper _bootstrap_helper;
};

// Proposes one entry of category log_category whose user meta is meta and whose payload is log;
// the outcome reaches done. Any thread.
template <typename MetaType, typename LogType>
void apply_log(RaftReplica* replica, const MetaType& meta, const LogType& log, int log_category,
               raft::Closure* done, int64_t expect_term) {
    LogOptions log_options;
    log_options.category = static_cast<uint32_t>(log_category);
    log_options.expected_term = expect_term;
    log_options.timestamp = static_cast<int64_t>(::time(nullptr));
    CHECK(serialize_message_to_iobuf(&meta, &log_options.user_meta, nullptr));
    CHECK(serialize_message_to_iobuf(&log, &log_options.data, nullptr));
    replica->apply(log_options, done);
}

}  // namespace tovrafs
