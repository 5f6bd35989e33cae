// The snapshot service: peers ask a process for the newest snapshot of a Raft member or learner
// it hosts (tail_snapshot, schema raft/snapshot_service.proto). One instance per server, owned by it,
// added by the node manager next to the Raft and file services.

#pragma once

#include "proto/raft/snapshot_service.pb.h"

namespace raft {

class SnapshotServiceImpl : public SnapshotService {
public:
    // A request with last_snapshot_index goes to the member, one without to the learner named
    // by group and peer id. Fails the call with EINVAL "peer_id invalid", ENOENT "peer_id not
    // exist", or as the member's or learner's executor answers (a learner without snapshots:
    // EINVAL "Snapshot is not supported").
    void tail_snapshot(google::protobuf::RpcController* controller,
                       const TailSnapshotRequest* request, TailSnapshotResponse* response,
                       google::protobuf::Closure* done) override;
};

}  // namespace raft
