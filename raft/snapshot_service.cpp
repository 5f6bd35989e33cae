#include "raft/snapshot_service.h"

#include <errno.h>

#include "raft/learner.h"
#include "raft/node.h"
#include "raft/node_manager.h"
#include "zelno-rpc/closure_guard.h"
#include "zelno-rpc/controller.h"

namespace raft {

void SnapshotServiceImpl::tail_snapshot(google::protobuf::RpcController* controller,
                                        const TailSnapshotRequest* request,
                                        TailSnapshotResponse* response,
                                        google::protobuf::Closure* done) {
    zelno::rpc::ClosureGuard done_guard(done);
    zelno::rpc::Controller* cntl = static_cast<zelno::rpc::Controller*>(controller);
    PeerId peer;
    if (peer.parse(request->peer_id()) != 0) {
        cntl->SetFailed(EINVAL, "peer_id invalid");
        return;
    }
    // A request without an index is addressed to a learner.
    if (!request->has_last_snapshot_index()) {
        scoped_refptr<LearnerImpl> learner =
            NodeManager::GetInstance()->get_learner(request->group_id(), peer);
        if (learner == nullptr) {
            cntl->SetFailed(ENOENT, "peer_id not exist");
            return;
        }
        learner->handle_tail_snapshot(cntl, request, response);
        return;
    }
    scoped_refptr<NodeImpl> node = NodeManager::GetInstance()->get_node(request->group_id(), peer);
    if (node == nullptr) {
        cntl->SetFailed(ENOENT, "peer_id not exist");
        return;
    }
    node->handle_tail_snapshot(cntl, request, response);
}

}  // namespace raft
