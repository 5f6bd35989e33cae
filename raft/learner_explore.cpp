#include "raft/learner_explore.h"

#include "base/logging.h"

namespace raft {

zelno::rpc::SubCall ExploreMapper::Map(int channel_index,
                                       const google::protobuf::MethodDescriptor* method,
                                       const google::protobuf::Message* request,
                                       google::protobuf::Message* response) {
    if (channel_index < 0 || size_t(channel_index) >= _peer_ids.size()) {
        return zelno::rpc::SubCall::Bad();
    }
    ExploreRequest* sub_request = new ExploreRequest;
    sub_request->MergeFrom(*request);
    const PeerId& peer = _peer_ids[size_t(channel_index)];
    sub_request->set_peer_id(peer.to_string());
    VLOG(89) << "node " << _node_id.group_id << ":" << _node_id.peer_id
             << " send explore request to " << peer;
    return zelno::rpc::SubCall(method, sub_request, response->New(),
                               zelno::rpc::SubCall::DELETE_REQUEST |
                                   zelno::rpc::SubCall::DELETE_RESPONSE);
}

zelno::rpc::ResponseMerger::Result ExploreMerger::Merge(
    google::protobuf::Message* response, const google::protobuf::Message* sub_response) {
    return Merge(static_cast<ExploreResponse*>(response),
                 static_cast<const ExploreResponse*>(sub_response));
}

zelno::rpc::ResponseMerger::Result ExploreMerger::Merge(ExploreResponse* response,
                                                        const ExploreResponse* sub) {
    if (!sub->success()) {
        LOG(WARNING) << "Fail to handle ExploreResponse from " << sub->server_id()
                     << ", leader_id: " << sub->leader_id() << ", node_id:" << _node_id;
        return FAIL;
    }
    VLOG(89) << "receive explore response from " << sub->server_id()
             << ", leader_id:" << sub->leader_id()
             << ", last_committed_index:" << sub->last_committed_index()
             << ", last_snapshot_index:" << sub->last_snapshot_index() << ", node_id:" << _node_id;
    if (_last_log_index >= sub->last_committed_index()) {
        LOG(INFO) << "Skip handle ExploreResponse from " << sub->server_id()
                  << ", last_committed_index " << sub->last_committed_index()
                  << " is less than " << _last_log_index << ", node_id:" << _node_id;
        return MERGED;
    }
    if (_skip_snapshot && sub->last_snapshot_index() > 0) {
        LOG(INFO) << "Skip handle ExploreResponse from " << sub->server_id()
                  << ", snapshot not supported, node_id:" << _node_id;
        return MERGED;
    }
    PeerId leader;
    leader.parse(sub->leader_id());
    if (leader.is_empty()) {
        LOG(INFO) << "Skip handle ExploreResponse from " << sub->server_id()
                  << ", leader_id empty, node_id:" << _node_id;
        return MERGED;
    }
    if (response->has_leader_id() && response->leader_id() != sub->leader_id()) {
        LOG(INFO) << "Fail to handle ExploreResponse from " << sub->server_id()
                  << ", leader_id is changed from " << response->leader_id() << " to "
                  << sub->leader_id() << ", node_id:" << _node_id;
        response->set_success(false);
        return FAIL;
    }
    bool is_taken = true;
    if (response->success()) {
        if (sub->last_snapshot_index() < response->last_snapshot_index()) {
            is_taken = false;
        } else if (sub->last_snapshot_index() == response->last_snapshot_index()) {
            if (sub->server_id() == sub->leader_id()) {
                is_taken = false;
            } else if (response->server_id() == sub->leader_id()) {
                is_taken = true;
            } else {
                is_taken = sub->last_committed_index() > response->last_committed_index();
            }
        }
    }
    if (is_taken) {
        response->set_last_snapshot_index(sub->last_snapshot_index());
        response->set_last_committed_index(sub->last_committed_index());
        response->set_first_log_index(sub->first_log_index());
        response->set_server_id(sub->server_id());
        response->set_leader_id(sub->leader_id());
        response->set_success(true);
    }
    return MERGED;
}

}  // namespace raft
