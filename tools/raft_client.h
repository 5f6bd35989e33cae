// RaftClient: the four calls of RaftControlService that every Raft member serves (add and remove
// a peer, bootstrap a group, ask for the leader and the members), over the administration tool's
// HTTP/JSON call. A member is named by an address text: a dotted IPv4 address or a host name, a
// colon and the port.
//
// No state; made on a command's stack, one call per operation, one thread.

#pragma once

#include <string>
#include <vector>

#include <gflags/gflags.h>

namespace tovrafs {

DECLARE_string(node);

// How many leader hints check_leader follows before it gives up on a group whose members keep
// naming each other.
constexpr int CHECK_LEADER_MAX_REDIRECTS = 3;

class RaftClient {
public:
    // Asks the leader `leader_id` to add (remove) `peer_id` to (from) the group `rg_id`. 0, 22 for
    // a peer address that does not parse or resolve (nothing sent), else the call's code.
    int add_peer(const std::string& rg_id, const std::string& leader_id,
                 const std::string& peer_id, int idx, const char* desc);
    int remove_peer(const std::string& rg_id, const std::string& leader_id,
                    const std::string& peer_id, int idx, const char* desc);
    // Forms the group from peer_ids (one index each), sent to the first of them. 22 for lists of
    // different length, no peers or an address that does not parse.
    int bootstrap(const std::string& rg_id, const std::vector<std::string>& peer_ids,
                  const std::vector<int>& idxs, const char* desc);
    // Prints "leader:<addr>" and "peers:<a>,<b>,..." of the group as `leader_id` sees it,
    // following at most CHECK_LEADER_MAX_REDIRECTS leader hints. 0, ENOTREADY when the answer
    // names no peers, else the call's code.
    int check_leader(const std::string& rg_id, const std::string& leader_id, const char* desc);

private:
    int check_leader(const std::string& rg_id, const std::string& leader_id, const char* desc,
                     int redirects_left);
};

}  // namespace tovrafs
