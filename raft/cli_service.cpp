#include "raft/cli_service.h"

#include <functional>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "raft/admin_access.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"

namespace raft {

namespace {

// The node's completion of an asynchronous method: runs the bound function with the outcome,
// keeps the node alive until then, and deletes itself.
class CliCompletion : public Closure {
public:
    CliCompletion(scoped_refptr<NodeImpl> node, std::function<void(const base::Status&)> fn)
        : _node(std::move(node)), _fn(std::move(fn)) {}
    void Run() override {
        _fn(status());
        delete this;
    }

private:
    scoped_refptr<NodeImpl> _node;
    std::function<void(const base::Status&)> _fn;
};

void set_failed(zelno::rpc::Controller* cntl, const base::Status& st) {
    cntl->SetFailed(st.error_code(), "%s", st.error_cstr());
}

// Loopback or authenticated callers only: the service changes a group's membership.
bool refuse_outsider(zelno::rpc::Controller* cntl) {
    if (is_admin_call(cntl)) {
        return false;
    }
    LOG(WARNING) << "Refused a CliService call from " << cntl->remote_side()
                 << ": neither loopback nor authenticated";
    cntl->SetFailed(EPERM, "CliService is served only to loopback or authenticated callers");
    return true;
}

// Parses every text into conf; false with EINVAL "Fail to parse <text>" at the first bad one.
bool parse_peers(const google::protobuf::RepeatedPtrField<std::string>& texts,
                 Configuration* conf, zelno::rpc::Controller* cntl) {
    for (const std::string& text : texts) {
        PeerId peer;
        if (peer.parse(text) != 0) {
            cntl->SetFailed(EINVAL, "Fail to parse %s", text.c_str());
            return false;
        }
        conf->add_peer(peer);
    }
    return true;
}

template <typename Response>
void fill_peers(Response* response, const std::vector<PeerId>& old_peers,
                const std::vector<PeerId>& new_peers) {
    for (const PeerId& peer : old_peers) {
        response->add_old_peers(peer.to_string());
    }
    for (const PeerId& peer : new_peers) {
        response->add_new_peers(peer.to_string());
    }
}

}  // namespace

base::Status CliServiceImpl::get_node(scoped_refptr<NodeImpl>* node, const std::string& group_id,
                                      const std::string& peer_id) {
    if (peer_id.empty()) {
        std::vector<scoped_refptr<NodeImpl>> nodes;
        NodeManager::GetInstance()->get_nodes_by_group_id(group_id, &nodes);
        if (nodes.empty()) {
            return base::Status(ENOENT, "Fail to find node in group %s", group_id.c_str());
        }
        if (nodes.size() > 1) {
            return base::Status(EINVAL, "peer must be specified since there're %lu nodes in group %s",
                                static_cast<unsigned long>(nodes.size()), group_id.c_str());
        }
        *node = nodes.front();
    } else {
        PeerId peer;
        if (peer.parse(peer_id) != 0) {
            peer = PeerId();
        }
        *node = NodeManager::GetInstance()->get_node(group_id, peer);
        if (*node == nullptr) {
            return base::Status(ENOENT, "Fail to find node %s in group %s", peer_id.c_str(),
                                group_id.c_str());
        }
    }
    if ((*node)->is_cli_disabled()) {
        return base::Status(EACCES, "CliService is not allowed to access node %s",
                            (*node)->node_id().to_string().c_str());
    }
    return base::Status::OK();
}

bool CliServiceImpl::find_leader_node(zelno::rpc::Controller* cntl, const std::string& group_id,
                                      const std::string& leader_id,
                                      scoped_refptr<NodeImpl>* node,
                                      std::vector<PeerId>* peers) {
    if (refuse_outsider(cntl)) {
        return false;
    }
    base::Status st = get_node(node, group_id, leader_id);
    if (st.ok()) {
        st = (*node)->list_peers(peers);
    }
    if (!st.ok()) {
        set_failed(cntl, st);
        return false;
    }
    return true;
}

bool CliServiceImpl::find_leader_node_and_peer(zelno::rpc::Controller* cntl,
                                               const std::string& group_id,
                                               const std::string& leader_id,
                                               const std::string& peer_id,
                                               scoped_refptr<NodeImpl>* node,
                                               std::vector<PeerId>* peers, PeerId* peer) {
    if (!find_leader_node(cntl, group_id, leader_id, node, peers)) {
        return false;
    }
    if (peer->parse(peer_id) != 0) {
        cntl->SetFailed(EINVAL, "Fail to parse peer_id %s", peer_id.c_str());
        return false;
    }
    return true;
}

void CliServiceImpl::add_peer(google::protobuf::RpcController* controller,
                              const AddPeerRequest* request, AddPeerResponse* response,
                              google::protobuf::Closure* done) {
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    zelno::rpc::ClosureGuard done_guard(done);
    scoped_refptr<NodeImpl> node;
    std::vector<PeerId> old_peers;
    PeerId adding;
    if (!find_leader_node_and_peer(cntl, request->group_id(), request->leader_id(),
                                   request->peer_id(), &node, &old_peers, &adding)) {
        return;
    }
    LOG(WARNING) << "Receive AddPeerRequest to " << node->node_id() << " from "
                 << cntl->remote_side() << ", adding " << request->peer_id();
    google::protobuf::Closure* call_done = done_guard.release();
    node->add_peer(adding, new CliCompletion(node, [=](const base::Status& status) {
        zelno::rpc::ClosureGuard guard(call_done);
        if (!status.ok()) {
            set_failed(cntl, status);
            return;
        }
        bool already_member = false;
        for (const PeerId& peer : old_peers) {
            response->add_old_peers(peer.to_string());
            response->add_new_peers(peer.to_string());
            already_member = already_member || peer == adding;
        }
        if (!already_member) {
            // As the caller wrote it: a peer sent without its index comes back without it.
            response->add_new_peers(request->peer_id());
        }
    }));
}

void CliServiceImpl::remove_peer(google::protobuf::RpcController* controller,
                                 const RemovePeerRequest* request, RemovePeerResponse* response,
                                 google::protobuf::Closure* done) {
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    zelno::rpc::ClosureGuard done_guard(done);
    scoped_refptr<NodeImpl> node;
    std::vector<PeerId> old_peers;
    PeerId removing;
    if (!find_leader_node_and_peer(cntl, request->group_id(), request->leader_id(),
                                   request->peer_id(), &node, &old_peers, &removing)) {
        return;
    }
    LOG(WARNING) << "Receive RemovePeerRequest to " << node->node_id() << " from "
                 << cntl->remote_side() << ", removing " << request->peer_id();
    google::protobuf::Closure* call_done = done_guard.release();
    node->remove_peer(removing, new CliCompletion(node, [=](const base::Status& status) {
        zelno::rpc::ClosureGuard guard(call_done);
        if (!status.ok()) {
            set_failed(cntl, status);
            return;
        }
        std::vector<PeerId> new_peers;
        for (const PeerId& peer : old_peers) {
            if (peer != removing) {
                new_peers.push_back(peer);
            }
        }
        fill_peers(response, old_peers, new_peers);
    }));
}

void CliServiceImpl::change_peers(google::protobuf::RpcController* controller,
                                  const ChangePeersRequest* request,
                                  ChangePeersResponse* response,
                                  google::protobuf::Closure* done) {
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    zelno::rpc::ClosureGuard done_guard(done);
    scoped_refptr<NodeImpl> node;
    std::vector<PeerId> old_peers;
    if (!find_leader_node(cntl, request->group_id(), request->leader_id(), &node, &old_peers)) {
        return;
    }
    Configuration conf;
    if (!parse_peers(request->new_peers(), &conf, cntl)) {
        return;
    }
    // A group of no members could never elect a leader again.
    if (conf.empty()) {
        cntl->SetFailed(EINVAL, "new_peers is empty");
        return;
    }
    google::protobuf::Closure* call_done = done_guard.release();
    node->change_peers(conf, new CliCompletion(node, [=](const base::Status& status) {
        zelno::rpc::ClosureGuard guard(call_done);
        if (!status.ok()) {
            set_failed(cntl, status);
            return;
        }
        std::vector<PeerId> new_peers;
        conf.list_peers(&new_peers);
        fill_peers(response, old_peers, new_peers);
    }));
}

void CliServiceImpl::reset_peer(google::protobuf::RpcController* controller,
                                const ResetPeerRequest* request, ResetPeerResponse* response,
                                google::protobuf::Closure* done) {
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    zelno::rpc::ClosureGuard done_guard(done);
    if (!is_authenticated_operator(cntl)) {
        LOG(WARNING) << "Refused reset_peer from " << cntl->remote_side()
                     << ": not an authenticated operator";
        cntl->SetFailed(EPERM, "reset_peer is allowed only to an authenticated operator");
        return;
    }
    scoped_refptr<NodeImpl> node;
    const base::Status st = get_node(&node, request->group_id(), request->peer_id());
    if (!st.ok()) {
        set_failed(cntl, st);
        return;
    }
    Configuration conf;
    if (!parse_peers(request->new_peers(), &conf, cntl)) {
        return;
    }
    LOG(WARNING) << "Receive set_peer to " << node->node_id() << " from " << cntl->remote_side();
    const base::Status reset = node->reset_peers(conf);
    if (!reset.ok()) {
        set_failed(cntl, reset);
    }
}

void CliServiceImpl::snapshot(google::protobuf::RpcController* controller,
                              const SnapshotRequest* request, SnapshotResponse* response,
                              google::protobuf::Closure* done) {
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    zelno::rpc::ClosureGuard done_guard(done);
    if (refuse_outsider(cntl)) {
        return;
    }
    scoped_refptr<NodeImpl> node;
    const base::Status st = get_node(&node, request->group_id(), request->peer_id());
    if (!st.ok()) {
        set_failed(cntl, st);
        return;
    }
    google::protobuf::Closure* call_done = done_guard.release();
    node->snapshot(new CliCompletion(node, [=](const base::Status& status) {
        zelno::rpc::ClosureGuard guard(call_done);
        if (!status.ok()) {
            set_failed(cntl, status);
        }
    }));
}

void CliServiceImpl::get_leader(google::protobuf::RpcController* controller,
                                const GetLeaderRequest* request, GetLeaderResponse* response,
                                google::protobuf::Closure* done) {
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    zelno::rpc::ClosureGuard done_guard(done);
    if (refuse_outsider(cntl)) {
        return;
    }
    std::vector<scoped_refptr<NodeImpl>> nodes;
    if (request->has_peer_id()) {
        PeerId peer;
        if (peer.parse(request->peer_id()) != 0) {
            cntl->SetFailed(EINVAL, "Fail to parse %s", request->peer_id().c_str());
            return;
        }
        scoped_refptr<NodeImpl> node =
            NodeManager::GetInstance()->get_node(request->group_id(), peer);
        if (node != nullptr) {
            nodes.push_back(node);
        }
    } else {
        NodeManager::GetInstance()->get_nodes_by_group_id(request->group_id(), &nodes);
    }
    if (nodes.empty()) {
        cntl->SetFailed(ENOENT, "No nodes in group %s", request->group_id().c_str());
        return;
    }
    for (const scoped_refptr<NodeImpl>& node : nodes) {
        const PeerId leader = node->leader_id();
        if (!leader.is_empty()) {
            response->set_leader_id(leader.to_string());
            return;
        }
    }
    cntl->SetFailed(EAGAIN, "Unknown leader");
}

void CliServiceImpl::transfer_leader(google::protobuf::RpcController* controller,
                                     const TransferLeaderRequest* request,
                                     TransferLeaderResponse* response,
                                     google::protobuf::Closure* done) {
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    zelno::rpc::ClosureGuard done_guard(done);
    if (refuse_outsider(cntl)) {
        return;
    }
    scoped_refptr<NodeImpl> node;
    const base::Status st = get_node(&node, request->group_id(), request->leader_id());
    if (!st.ok()) {
        set_failed(cntl, st);
        return;
    }
    PeerId target = ANY_PEER;
    if (request->has_peer_id() && target.parse(request->peer_id()) != 0) {
        cntl->SetFailed(EINVAL, "Fail to parse %s", request->peer_id().c_str());
        return;
    }
    const int rc = node->transfer_leadership_to(target);
    if (rc != 0) {
        cntl->SetFailed(rc, "Fail to invoke transfer_leadership_to : %s", berror(rc));
    }
}

}  // namespace raft
