#include "raft/configuration.h"

#include <string.h>

#include "base/logging.h"

namespace raft {

Configuration& Configuration::operator=(const std::vector<PeerId>& peers) {
    _peers.clear();
    _peers.insert(peers.begin(), peers.end());
    return *this;
}

void Configuration::list_peers(std::vector<PeerId>* peers) const {
    peers->clear();
    peers->assign(_peers.begin(), _peers.end());
}

void Configuration::diffs(const Configuration& rhs, Configuration* included,
                          Configuration* excluded) const {
    included->reset();
    excluded->reset();
    for (const PeerId& peer : _peers) {
        if (!rhs.contains(peer)) {
            included->add_peer(peer);
        }
    }
    for (const PeerId& peer : rhs._peers) {
        if (!contains(peer)) {
            excluded->add_peer(peer);
        }
    }
}

int Configuration::parse_from(const base::StringPiece& text) {
    _peers.clear();
    const void* nul = memchr(text.data(), '\0', text.size());
    const size_t length =
        nul != nullptr ? static_cast<const char*>(nul) - text.data() : text.size();
    size_t begin = 0;
    while (begin < length) {
        size_t end = begin;
        while (end < length && text[end] != ',') {
            ++end;
        }
        if (end > begin) {
            const std::string field(text.data() + begin, end - begin);
            PeerId peer;
            if (peer.parse(field) != 0) {
                LOG(ERROR) << "Fail to parse " << field;
                return -1;
            }
            _peers.insert(peer);
        }
        begin = end + 1;
    }
    return 0;
}

std::ostream& operator<<(std::ostream& os, const Configuration& conf) {
    bool is_first = true;
    for (const PeerId& peer : conf) {
        if (!is_first) {
            os << ',';
        }
        is_first = false;
        os << peer;
    }
    return os;
}

}  // namespace raft
