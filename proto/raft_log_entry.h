// Framing of one product Raft log entry: the length of the serialised header as 4 bytes
// big-endian, the serialised `RaftLogMeta` header, then the entry's payload, whose form depends on
// the header's category.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/raft.pb.h"

namespace tovrafs {

// The values of `RaftLogMeta.category`; the field itself is a plain int32, so any value parses.
// An entry goes to the state machine registered for its category, else to the replica's default.
enum RaftLogCategory : int32_t {
    RAFT_LOG_CATEGORY_GENERAL = 0,
    RAFT_LOG_CATEGORY_KV_STORAGE = 10001,
    RAFT_LOG_CATEGORY_NAMESPACE_MANAGER = 20001,
    RAFT_LOG_CATEGORY_MASTER_CONTROLLER = 20002,
    RAFT_LOG_CATEGORY_MASTER_MANAGER = 20003,
    // `user_meta` is an InodeAllocatorLogMeta; the payload an InodeAllocatorInitLog or an
    // InodeAllocateLog.
    RAFT_LOG_CATEGORY_INODE_ALLOCATOR = 30001,
};

// Fills every field of *meta as the product's proposers do: both addresses empty, `user_meta` the
// given bytes (empty when the proposer has no category header). `timestamp_s` is seconds since the
// epoch.
void fill_raft_log_meta(int32_t category, int64_t timestamp_s, std::string_view user_meta,
                        RaftLogMeta* meta);

// Appends the framed entry to *entry. Returns false, appending nothing, when `meta` lacks a
// required field: such a header would not parse when the entry is applied.
bool append_raft_log_entry(const RaftLogMeta& meta, std::string_view payload, std::string* entry);

// Splits a framed entry. On success fills *meta and points *payload into `entry` (valid while the
// bytes of `entry` are). Returns false for an entry shorter than its length prefix says or whose
// header does not parse, required fields included; *meta and *payload are then unspecified.
bool parse_raft_log_entry(std::string_view entry, RaftLogMeta* meta, std::string_view* payload);

}  // namespace tovrafs
