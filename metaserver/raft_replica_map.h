// The process-wide map from a Raft group id to this process's replica of that group. A replica
// enters it at the end of a successful start and leaves it at shutdown; any code may find a
// replica by group id or list all of them.
//
// Every function may be called from any thread. Lookups take only the calling thread's reader
// lock of a double buffer; changes are serialised and wait for readers of the copy they change.
// Each entry holds one counted reference to its replica. Results are errno values.

#pragma once

#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"

namespace tovrafs {

class RaftReplica;

// 0: added, the map holds a reference. EINVAL: empty id or null replica. EEXIST: the id is
// present (the first replica stays; WARNING "duplicated raft_replica <id>").
int raft_replica_map_add(const std::string& rg_id, RaftReplica* replica);
// 0 with *out (when not null) holding a new reference; ENOENT when absent.
int raft_replica_map_get(const std::string& rg_id, scoped_refptr<RaftReplica>* out);
// 0: removed; the map's reference moves into *removed when given, else is dropped. ENOENT.
int raft_replica_map_remove(const std::string& rg_id, scoped_refptr<RaftReplica>* removed);
// Removes every entry; the map's references replace *removed's contents, or are dropped.
void raft_replica_map_remove_all(std::vector<scoped_refptr<RaftReplica>>* removed);
// Appends every replica with a new reference; does nothing for a null vector.
void raft_replica_map_lists(std::vector<scoped_refptr<RaftReplica>>* replicas);

}  // namespace tovrafs
