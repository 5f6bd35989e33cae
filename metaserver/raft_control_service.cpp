#include "metaserver/raft_control_service.h"

#include <errno.h>

#include <sstream>
#include <vector>

#include "base/logging.h"
#include "metaserver/raft_replica.h"
#include "metaserver/raft_replica_map.h"
#include "proto/error_codes.h"
#include "raft/util.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"

namespace tovrafs {

namespace {

void set_status(Status* status, int code, const std::string& message) {
    status->set_errcode(code);
    if (!message.empty()) {
        status->set_errmsg(message);
    }
}

raft::PeerId peer_of(const NodeId& node, int64_t idx) {
    return raft::PeerId(base::EndPoint(base::int2ip(node.ip()), node.port()),
                        static_cast<int>(idx));
}

void fill_peers(RaftReplica* replica,
                google::protobuf::RepeatedPtrField<NodeId>* peers) {
    std::vector<raft::PeerId> listed;
    if (!replica->list_peers(&listed).ok()) {
        return;
    }
    for (const raft::PeerId& peer : listed) {
        NodeId* node = peers->Add();
        node->set_ip(base::ip2int(peer.addr.ip));
        node->set_port(peer.addr.port);
    }
}

// Finds the group or fills the failure; true when found.
bool find_replica(RaftReplicaMap* replica_map, const std::string& rg_id,
                  scoped_refptr<RaftReplica>* replica, Status* status) {
    if (replica_map->get(rg_id, replica) != 0) {
        set_status(status, ENOENT, "No such raft group " + rg_id);
        return false;
    }
    return true;
}

bool check_caller(google::protobuf::RpcController* controller, const char* what,
                  const std::string& rg_id, Status* status) {
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    if (is_membership_change_allowed(cntl)) {
        return true;
    }
    LOG(WARNING) << "refuse " << what << " of raft group " << rg_id << " from "
                 << cntl->remote_side() << ": neither loopback nor an authenticated admin";
    set_status(status, EPERM, "Permission denied");
    return false;
}

// Completes a membership change: the outcome and the peers afterwards, then the RPC.
template <typename Response>
class MembershipDone : public raft::Closure {
public:
    MembershipDone(scoped_refptr<RaftReplica> replica, Response* response,
                   google::protobuf::Closure* done)
        : _replica(std::move(replica)), _response(response), _done(done) {}

    void Run() override {
        set_status(_response->mutable_status(), this->status().error_code(),
                   this->status().ok() ? std::string() : this->status().error_str());
        fill_peers(_replica.get(), _response->mutable_peers());
        _done->Run();
        delete this;
    }

private:
    scoped_refptr<RaftReplica> _replica;
    Response* _response;
    google::protobuf::Closure* _done;
};

}  // namespace

RaftControlServiceImpl::RaftControlServiceImpl(RaftReplicaMap* replica_map)
    : _replica_map(replica_map != nullptr ? replica_map : RaftReplicaMap::GetInstance()) {}

bool is_membership_change_allowed(const zelno::rpc::Controller* cntl) {
    const base::EndPoint& remote = cntl->remote_side();
    if ((ntohl(remote.ip.s_addr) >> 24) == 127) {
        return true;
    }
    const zelno::rpc::AuthContext* auth = cntl->auth_context();
    if (auth == nullptr) {
        return false;
    }
    std::stringstream roles(auth->roles());
    std::string role;
    while (std::getline(roles, role, ',')) {
        if (role == "admin") {
            return true;
        }
    }
    return false;
}

void RaftControlServiceImpl::check_leader(google::protobuf::RpcController* controller,
                                          const CheckLeaderRequest* request,
                                          CheckLeaderResponse* response,
                                          google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    scoped_refptr<RaftReplica> replica;
    if (!find_replica(_replica_map, request->rg_id(), &replica, response->mutable_status())) {
        return;
    }
    if (replica->is_leader()) {
        set_status(response->mutable_status(), 0, "");
    } else {
        set_status(response->mutable_status(), ENOTLEADER, "Not leader");
        const raft::PeerId leader = replica->leader_id();
        if (!leader.is_empty()) {
            NodeId* hint = response->mutable_status()->mutable_leader_hint();
            hint->set_ip(base::ip2int(leader.addr.ip));
            hint->set_port(leader.addr.port);
        }
    }
    if (request->get_all_peers()) {
        fill_peers(replica.get(), response->mutable_peers());
    }
}

void RaftControlServiceImpl::add_peer(google::protobuf::RpcController* controller,
                                      const AddPeerRequest* request, AddPeerResponse* response,
                                      google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    scoped_refptr<RaftReplica> replica;
    if (!check_caller(controller, "add_peer", request->rg_id(), response->mutable_status()) ||
        !find_replica(_replica_map, request->rg_id(), &replica, response->mutable_status())) {
        return;
    }
    const raft::PeerId peer = peer_of(request->peer(), request->idx());
    LOG(NOTICE) << "add peer " << peer.to_string() << " to raft group " << request->rg_id();
    RaftReplica* const target = replica.get();
    target->add_peer(peer, new MembershipDone<AddPeerResponse>(std::move(replica), response,
                                                               done_guard.release()));
}

void RaftControlServiceImpl::remove_peer(google::protobuf::RpcController* controller,
                                         const RemovePeerRequest* request,
                                         RemovePeerResponse* response,
                                         google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    scoped_refptr<RaftReplica> replica;
    if (!check_caller(controller, "remove_peer", request->rg_id(), response->mutable_status()) ||
        !find_replica(_replica_map, request->rg_id(), &replica, response->mutable_status())) {
        return;
    }
    const raft::PeerId peer = peer_of(request->peer(), request->idx());
    LOG(NOTICE) << "remove peer " << peer.to_string() << " from raft group " << request->rg_id();
    RaftReplica* const target = replica.get();
    target->remove_peer(peer, new MembershipDone<RemovePeerResponse>(
                                  std::move(replica), response, done_guard.release()));
}

void RaftControlServiceImpl::bootstrap(google::protobuf::RpcController* controller,
                                       const BootstrapRequest* request,
                                       BootstrapResponse* response,
                                       google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    scoped_refptr<RaftReplica> replica;
    if (!check_caller(controller, "bootstrap", request->rg_id(), response->mutable_status()) ||
        !find_replica(_replica_map, request->rg_id(), &replica, response->mutable_status())) {
        return;
    }
    std::vector<raft::PeerId> peers;
    for (int i = 0; i < request->peers_size(); ++i) {
        peers.push_back(peer_of(request->peers(i), i < request->idxs_size() ? request->idxs(i) : 0));
    }
    const base::Status status = RaftReplica::bootstrap(replica.get(), peers);
    LOG(NOTICE) << "bootstrap raft group " << request->rg_id() << " with " << peers.size()
                << " peers: " << status;
    set_status(response->mutable_status(), status.error_code(),
               status.ok() ? std::string() : status.error_str());
}

}  // namespace tovrafs
