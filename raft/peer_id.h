// Names of Raft members: raft::PeerId addresses one replica (an IPv4 endpoint and a replica
// index, so that one process can host several members of a group); raft::NodeId adds the group.
//
// Plain values without locks. Their text forms ("10.0.0.7:80:2", "g7:10.0.0.7:80:0") are what
// logs, status pages and the wire messages carry.

#pragma once

#include <stdint.h>

#include <ostream>
#include <string>

#include "base/endpoint.h"

namespace raft {

typedef std::string GroupId;

struct PeerId {
    base::EndPoint addr;
    int idx;  // replica index inside the process serving addr

    PeerId() : idx(0) {}
    PeerId(const base::EndPoint& addr_, int idx_) : addr(addr_), idx(idx_) {}
    // Parses text; a text that does not parse leaves the PeerId empty after a failed check.
    explicit PeerId(const std::string& text);

    // 0 when text is "address:port[:index]" (one or more colons between parts, anything after
    // the last number ignored, dotted IPv4 only); -1 otherwise, the PeerId then empty.
    int parse(const std::string& text);
    // "address:port:index".
    std::string to_string() const;

    bool is_empty() const { return addr.ip.s_addr == INADDR_ANY && addr.port == 0 && idx == 0; }
    void reset() {
        addr.reset();
        idx = 0;
    }
};

// The empty peer: 0.0.0.0, port 0, index 0.
extern const PeerId ANY_PEER;

inline bool operator==(const PeerId& a, const PeerId& b) {
    return a.addr == b.addr && a.idx == b.idx;
}
inline bool operator!=(const PeerId& a, const PeerId& b) { return !(a == b); }
// By address (the stored 32-bit word read as a host-order unsigned value, so 10.0.0.2 sorts
// after 11.0.0.1), then port, then index.
inline bool operator<(const PeerId& a, const PeerId& b) {
    if (a.addr != b.addr) {
        return a.addr < b.addr;
    }
    return a.idx < b.idx;
}

std::ostream& operator<<(std::ostream& os, const PeerId& id);

struct NodeId {
    GroupId group_id;
    PeerId peer_id;

    NodeId(const GroupId& group_id_, const PeerId& peer_id_)
        : group_id(group_id_), peer_id(peer_id_) {}
    // "group:address:port:index".
    std::string to_string() const;
};

// By group id as byte strings, then by peer.
inline bool operator<(const NodeId& a, const NodeId& b) {
    const int c = a.group_id.compare(b.group_id);
    return c != 0 ? c < 0 : a.peer_id < b.peer_id;
}

std::ostream& operator<<(std::ostream& os, const NodeId& id);

}  // namespace raft
