// The snapshot file system of a replica's Raft node: the library's POSIX file system, except that
// every file the library opens in its snapshot storage is opened by the state machine whose
// snapshot filter claims it (RaftStateMachineRouter::open_snapshot_file). Reference-counted and
// shared with the node; the replica it names must outlive it.

#pragma once

#include "raft/file_system_adaptor.h"

namespace tovrafs {

class RaftReplica;

class RaftSnapshotFileSystemAdaptor : public raft::PosixFileSystemAdaptor {
public:
    explicit RaftSnapshotFileSystemAdaptor(RaftReplica* replica) : _raft_replica(replica) {}

    raft::FileAdaptor* open(const std::string& path, int oflag,
                            const google::protobuf::Message* file_meta,
                            base::File::Error* error) override;

private:
    RaftReplica* _raft_replica;
};

}  // namespace tovrafs
