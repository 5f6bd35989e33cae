#include "raft/log_entry.h"

#include <errno.h>

#include <memory>

#include "base/iobuf_zero_copy_stream.h"
#include "proto/raft/local_storage.pb.h"

namespace raft {

zvar::Adder<int64_t> g_nentries("raft_num_log_entries");

std::ostream& operator<<(std::ostream& os, const LogId& id) {
    return os << "(index=" << id.index << ",term=" << id.term << ")";
}

LogEntry::LogEntry() : type(ENTRY_TYPE_UNKNOWN), peers(nullptr), old_peers(nullptr) {
    g_nentries << 1;
}

LogEntry::~LogEntry() {
    g_nentries << -1;
    delete peers;
    delete old_peers;
}

base::Status serialize_configuration_meta(const LogEntry* entry, base::IOBuf& data) {
    ConfigurationPBMeta meta;
    for (const PeerId& peer : *entry->peers) {
        meta.add_peers(peer.to_string());
    }
    if (entry->old_peers != nullptr) {
        for (const PeerId& peer : *entry->old_peers) {
            meta.add_old_peers(peer.to_string());
        }
    }
    base::IOBufAsZeroCopyOutputStream stream(&data);
    if (!meta.SerializeToZeroCopyStream(&stream)) {
        return base::Status(EINVAL, "Fail to serialize ConfigurationPBMeta");
    }
    return base::Status::OK();
}

namespace {

// False when a text is no peer: a membership with an empty peer in it would be no configuration
// of this group at all.
bool parse_peers(const google::protobuf::RepeatedPtrField<std::string>& texts,
                 std::vector<PeerId>* peers) {
    peers->reserve(texts.size());
    for (const std::string& text : texts) {
        PeerId peer;
        if (peer.parse(text) != 0) {
            return false;
        }
        peers->push_back(peer);
    }
    return true;
}

}  // namespace

base::Status parse_configuration_meta(const base::IOBuf& data, LogEntry* entry) {
    ConfigurationPBMeta meta;
    base::IOBufAsZeroCopyInputStream stream(data);
    std::unique_ptr<std::vector<PeerId>> peers(new std::vector<PeerId>);
    std::unique_ptr<std::vector<PeerId>> old_peers;
    bool is_parsed = meta.ParseFromZeroCopyStream(&stream) && parse_peers(meta.peers(), peers.get());
    if (is_parsed && meta.old_peers_size() > 0) {
        old_peers.reset(new std::vector<PeerId>);
        is_parsed = parse_peers(meta.old_peers(), old_peers.get());
    }
    if (!is_parsed) {
        return base::Status(EINVAL, "Fail to parse ConfigurationPBMeta");
    }
    entry->peers = peers.release();
    if (old_peers != nullptr) {
        entry->old_peers = old_peers.release();
    }
    return base::Status::OK();
}

}  // namespace raft
