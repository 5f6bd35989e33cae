#include "metaserver/raft_replica_map.h"

#include <errno.h>

#include <gflags/gflags.h>

#include "base/containers/doubly_buffered_data.h"
#include "base/containers/flat_map.h"
#include "base/logging.h"
#include "base/memory/singleton.h"
#include "metaserver/raft_replica.h"

DEFINE_int32(tovrafs_raft_replica_map_size, 4096, "the initial size of RaftReplicaMap");

namespace tovrafs {

RaftReplicaMap* RaftReplicaMap::GetInstance() { return Singleton<RaftReplicaMap>::get(); }

RaftReplicaMap::RaftReplicaMap() {
    const int32_t size = FLAGS_tovrafs_raft_replica_map_size;
    const size_t nbucket = size > 0 ? static_cast<size_t>(size) : 1;
    _is_initialized =
        _map.Modify([nbucket](Map& map) -> size_t { return map.init(nbucket, 80) == 0; }) != 0;
    CHECK(_is_initialized) << "_map.Modify(init_map, FLAGS_tovrafs_raft_replica_map_size)";
}

// Entries still present keep their references: the process's map goes at exit, when destroying a
// replica that still runs would shut its node down from an exit hook.
RaftReplicaMap::~RaftReplicaMap() {}

int RaftReplicaMap::add(const std::string& rg_id, RaftReplica* replica) {
    if (rg_id.empty() || replica == nullptr || !_is_initialized) {
        return EINVAL;
    }
    replica->AddRef();
    const size_t inserted = _map.Modify([&](Map& map) -> size_t {
        RaftReplica*& slot = map[rg_id];
        if (slot != nullptr) {
            return 0;
        }
        slot = replica;
        return 1;
    });
    if (inserted == 0) {
        replica->Release();
        LOG(WARNING) << "duplicated raft_replica " << rg_id;
        return EEXIST;
    }
    return 0;
}

int RaftReplicaMap::get(const std::string& rg_id, scoped_refptr<RaftReplica>* out) {
    base::DoublyBufferedData<Map>::ScopedPtr ptr;
    const int rc = _map.Read(&ptr);
    CHECK_EQ(0, rc) << "fail to read the raft replica map";
    if (rc != 0 || !_is_initialized) {
        return ENOENT;
    }
    RaftReplica* const* found = ptr->seek(rg_id);
    if (found == nullptr) {
        return ENOENT;
    }
    if (out != nullptr) {
        *out = *found;
    }
    return 0;
}

int RaftReplicaMap::remove(const std::string& rg_id, scoped_refptr<RaftReplica>* removed) {
    if (!_is_initialized) {
        return ENOENT;
    }
    RaftReplica* replica = nullptr;
    const size_t erased = _map.Modify([&](Map& map) -> size_t {
        RaftReplica* const* found = map.seek(rg_id);
        if (found == nullptr) {
            return 0;
        }
        replica = *found;
        return map.erase(rg_id);
    });
    CHECK(erased != 0 || replica == nullptr) << "replica must be NULL if nremoved is 0";
    if (erased == 0) {
        return ENOENT;
    }
    // Takes over the map's reference.
    scoped_refptr<RaftReplica> reference(replica);
    replica->Release();
    if (removed != nullptr) {
        *removed = std::move(reference);
    }
    return 0;
}

void RaftReplicaMap::remove_all(std::vector<scoped_refptr<RaftReplica>>* removed) {
    std::vector<RaftReplica*> taken;
    if (_is_initialized) {
        _map.Modify([&](Map& map) -> size_t {
            const size_t count = map.size();
            if (taken.empty()) {
                for (Map::iterator it = map.begin(); it != map.end(); ++it) {
                    taken.push_back(it->second);
                }
            }
            map.clear();
            return count;
        });
    }
    std::vector<scoped_refptr<RaftReplica>> references;
    references.reserve(taken.size());
    for (RaftReplica* replica : taken) {
        references.emplace_back(replica);
        replica->Release();
    }
    if (removed != nullptr) {
        removed->swap(references);
    }
}

void RaftReplicaMap::lists(std::vector<scoped_refptr<RaftReplica>>* replicas) {
    if (replicas == nullptr) {
        return;
    }
    base::DoublyBufferedData<Map>::ScopedPtr ptr;
    const int rc = _map.Read(&ptr);
    CHECK_EQ(0, rc) << "fail to read the raft replica map";
    if (rc != 0 || !_is_initialized) {
        return;
    }
    replicas->reserve(replicas->size() + ptr->size());
    for (Map::const_iterator it = ptr->begin(); it != ptr->end(); ++it) {
        replicas->push_back(it->second);
    }
}

int raft_replica_map_add(const std::string& rg_id, RaftReplica* replica) {
    return RaftReplicaMap::GetInstance()->add(rg_id, replica);
}

int raft_replica_map_get(const std::string& rg_id, scoped_refptr<RaftReplica>* out) {
    return RaftReplicaMap::GetInstance()->get(rg_id, out);
}

int raft_replica_map_remove(const std::string& rg_id, scoped_refptr<RaftReplica>* removed) {
    return RaftReplicaMap::GetInstance()->remove(rg_id, removed);
}

void raft_replica_map_remove_all(std::vector<scoped_refptr<RaftReplica>>* removed) {
    RaftReplicaMap::GetInstance()->remove_all(removed);
}

void raft_replica_map_lists(std::vector<scoped_refptr<RaftReplica>>* replicas) {
    RaftReplicaMap::GetInstance()->lists(replicas);
}

}  // namespace tovrafs
