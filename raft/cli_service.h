// raft::CliServiceImpl: the administration service of a process hosting Raft nodes. A request
// names a group and, where the process hosts several of its nodes, the local node; the service
// finds it in the node registry and adds, removes or replaces peers, resets the peers by force,
// takes a snapshot, tells the leader or moves leadership.
//
// Made by the library's service registration, one per served address, owned by the server. No
// state: any number of calls run at once. Every method runs done exactly once; the asynchronous
// ones bind it (with a node reference) into the node's completion. Only loopback or authenticated
// callers are served (EPERM otherwise); reset_peer only an authenticated operator.

#pragma once

#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "proto/raft/cli.pb.h"
#include "raft/peer_id.h"

namespace zelno {
namespace rpc {
class Controller;
}  // namespace rpc
}  // namespace zelno

namespace raft {

class NodeImpl;

class CliServiceImpl : public CliService {
public:
    void add_peer(google::protobuf::RpcController* controller, const AddPeerRequest* request,
                  AddPeerResponse* response, google::protobuf::Closure* done) override;
    void remove_peer(google::protobuf::RpcController* controller,
                     const RemovePeerRequest* request, RemovePeerResponse* response,
                     google::protobuf::Closure* done) override;
    void change_peers(google::protobuf::RpcController* controller,
                      const ChangePeersRequest* request, ChangePeersResponse* response,
                      google::protobuf::Closure* done) override;
    void reset_peer(google::protobuf::RpcController* controller, const ResetPeerRequest* request,
                    ResetPeerResponse* response, google::protobuf::Closure* done) override;
    void snapshot(google::protobuf::RpcController* controller, const SnapshotRequest* request,
                  SnapshotResponse* response, google::protobuf::Closure* done) override;
    void get_leader(google::protobuf::RpcController* controller, const GetLeaderRequest* request,
                    GetLeaderResponse* response, google::protobuf::Closure* done) override;
    void transfer_leader(google::protobuf::RpcController* controller,
                         const TransferLeaderRequest* request, TransferLeaderResponse* response,
                         google::protobuf::Closure* done) override;

private:
    // The local node of group_id named by peer_id (empty: the group's only local node). ENOENT,
    // EINVAL when the group has several and none is named, EACCES when the node disables the
    // service (node already set then).
    base::Status get_node(scoped_refptr<NodeImpl>* node, const std::string& group_id,
                          const std::string& peer_id);
    // Access check, get_node and list_peers (EPERM "Not leader"): the addressed node and its
    // peers, or false after failing the call.
    bool find_leader_node(zelno::rpc::Controller* cntl, const std::string& group_id,
                          const std::string& leader_id, scoped_refptr<NodeImpl>* node,
                          std::vector<PeerId>* peers);
    // find_leader_node, then the peer the request names in *peer (EINVAL when it does not
    // parse).
    bool find_leader_node_and_peer(zelno::rpc::Controller* cntl, const std::string& group_id,
                                   const std::string& leader_id, const std::string& peer_id,
                                   scoped_refptr<NodeImpl>* node, std::vector<PeerId>* peers,
                                   PeerId* peer);
};

}  // namespace raft
