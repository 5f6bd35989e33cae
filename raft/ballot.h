// raft::Ballot counts the grants of one proposition against one configuration, or against two at
// once during a joint membership change: it is granted when a majority of each has granted. The
// ballot box keeps one per log entry the leader has not committed yet; elections one per pre-vote
// or vote phase. A plain value; its owner guards it.

#pragma once

#include <stdint.h>

#include <vector>

#include "raft/configuration.h"

namespace raft {

class Ballot {
public:
    // Where a peer was found the last time: its positions in the member lists of the new (or
    // only) and the old configuration, -1 for none. Handing the hint of one grant to the next
    // over the same configurations saves the search.
    struct PosHint {
        PosHint() : pos0(-1), pos1(-1) {}
        int pos0;
        int pos1;
    };

    Ballot() : _quorum(0), _old_quorum(0) {}

    void swap(Ballot& rhs);

    // Counts against conf and, when old_conf is given (it may be null), against old_conf too;
    // drops any previous content. A majority is size / 2 + 1; an empty conf needs 1 grant that no
    // member can give. 0.
    int init(const Configuration& conf, const Configuration* old_conf);

    // Records the peer's grant in each list where it is a member, once; a peer in neither list
    // changes nothing. Returns where it was found.
    PosHint grant(const PeerId& peer, PosHint hint);
    void grant(const PeerId& peer) { grant(peer, PosHint()); }

    // A majority of each configuration has granted.
    bool granted() const { return _quorum <= 0 && _old_quorum <= 0; }

private:
    struct UnfoundPeerId {
        UnfoundPeerId(const PeerId& peer_id_) : peer_id(peer_id_), found(false) {}
        PeerId peer_id;
        bool found;
    };

    // The position of peer in peers (trying hint_pos first), or -1.
    static int find_peer(const PeerId& peer, const std::vector<UnfoundPeerId>& peers, int hint_pos);

    std::vector<UnfoundPeerId> _peers;  // in the configuration's order
    int _quorum;                        // grants still missing in _peers
    std::vector<UnfoundPeerId> _old_peers;
    int _old_quorum;  // 0 when there is no old configuration
};

}  // namespace raft
