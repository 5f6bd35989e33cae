// The settings of the metadata server's namespace groups and the names of the metadata server's
// tables. The replica's own settings are defined with the replica (raft_replica.h) and the
// replica map (raft_replica_map.cpp); the product's shared names live in common/types.h.

#pragma once

#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

DECLARE_int32(tovrafs_namespace_group_schedule_interval_s);
DECLARE_int32(tovrafs_namespace_group_retry_ms);
DECLARE_int32(tovrafs_namespace_group_gc_interval_s);

namespace tovrafs {

// The tables of a namespace group's key-value store.
extern const char* const NS_META_TABLE;
extern const char* const NS_JOB_TABLE;
extern const char* const TRASH_ENTRY_TABLE;
extern const char* const DIRECTORY_ENTRY_TABLE;
extern const char* const FILE_ENTRY_TABLE;
// The lease records of block-mode namespaces (defined with the lease manager).
extern const char* const FILE_LEASE_TABLE;    // "file_lease": nsid//inode → holder's client id
extern const char* const CLIENT_LEASE_TABLE;  // "client_lease": nsid//client id//inode → path
extern const char* const DIRECTORY_MARKER_PREFIX;
extern const char* const FILE_MARKER_PREFIX;

// The seven tables above, in that order: the tables a metadata server's store holds.
std::vector<std::string> metaserver_tables();

}  // namespace tovrafs
