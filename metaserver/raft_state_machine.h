// The base of every product state machine hosted by a RaftReplica, the registration record the
// replica keeps for it, and the views of a snapshot through which a machine sees only its own
// files.
//
// A machine is created by its owner and registered with RaftReplica::add_state_machine before the
// replica starts; from then on the replica's router reaches it only through the do_ operations,
// one call at a time from the Raft node's state-machine caller, in log order. The default do_
// operations run the matching on_ hook at once in that thread; RaftAsyncStateMachine moves them
// to a queue of its own.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/status.h"
#include "metaserver/raft_log_entry.h"

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace zthread {
class Mutex;
}  // namespace zthread

namespace raft {
class FileAdaptor;
class Snapshot;
class SnapshotMeta;
}  // namespace raft

namespace tovrafs {

class RaftReplica;
class RaftSnapshotReader;
class RaftSnapshotWriter;

// Tells which files of a snapshot directory belong to one machine. The filters of the machines of
// one replica are disjoint and accept none of the Raft library's own files. A filter must not
// change after construction: the library's threads ask it while the machine runs.
class RaftSnapshotFilter {
public:
    virtual ~RaftSnapshotFilter() {}
    // name is relative to the snapshot directory.
    virtual bool filter(const std::string& name) = 0;
};

// Accepts exactly the names that begin with the prefix (every name for an empty prefix).
class RaftSnapshotPrefixFilter : public RaftSnapshotFilter {
public:
    explicit RaftSnapshotPrefixFilter(std::string prefix) : _prefix(std::move(prefix)) {}
    bool filter(const std::string& name) override {
        return name.size() >= _prefix.size() && name.compare(0, _prefix.size(), _prefix) == 0;
    }

private:
    std::string _prefix;
};

// One machine's view of a snapshot of the Raft library: the snapshot and the filter are borrowed
// and must outlive the view.
class RaftSnapshot {
public:
    RaftSnapshot(raft::Snapshot* raft_snapshot, RaftSnapshotFilter* filter)
        : _raft_snapshot(raft_snapshot), _filter(filter) {}
    virtual ~RaftSnapshot() {}

    // The snapshot's directory: the machine reads or writes its files there.
    std::string get_path();
    // Appends the snapshot's file names the filter accepts, in the library's order.
    void list_files(std::vector<std::string>* files);
    // The library's meta of the named file: 0, or the library's error.
    int get_file_meta(const std::string& name, google::protobuf::Message* meta);

protected:
    raft::Snapshot* _raft_snapshot;
    RaftSnapshotFilter* _filter;
};

class RaftSnapshotReader : public RaftSnapshot {
public:
    RaftSnapshotReader(raft::Snapshot* reader, RaftSnapshotFilter* filter)
        : RaftSnapshot(reader, filter) {}
    // The snapshot's last included index and term and configuration: 0 or the library's error.
    int load_meta(raft::SnapshotMeta* meta);
};

class RaftSnapshotWriter : public RaftSnapshot {
public:
    // mutex (may be null, not owned) serialises add_file among the machines saving one snapshot.
    RaftSnapshotWriter(raft::Snapshot* writer, RaftSnapshotFilter* filter, zthread::Mutex* mutex)
        : RaftSnapshot(writer, filter), _mutex(mutex) {}
    // Registers a file the machine wrote into get_path() (name relative to it): 0 or the
    // library's error.
    int add_file(const std::string& name, google::protobuf::Message* file_meta);
    int add_file(const std::string& name) { return add_file(name, nullptr); }

private:
    zthread::Mutex* _mutex;
};

// The abstract base of product state machines. Not copyable.
class RaftStateMachine {
public:
    RaftStateMachine() : _raft_replica(nullptr) {}
    virtual ~RaftStateMachine() {}

    const std::string& name() const { return _name; }
    RaftReplica* raft_replica() const { return _raft_replica; }
    // Set once, by RaftReplica::add_state_machine.
    void set_raft_replica(RaftReplica* replica) { _raft_replica = replica; }

    // Applies count consecutive committed entries in order and runs each non-null done once.
    virtual void on_apply(LogEntryAndClosure* entries, size_t count) = 0;
    // Loads this machine's part of a snapshot, then runs done with the outcome.
    virtual void on_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) = 0;
    // Writes this machine's files into the snapshot, registers each with add_file, then runs
    // done with the outcome.
    virtual void on_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) = 0;
    virtual void on_leader_start(int64_t term) = 0;
    virtual void on_leader_stop(const base::Status& status) = 0;
    // Lives as long as the machine.
    virtual RaftSnapshotFilter& snapshot_filter() = 0;
    virtual void on_shutdown() {}
    virtual void on_join() {}
    // Called exactly once, before the machine's owner may destroy it.
    virtual void on_destroy() {}
    // Opens a snapshot file of this machine: the caller owns the result; null with *error set on
    // failure. The base opens through the Raft library's default file system.
    virtual raft::FileAdaptor* open_snapshot_file(const std::string& path, int oflag,
                                                  const google::protobuf::Message* file_meta,
                                                  base::File::Error* error);

protected:
    void set_name(std::string name) { _name = std::move(name); }

    // The router's entry points; the base runs the matching hook at once.
    virtual void do_apply(LogEntryAndClosure* entries, size_t count) { on_apply(entries, count); }
    virtual void do_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) {
        on_snapshot_load(reader, done);
    }
    virtual void do_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) {
        on_snapshot_save(writer, done);
    }
    virtual void do_leader_start(int64_t term) { on_leader_start(term); }
    virtual void do_leader_stop(const base::Status& status) { on_leader_stop(status); }

private:
    friend class RaftStateMachineRouter;
    RaftStateMachine(const RaftStateMachine&) = delete;
    void operator=(const RaftStateMachine&) = delete;

    RaftReplica* _raft_replica;
    std::string _name;
};

// One registration with a replica.
struct RaftStateMachineOptions {
    RaftStateMachine* sm = nullptr;
    // The replica (later its router) destroys the machine.
    bool owns_sm = false;
    std::vector<uint32_t> log_categories;
    // Receives every category no machine claims; its own category list must be empty.
    bool default_sm = false;
};

}  // namespace tovrafs
