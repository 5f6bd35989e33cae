#include "proto/raft_log_entry.h"

#include <limits>

namespace tovrafs {

namespace {
constexpr size_t kLengthBytes = 4;
}  // namespace

void fill_raft_log_meta(int32_t category, int64_t timestamp_s, std::string_view user_meta,
                        RaftLogMeta* meta) {
    meta->Clear();
    meta->set_category(category);
    meta->set_timestamp(timestamp_s);
    meta->set_remote_addr(std::string());
    meta->set_leader_addr(std::string());
    meta->set_user_meta(user_meta.data(), user_meta.size());
}

bool append_raft_log_entry(const RaftLogMeta& meta, std::string_view payload, std::string* entry) {
    if (!meta.IsInitialized()) {
        return false;
    }
    const size_t header_size = meta.ByteSizeLong();
    if (header_size > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    const size_t start = entry->size();
    entry->resize(start + kLengthBytes + header_size);
    char* out = &(*entry)[start];
    const uint32_t length = static_cast<uint32_t>(header_size);
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>(length >> 16);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    meta.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out + kLengthBytes));
    entry->append(payload.data(), payload.size());
    return true;
}

bool parse_raft_log_entry(std::string_view entry, RaftLogMeta* meta, std::string_view* payload) {
    if (entry.size() < kLengthBytes) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry.data());
    const size_t header_size = (static_cast<size_t>(bytes[0]) << 24) |
                               (static_cast<size_t>(bytes[1]) << 16) |
                               (static_cast<size_t>(bytes[2]) << 8) | bytes[3];
    if (header_size > entry.size() - kLengthBytes ||
        header_size > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    if (!meta->ParseFromArray(entry.data() + kLengthBytes, static_cast<int>(header_size))) {
        return false;
    }
    *payload = entry.substr(kLengthBytes + header_size);
    return true;
}

}  // namespace tovrafs
