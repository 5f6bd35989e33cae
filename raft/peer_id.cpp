#include "raft/peer_id.h"

#include <stdio.h>

#include "base/logging.h"
#include "base/strings/string_printf.h"

namespace raft {

const PeerId ANY_PEER;

PeerId::PeerId(const std::string& str) : idx(0) {
    CHECK_EQ(0, parse(str));
}

int PeerId::parse(const std::string& text) {
    reset();
    // One byte more than the 63 address characters held, so a longer address is refused by the
    // missing colon instead of overrunning.
    char ip_text[64];
    int port = 0;
    int index = 0;
    if (sscanf(text.c_str(), "%63[^:]%*[:]%d%*[:]%d", ip_text, &port, &index) < 2) {
        reset();
        return -1;
    }
    base::ip_t ip;
    // The marker port of an extended endpoint would make this plain address look like a handle of
    // an endpoint record.
    if (base::str2ip(ip_text, &ip) != 0 || port == base::EXTENDED_ENDPOINT_PORT) {
        reset();
        return -1;
    }
    addr.ip = ip;
    addr.port = port;
    idx = index;
    return 0;
}

std::string PeerId::to_string() const {
    return base::StringPrintf("%s:%d", base::endpoint2str(addr).c_str(), idx);
}

std::ostream& operator<<(std::ostream& os, const PeerId& id) { return os << id.to_string(); }

std::string NodeId::to_string() const { return group_id + ":" + peer_id.to_string(); }

std::ostream& operator<<(std::ostream& os, const NodeId& id) { return os << id.to_string(); }

}  // namespace raft
