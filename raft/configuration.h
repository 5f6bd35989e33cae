// raft::Configuration: the set of voting members of a group, ordered by PeerId order and without
// duplicates. A plain value without a lock; its owner guards it.
//
// Text form: the members in ascending order, each as its PeerId text, joined by "," with no
// blanks ("10.0.0.7:80:0,10.0.0.8:80:0"); an empty configuration prints nothing.

#pragma once

#include <ostream>
#include <set>
#include <vector>

#include "base/strings/string_piece.h"
#include "raft/peer_id.h"

namespace raft {

class Configuration {
public:
    typedef std::set<PeerId>::const_iterator const_iterator;

    Configuration() {}
    explicit Configuration(const std::vector<PeerId>& peers) { *this = peers; }
    explicit Configuration(const std::set<PeerId>& peers) : _peers(peers) {}

    // Replaces the members (duplicates collapse).
    Configuration& operator=(const std::vector<PeerId>& peers);

    void reset() { _peers.clear(); }
    bool empty() const { return _peers.empty(); }
    size_t size() const { return _peers.size(); }
    const_iterator begin() const { return _peers.begin(); }
    const_iterator end() const { return _peers.end(); }

    // Replace the output with the members, in ascending order.
    void list_peers(std::set<PeerId>* peers) const { *peers = _peers; }
    void list_peers(std::vector<PeerId>* peers) const;
    // Adds the members to what the set holds.
    void append_peers(std::set<PeerId>* peers) const { peers->insert(_peers.begin(), _peers.end()); }

    void add_peer(const PeerId& peer) { _peers.insert(peer); }
    void remove_peer(const PeerId& peer) { _peers.erase(peer); }
    bool contains(const PeerId& peer) const { return _peers.count(peer) != 0; }
    bool equals(const Configuration& other) const { return _peers == other._peers; }

    // *included: members not in rhs; *excluded: members of rhs not in this one. Both replaced.
    void diffs(const Configuration& rhs, Configuration* included, Configuration* excluded) const;

    // Replaces the members with the comma-separated peers of text (empty fields skipped; the
    // text ends at its length or its first NUL). 0; or -1 after "Fail to parse <field>" at ERROR
    // for the first field that is no peer, keeping the members parsed before it.
    int parse_from(const base::StringPiece& text);

private:
    std::set<PeerId> _peers;
};

std::ostream& operator<<(std::ostream& os, const Configuration& conf);

}  // namespace raft
