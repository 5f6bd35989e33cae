// RaftStateMachineRouter: the single state machine a replica gives its Raft node. It decodes each
// committed entry, hands consecutive entries for one product machine to it as one batch, and
// passes leadership changes, snapshot saves and loads, and shutdown to every machine.
//
// Created and initialised by RaftReplica::start, then owned by the node and destroyed with it.
// The node may outlive its replica, so the replica disposes of the machines itself once the node
// is joined (dispose_state_machines); a router destroyed later touches no machine.
// The Raft library calls the overridden operations one at a time from the node's state-machine
// caller; join() runs on the caller's thread. The machine lists are fixed in init() and read
// without locks afterwards.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "base/containers/flat_map.h"
#include "base/status.h"
#include "metaserver/raft_state_machine.h"
#include "raft/raft.h"
#include "zthread/countdown_event.h"

namespace tovrafs {

class RaftReplica;

struct RaftStateMachineRouterOptions {
    std::vector<RaftStateMachineOptions> sms;
    // The replica's snapshot directory without doubled slashes.
    std::string snapshot_directory;
};

class RaftStateMachineRouter : public raft::StateMachine {
public:
    // The committed entries of one apply pass, as on_apply walks them: the Raft library's
    // iterator, or a test's list.
    class EntrySource {
    public:
        virtual ~EntrySource() {}
        virtual bool valid() const = 0;
        virtual void next() = 0;
        virtual int64_t index() const = 0;
        virtual int64_t term() const = 0;
        virtual const base::IOBuf& data() const = 0;
        // The proposer's closure of the current entry, or null.
        virtual raft::Closure* done() const = 0;
    };

    // replica may be null (tests drive a router without one).
    explicit RaftStateMachineRouter(RaftReplica* replica);
    // Disposes of the machines it still lists (dispose_state_machines).
    ~RaftStateMachineRouter() override;

    // Never fails.
    base::Status init(const RaftStateMachineRouterOptions& options);
    // The machine claiming category, else the default machine, else null.
    RaftStateMachine* find_sm(uint32_t category);
    // Drops the machine lists without telling the machines, and forgets the replica: after a
    // failed start the replica keeps the registrations and disposes of the machines itself.
    void forget_state_machines();
    // Gives every machine its on_destroy, destroys the owned ones, then forgets them and the
    // replica. Only once the node will call the router no more (joined, or never started).
    void dispose_state_machines();
    // Runs every machine's on_join, then waits until on_shutdown has run.
    void join();
    // Opens a snapshot file through the first machine whose filter accepts its name, else
    // through the library's default file system.
    raft::FileAdaptor* open_snapshot_file(const std::string& path, int oflag,
                                          const google::protobuf::Message* file_meta,
                                          base::File::Error* error);

    void on_apply(raft::Iterator& iter) override;
    // Decodes the entries of source and hands them, batched by machine, to their machines.
    void apply_entries(EntrySource& source);
    void on_shutdown() override;
    void on_snapshot_save(raft::SnapshotWriter* writer, raft::Closure* done) override;
    int on_snapshot_load(raft::SnapshotReader* reader) override;
    void on_leader_start(int64_t term) override;
    void on_leader_stop(const base::Status& status) override;
    void on_error(const raft::Error& e) override;
    void on_stop_following(const raft::LeaderChangeContext& ctx) override;
    void on_start_following(const raft::LeaderChangeContext& ctx) override;

private:
    // Hands a batch to its machine and drops the router's references on the entries.
    static void deliver(RaftStateMachine* sm, LogEntryAndClosure* batch, size_t count);

    base::FlatMap<uint32_t, RaftStateMachine*> _sms_map;
    // Every machine once, in ascending address order.
    std::vector<RaftStateMachine*> _sms;
    std::vector<RaftStateMachine*> _owns_sms;
    RaftStateMachine* _default_sm;
    // Not counted: the replica owns the node that owns the router, and a counted reference would
    // keep the replica alive forever. The node may outlive the replica, so the replica clears it
    // (dispose_state_machines) before it goes.
    RaftReplica* _raft_replica;
    zthread::CountdownEvent _shutdown_event;
    std::string _snapshot_directory;
};

}  // namespace tovrafs
