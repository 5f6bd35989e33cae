// The map from a Raft group id to a process's replica of that group. A replica enters it at the
// end of a successful start and leaves it at shutdown; any code may find a replica by group id or
// list all of them.
//
// One map per process, RaftReplicaMap::GetInstance(), created on first use and destroyed by the
// process's exit hooks; the free functions below reach it. Replicas and the control service use
// it unless they are given another one: a test that runs several members of one group in one
// process gives each member a map of its own, as if each were its own process.
//
// Every operation may be called from any thread. Lookups take only the calling thread's reader
// lock of a double buffer; changes are serialised and wait for readers of the copy they change.
// Each entry holds one counted reference to its replica. Results are errno values.

#pragma once

#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/containers/doubly_buffered_data.h"
#include "base/containers/flat_map.h"
#include "base/memory/scoped_refptr.h"

DECLARE_int32(tovrafs_raft_replica_map_size);

namespace tovrafs {

class RaftReplica;

class RaftReplicaMap {
public:
    typedef base::FlatMap<std::string, RaftReplica*> Map;
    typedef base::DoublyBufferedData<Map> DBDMap;

    // The process's map.
    static RaftReplicaMap* GetInstance();

    // Both copies start with tovrafs_raft_replica_map_size buckets.
    RaftReplicaMap();
    // An owner other than the process destroys its map after every replica has left it.
    ~RaftReplicaMap();

    // 0: added, the map holds a reference. EINVAL: empty id or null replica. EEXIST: the id is
    // present (the first replica stays; WARNING "duplicated raft_replica <id>").
    int add(const std::string& rg_id, RaftReplica* replica);
    // 0 with *out (when not null) holding a new reference; ENOENT when absent.
    int get(const std::string& rg_id, scoped_refptr<RaftReplica>* out);
    // 0: removed; the map's reference moves into *removed when given, else is dropped. ENOENT.
    int remove(const std::string& rg_id, scoped_refptr<RaftReplica>* removed);
    // Removes every entry; the map's references replace *removed's contents, or are dropped.
    void remove_all(std::vector<scoped_refptr<RaftReplica>>* removed);
    // Appends every replica with a new reference; does nothing for a null vector.
    void lists(std::vector<scoped_refptr<RaftReplica>>* replicas);

private:
    RaftReplicaMap(const RaftReplicaMap&) = delete;
    void operator=(const RaftReplicaMap&) = delete;

    DBDMap _map;
    // False after a failed initialisation: the map then holds nothing and refuses additions.
    bool _is_initialized;
};

// The process's map (RaftReplicaMap::GetInstance()).
int raft_replica_map_add(const std::string& rg_id, RaftReplica* replica);
int raft_replica_map_get(const std::string& rg_id, scoped_refptr<RaftReplica>* out);
int raft_replica_map_remove(const std::string& rg_id, scoped_refptr<RaftReplica>* removed);
void raft_replica_map_remove_all(std::vector<scoped_refptr<RaftReplica>>* removed);
void raft_replica_map_lists(std::vector<scoped_refptr<RaftReplica>>* replicas);

}  // namespace tovrafs
