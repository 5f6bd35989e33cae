// MetaServer: the metadata-server process's parts put together: an RPC server on the listen
// address with the Raft library's services and RaftControlService, one RaftReplica of the
// server's group under "<data_dir>/raft", and the key-value store of the group under
// "<data_dir>/kv" as the replica's machine of category RAFT_LOG_CATEGORY_KV_STORAGE.
//
// With serve_namespaces the server also hosts the group's namespaces: a NamespaceGroup driven by
// the store's change capture (NamespaceGroupHost), loaded from the store before the replica
// starts, and NamespaceService and NamespaceControlService over it on the same address. The
// namespaces' access groups are refreshed from the master while its tracker runs, and changing
// calls of callers that may only read are refused.
//
// A member started without initial peers waits to be added to a group, or for a bootstrap
// through RaftControlService: the member it is sent to forms a one-member group and adds the
// others one by one (the helper registered by register_bootstrap_helper).
//
// One per process; start, then stop, from one thread.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/endpoint.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "raft/peer_id.h"

namespace zelno {
namespace rpc {
class Server;
}  // namespace rpc
}  // namespace zelno

namespace tovrafs {

class InodeAllocator;
class KVStorageChangeCapture;
class NamespaceAccessGroups;
class NamespaceGroup;
class NamespaceGroupHost;
class RaftReplica;
class RocksDBKVStorage;

struct MetaServerOptions {
    base::EndPoint listen_addr;
    std::string data_dir;
    std::string group;
    // Empty: wait for a bootstrap or to be added.
    std::vector<raft::PeerId> initial_peers;
    int replica_index = 0;
    // The tables of the group's key-value store.
    std::vector<std::string> tables;
    // Not owned; may be null. Ignored with serve_namespaces, whose host is the capture.
    KVStorageChangeCapture* change_capture = nullptr;
    // Host the namespace group of the store (the tables must be metaserver_tables()).
    bool serve_namespaces = false;
    // Registered as the replica's machine of the inode allocator's category when not null; not
    // owned, must outlive the server (the program passes the process's allocator).
    InodeAllocator* inode_allocator = nullptr;
};

class MetaServer {
public:
    MetaServer();
    // Stops what start started.
    ~MetaServer();

    // OK, or why the server, the store or the replica could not start (nothing keeps running).
    base::Status start(const MetaServerOptions& options);
    // Shuts the replica down and joins it, then stops the RPC server.
    void stop();

    RaftReplica* replica() const { return _replica.get(); }
    RocksDBKVStorage* kv_storage() const { return _kv_storage.get(); }
    // Null without serve_namespaces.
    NamespaceGroup* namespace_group() const { return _group.get(); }

private:
    MetaServer(const MetaServer&) = delete;
    void operator=(const MetaServer&) = delete;

    // Declared before the store: the store's capture calls into them until the store is gone.
    std::unique_ptr<NamespaceGroup> _group;
    std::unique_ptr<NamespaceGroupHost> _group_host;
    std::unique_ptr<NamespaceAccessGroups> _access_groups;
    std::unique_ptr<zelno::rpc::Server> _server;
    std::unique_ptr<RocksDBKVStorage> _kv_storage;
    scoped_refptr<RaftReplica> _replica;
    bool _is_replica_started;
};

// Registers the bootstrap helper of the metadata server: the replica must be one of peers; it
// forms a one-member group, waits (bounded) to lead it, then adds the other peers one at a time.
void register_metaserver_bootstrap_helper();

}  // namespace tovrafs
