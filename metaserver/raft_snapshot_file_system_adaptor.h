// The snapshot file system of a replica's Raft node: the library's POSIX file system, except that
// every file the library opens in its snapshot storage is opened by the state machine whose
// snapshot filter claims it (RaftStateMachineRouter::open_snapshot_file).
//
// Reference-counted and shared with the node, whose implementation may outlive the replica (a
// call in flight holds it). The replica therefore detaches itself before its machines go; opens
// after that use the POSIX file system. Any thread.

#pragma once

#include "raft/file_system_adaptor.h"
#include "zthread/mutex.h"

namespace tovrafs {

class RaftReplica;

class RaftSnapshotFileSystemAdaptor : public raft::PosixFileSystemAdaptor {
public:
    explicit RaftSnapshotFileSystemAdaptor(RaftReplica* replica) : _raft_replica(replica) {}

    raft::FileAdaptor* open(const std::string& path, int oflag,
                            const google::protobuf::Message* file_meta,
                            base::File::Error* error) override;

    // Forgets the replica; returns once no open through it is running.
    void detach();

private:
    // Held across an open through the replica, so detach() cannot return while one runs.
    zthread::Mutex _mutex;
    RaftReplica* _raft_replica;
};

}  // namespace tovrafs
