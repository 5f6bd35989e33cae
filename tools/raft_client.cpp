#include "tools/raft_client.h"

#include <errno.h>
#include <stdio.h>

#include "base/endpoint.h"
#include "proto/error_codes.h"
#include "proto/raft.pb.h"
#include "tools/utils.h"

namespace tovrafs {

DEFINE_string(node, "", "Master/Namespace/Data node to remove or add");

namespace {

// A NodeId from an address text: a dotted address first, then a host name that resolves.
bool text_to_node(const std::string& text, NodeId* node) {
    base::EndPoint endpoint;
    if (base::str2endpoint(text.c_str(), &endpoint) != 0 &&
        base::hostname2endpoint(text.c_str(), &endpoint) != 0) {
        return false;
    }
    node->set_ip(endpoint.ip.s_addr);
    node->set_port(endpoint.port);
    return true;
}

int invalid_node(const char* desc) {
    fprintf(stderr, "fail to %s, error %d (Invalid node id)\n", desc, EINVAL);
    return EINVAL;
}

template <typename Req, typename Resp>
int change_peer(const char* path, const std::string& rg_id, const std::string& leader_id,
                const std::string& peer_id, int idx, const char* desc) {
    Req request;
    Resp response;
    request.set_rg_id(rg_id);
    request.set_idx(idx);
    if (!text_to_node(peer_id, request.mutable_peer())) {
        return invalid_node(desc);
    }
    return issue_http(leader_id + path, zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response,
                      desc)
        .error_code();
}

}  // namespace

int RaftClient::add_peer(const std::string& rg_id, const std::string& leader_id,
                         const std::string& peer_id, int idx, const char* desc) {
    return change_peer<AddPeerRequest, AddPeerResponse>("/tovrafs.RaftControlService/add_peer",
                                                        rg_id, leader_id, peer_id, idx, desc);
}

int RaftClient::remove_peer(const std::string& rg_id, const std::string& leader_id,
                            const std::string& peer_id, int idx, const char* desc) {
    return change_peer<RemovePeerRequest, RemovePeerResponse>(
        "/tovrafs.RaftControlService/remove_peer", rg_id, leader_id, peer_id, idx, desc);
}

int RaftClient::bootstrap(const std::string& rg_id, const std::vector<std::string>& peer_ids,
                          const std::vector<int>& idxs, const char* desc) {
    if (peer_ids.empty() || peer_ids.size() != idxs.size()) {
        fprintf(stderr, "fail to %s, error %d (Peer and idx not match)\n", desc, EINVAL);
        return EINVAL;
    }
    BootstrapRequest request;
    BootstrapResponse response;
    request.set_rg_id(rg_id);
    for (size_t i = 0; i < peer_ids.size(); ++i) {
        request.add_idxs(idxs[i]);
        if (!text_to_node(peer_ids[i], request.add_peers())) {
            return invalid_node(desc);
        }
    }
    return issue_http(peer_ids[0] + "/tovrafs.RaftControlService/bootstrap",
                      zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response, desc)
        .error_code();
}

int RaftClient::check_leader(const std::string& rg_id, const std::string& leader_id,
                             const char* desc) {
    return check_leader(rg_id, leader_id, desc, CHECK_LEADER_MAX_REDIRECTS);
}

int RaftClient::check_leader(const std::string& rg_id, const std::string& leader_id,
                             const char* desc, int redirects_left) {
    CheckLeaderRequest request;
    CheckLeaderResponse response;
    request.set_rg_id(rg_id);
    request.set_get_all_peers(true);
    const base::Status st =
        issue_http(leader_id + "/tovrafs.RaftControlService/check_leader",
                   zelno::rpc::HTTP_METHOD_POST, request, nullptr, &response, desc);
    if (!st.ok()) {
        const Status& status = response.status();
        if (status.has_leader_hint() && status.leader_hint().ip() != 0) {
            if (redirects_left <= 0) {
                fprintf(stderr, "fail to %s, too many leader redirections, last hint %s\n", desc,
                        node2str(status.leader_hint()).c_str());
                return st.error_code();
            }
            return check_leader(rg_id, node2str(status.leader_hint()), desc, redirects_left - 1);
        }
        return st.error_code();
    }
    fprintf(stdout, "leader:%s\n", leader_id.c_str());
    if (response.peers_size() == 0) {
        fflush(stdout);
        return ENOTREADY;
    }
    fprintf(stdout, "peers:%s", node2str(response.peers(0)).c_str());
    for (int i = 1; i < response.peers_size(); ++i) {
        fprintf(stdout, ",%s", node2str(response.peers(i)).c_str());
    }
    fprintf(stdout, "\n");
    fflush(stdout);
    return 0;
}

}  // namespace tovrafs
