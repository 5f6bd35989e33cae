// RaftControlService of the metadata server: answers whether this member leads a group (with a
// hint at the leader and, on request, the group's peers as the leader lists them), and changes a group's membership: add
// and remove one peer, and bootstrap a new group through the replica's bootstrap helper.
//
// Membership changes are refused (EPERM) unless the caller is on a loopback address or its
// connection was authenticated with the "admin" role. Groups are found in the replica map.
// Handlers may run on many zthreads at once; bootstrap blocks its handler until it ends.

#pragma once

#include "proto/raft.pb.h"

namespace zelno {
namespace rpc {
class Controller;
}  // namespace rpc
}  // namespace zelno

namespace tovrafs {

class RaftReplicaMap;

class RaftControlServiceImpl : public RaftControlService {
public:
    // Finds groups in replica_map (null: the process's map), which must outlive the service.
    explicit RaftControlServiceImpl(RaftReplicaMap* replica_map = nullptr);

    void check_leader(google::protobuf::RpcController* controller,
                      const CheckLeaderRequest* request, CheckLeaderResponse* response,
                      google::protobuf::Closure* done) override;
    void add_peer(google::protobuf::RpcController* controller, const AddPeerRequest* request,
                  AddPeerResponse* response, google::protobuf::Closure* done) override;
    void remove_peer(google::protobuf::RpcController* controller,
                     const RemovePeerRequest* request, RemovePeerResponse* response,
                     google::protobuf::Closure* done) override;
    void bootstrap(google::protobuf::RpcController* controller, const BootstrapRequest* request,
                   BootstrapResponse* response, google::protobuf::Closure* done) override;

private:
    RaftReplicaMap* const _replica_map;
};

// Whether the caller of cntl may change a group's membership: a loopback sender, or a connection
// authenticated with the role "admin" among its comma-separated roles.
bool is_membership_change_allowed(const zelno::rpc::Controller* cntl);

}  // namespace tovrafs
