#include "raft/raft_service.h"

#include <string.h>

#include "raft/node.h"
#include "raft/node_manager.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/errno.h"

namespace raft {

namespace {

// Finds the target node of a request, or fails the call: EINVAL for a peer id that does not parse,
// ENOENT for one without a node here, EPERM for a server id whose address is not the one the call
// came from.
scoped_refptr<NodeImpl> find_node(zelno::rpc::Controller* cntl, const std::string& group_id,
                                  const std::string& peer_id, const std::string& server_id) {
    PeerId peer;
    if (peer.parse(peer_id) != 0) {
        cntl->SetFailed(EINVAL, "peer_id invalid");
        return nullptr;
    }
    PeerId sender;
    if (sender.parse(server_id) == 0 && sender.addr.ip.s_addr != cntl->remote_side().ip.s_addr) {
        cntl->SetFailed(EPERM, "server_id %s does not name the sender %s", server_id.c_str(),
                        base::endpoint2str(cntl->remote_side()).c_str());
        return nullptr;
    }
    scoped_refptr<NodeImpl> node = NodeManager::GetInstance()->get_node(group_id, peer);
    if (node == nullptr) {
        cntl->SetFailed(ENOENT, "peer_id not exist");
    }
    return node;
}

// A request from the leader: hands it with the call's done to its node, or fails the call when
// no node here takes it.
template <typename Req, typename Handle>
void hand_to_node(google::protobuf::RpcController* controller, const Req* request,
                  google::protobuf::Closure* done, Handle handle) {
    zelno::rpc::ClosureGuard done_guard(done);
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    scoped_refptr<NodeImpl> node =
        find_node(cntl, request->group_id(), request->peer_id(), request->server_id());
    if (node != nullptr) {
        handle(node.get(), cntl, done_guard.release());
    }
}

}  // namespace

RaftServiceImpl::~RaftServiceImpl() { NodeManager::GetInstance()->remove_address(_addr); }

namespace {

// pre_vote and request_vote: the node answers at once.
void handle_vote(google::protobuf::RpcController* controller, const RequestVoteRequest* request,
                 RequestVoteResponse* response, google::protobuf::Closure* done,
                 bool is_pre_vote) {
    zelno::rpc::ClosureGuard done_guard(done);
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    scoped_refptr<NodeImpl> node =
        find_node(cntl, request->group_id(), request->peer_id(), request->server_id());
    if (node == nullptr) {
        return;
    }
    const int rc = is_pre_vote ? node->handle_pre_vote_request(request, response)
                               : node->handle_request_vote_request(request, response);
    if (rc != 0) {
        cntl->SetFailed(rc, is_pre_vote ? "Fail to handle pre_vote: %s" : "Fail to handle vote: %s",
                        strerror(rc));
    }
}

}  // namespace

void RaftServiceImpl::pre_vote(google::protobuf::RpcController* controller,
                               const RequestVoteRequest* request, RequestVoteResponse* response,
                               google::protobuf::Closure* done) {
    handle_vote(controller, request, response, done, true);
}

void RaftServiceImpl::request_vote(google::protobuf::RpcController* controller,
                                   const RequestVoteRequest* request,
                                   RequestVoteResponse* response,
                                   google::protobuf::Closure* done) {
    handle_vote(controller, request, response, done, false);
}

void RaftServiceImpl::append_entries(google::protobuf::RpcController* controller,
                                     const AppendEntriesRequest* request,
                                     AppendEntriesResponse* response,
                                     google::protobuf::Closure* done) {
    hand_to_node(controller, request, done,
                 [request, response](NodeImpl* node, zelno::rpc::Controller* cntl,
                                     google::protobuf::Closure* d) {
                     node->handle_append_entries_request(cntl, request, response, d, false);
                 });
}

void RaftServiceImpl::install_snapshot(google::protobuf::RpcController* controller,
                                       const InstallSnapshotRequest* request,
                                       InstallSnapshotResponse* response,
                                       google::protobuf::Closure* done) {
    hand_to_node(controller, request, done,
                 [request, response](NodeImpl* node, zelno::rpc::Controller* cntl,
                                     google::protobuf::Closure* d) {
                     node->handle_install_snapshot_request(cntl, request, response, d);
                 });
}

void RaftServiceImpl::timeout_now(google::protobuf::RpcController* controller,
                                  const TimeoutNowRequest* request, TimeoutNowResponse* response,
                                  google::protobuf::Closure* done) {
    hand_to_node(controller, request, done,
                 [request, response](NodeImpl* node, zelno::rpc::Controller* cntl,
                                     google::protobuf::Closure* d) {
                     node->handle_timeout_now_request(cntl, request, response, d);
                 });
}

namespace {

// The node a follower or learner of the group asks, when the caller's host is a member's or a
// configured learner's (NodeOptions::learners); else the call fails with EPERM.
scoped_refptr<NodeImpl> find_node_for_member(zelno::rpc::Controller* cntl,
                                             const std::string& group_id,
                                             const std::string& peer_id) {
    scoped_refptr<NodeImpl> node = find_node(cntl, group_id, peer_id, std::string());
    if (node != nullptr && !node->is_member_or_learner_address(cntl->remote_side())) {
        cntl->SetFailed(EPERM, "%s is not a member of group %s",
                        base::endpoint2str(cntl->remote_side()).c_str(), group_id.c_str());
        return nullptr;
    }
    return node;
}

}  // namespace

void RaftServiceImpl::explore(google::protobuf::RpcController* controller,
                              const ExploreRequest* request, ExploreResponse* response,
                              google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    scoped_refptr<NodeImpl> node =
        find_node_for_member(cntl, request->group_id(), request->peer_id());
    if (node != nullptr) {
        node->handle_explore(request, response);
    }
}

void RaftServiceImpl::read_committed_logs(google::protobuf::RpcController* controller,
                                          const ReadCommittedLogsRequest* request,
                                          ReadCommittedLogsResponse* response,
                                          google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    scoped_refptr<NodeImpl> node =
        find_node_for_member(cntl, request->group_id(), request->peer_id());
    if (node != nullptr) {
        node->handle_read_committed_logs(cntl, request, response);
    }
}

}  // namespace raft
