// The two pieces a learner plugs into a parallel channel to explore its group in one call:
// ExploreMapper gives each peer its own explore request, ExploreMerger folds the answers into the
// choice of one peer to learn from. Both are built for one explore and shared by its sub channels;
// the merger runs in the parallel call's completion, one answer at a time.

#pragma once

#include <stdint.h>

#include <vector>

#include "proto/raft/raft.pb.h"
#include "raft/peer_id.h"
#include "zelno-rpc/parallel_channel.h"

namespace raft {

class ExploreMapper : public zelno::rpc::CallMapper {
public:
    // peer_ids in the order of the sub channels.
    ExploreMapper(const NodeId& node_id, const std::vector<PeerId>& peer_ids)
        : _node_id(node_id), _peer_ids(peer_ids) {}
    zelno::rpc::SubCall Map(int channel_index, const google::protobuf::MethodDescriptor* method,
                            const google::protobuf::Message* request,
                            google::protobuf::Message* response) override;

private:
    NodeId _node_id;
    std::vector<PeerId> _peer_ids;
};

// Prefers the peer with the newest snapshot, among equals a follower over the leader, among
// followers the one that committed most; ties go to the earlier peer. Peers with nothing the
// learner lacks, with a snapshot a learner without snapshot storage cannot take, or that know no
// leader are passed over; a peer naming another leader than the one seen fails its sub-call and
// clears the choice's success.
class ExploreMerger : public zelno::rpc::ResponseMerger {
public:
    ExploreMerger(const NodeId& node_id, int64_t last_log_index, bool skip_snapshot)
        : _node_id(node_id), _last_log_index(last_log_index), _skip_snapshot(skip_snapshot) {}
    Result Merge(google::protobuf::Message* response,
                 const google::protobuf::Message* sub_response) override;
    Result Merge(ExploreResponse* response, const ExploreResponse* sub_response);

private:
    NodeId _node_id;
    int64_t _last_log_index;
    bool _skip_snapshot;
};

}  // namespace raft
