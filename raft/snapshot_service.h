// The snapshot service: peers ask a process for the newest snapshot of a Raft member it hosts
// (tail_snapshot, schema raft/snapshot_service.proto). One instance per server, owned by it,
// added by the node manager next to the Raft and file services.

#pragma once

#include "proto/raft/snapshot_service.pb.h"

namespace raft {

class SnapshotServiceImpl : public SnapshotService {
public:
    // Fails the call with EINVAL "peer_id invalid", ENOENT "peer_id not exist" (also for a
    // request without last_snapshot_index: no learners are hosted), or as the member's executor
    // answers.
    void tail_snapshot(google::protobuf::RpcController* controller,
                       const TailSnapshotRequest* request, TailSnapshotResponse* response,
                       google::protobuf::Closure* done) override;
};

}  // namespace raft
