#include "raft/ballot.h"

#include <utility>

namespace raft {

void Ballot::swap(Ballot& rhs) {
    _peers.swap(rhs._peers);
    std::swap(_quorum, rhs._quorum);
    _old_peers.swap(rhs._old_peers);
    std::swap(_old_quorum, rhs._old_quorum);
}

int Ballot::init(const Configuration& conf, const Configuration* old_conf) {
    _peers.clear();
    _old_peers.clear();
    _quorum = 0;
    _old_quorum = 0;
    _peers.reserve(conf.size());
    for (const PeerId& peer : conf) {
        _peers.push_back(peer);
    }
    _quorum = static_cast<int>(_peers.size() / 2 + 1);
    if (old_conf == nullptr) {
        return 0;
    }
    _old_peers.reserve(old_conf->size());
    for (const PeerId& peer : *old_conf) {
        _old_peers.push_back(peer);
    }
    _old_quorum = static_cast<int>(_old_peers.size() / 2 + 1);
    return 0;
}

int Ballot::find_peer(const PeerId& peer, const std::vector<UnfoundPeerId>& peers, int hint_pos) {
    if (hint_pos >= 0 && hint_pos < static_cast<int>(peers.size()) &&
        peers[hint_pos].peer_id == peer) {
        return hint_pos;
    }
    for (size_t i = 0; i < peers.size(); ++i) {
        if (peers[i].peer_id == peer) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

Ballot::PosHint Ballot::grant(const PeerId& peer, PosHint hint) {
    hint.pos0 = find_peer(peer, _peers, hint.pos0);
    if (hint.pos0 >= 0 && !_peers[hint.pos0].found) {
        _peers[hint.pos0].found = true;
        --_quorum;
    }
    if (_old_peers.empty()) {
        hint.pos1 = -1;
        return hint;
    }
    hint.pos1 = find_peer(peer, _old_peers, hint.pos1);
    if (hint.pos1 >= 0 && !_old_peers[hint.pos1].found) {
        _old_peers[hint.pos1].found = true;
        --_old_quorum;
    }
    return hint;
}

}  // namespace raft
