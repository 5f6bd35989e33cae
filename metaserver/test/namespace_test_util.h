// Helpers of the namespace tests: a store decorator whose leader endpoint the test chooses, a
// change capture that hands applied namespace changes to their Namespace, the NamespaceService
// over a Namespace on its own RPC server, and shorthands that fill the namespace's tables.

#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/endpoint.h"
#include "metaserver/kv_storage.h"
#include "metaserver/namespace.h"
#include "proto/namespace.pb.h"

namespace zelno {
namespace rpc {
class Server;
}  // namespace rpc
}  // namespace zelno

namespace tovrafs {
class InodeAllocator;
class RocksDBKVStorage;
namespace testing {

class LocalMember;
class TempFolder;

// Every call goes to the wrapped store but get_leader, which asks leader_of (given the wrapped
// store's answer). Does not own the wrapped store.
class LeaderMappedStore : public KVStorage {
public:
    typedef std::function<base::EndPoint(const base::EndPoint&)> LeaderMap;
    LeaderMappedStore(KVStorage* store, LeaderMap leader_of)
        : _store(store), _leader_of(std::move(leader_of)) {}

    void stop() override { _store->stop(); }
    void join() override { _store->join(); }
    base::Status get(const std::string& table, const std::string& key,
                     base::IOBuf* value) override {
        return _store->get(table, key, value);
    }
    base::Status get(const KVStorageReadOptions& options, const std::string& table,
                     const std::string& key, base::IOBuf* value) override {
        return _store->get(options, table, key, value);
    }
    KVStorageIterator* new_iterator(const std::string& table) override {
        return _store->new_iterator(table);
    }
    KVStorageIterator* new_iterator(const KVStorageReadOptions& options,
                                    const std::string& table) override {
        return _store->new_iterator(options, table);
    }
    void put(const std::string& table, const std::string& key, const base::IOBuf& value,
             raft::Closure* done) override {
        _store->put(table, key, value, done);
    }
    void remove(const std::string& table, const std::string& key, raft::Closure* done) override {
        _store->remove(table, key, done);
    }
    void remove_range(const std::string& table, const std::string& begin_key,
                      const std::string& end_key, raft::Closure* done) override {
        _store->remove_range(table, begin_key, end_key, done);
    }
    KVStorageWriteBatch* new_batch() override { return _store->new_batch(); }
    void write(KVStorageWriteBatch* batch, raft::Closure* done) override {
        _store->write(batch, done);
    }
    bool is_leader() override { return _store->is_leader(); }
    base::EndPoint get_leader() override { return _leader_of(_store->get_leader()); }
    KVStorage* new_instance() override { return _store->new_instance(); }
    base::Status init(const KVStorageOptions& options) override { return _store->init(options); }

private:
    KVStorage* _store;
    LeaderMap _leader_of;
};

// Applied batches whose user meta is a namespace change go to the namespace of its nsid; others
// (and changes of unknown namespaces) only get their closure run.
class NamespaceChangeCapture : public KVStorageChangeCapture {
public:
    // Sees every namespace change just before it is dispatched, on the apply path.
    typedef std::function<void(const NsChange&, const KVStorageChangeBatch&)> Observer;

    void add(Namespace* ns);
    void remove(uint64_t nsid);
    void set_observer(Observer observer);

    void on_load(KVStorage* storage) override {}
    void on_change(Iterator& iter) override;
    void on_leader_start(int64_t term) override {}
    void on_leader_stop() override {}

private:
    std::mutex _mutex;
    std::map<uint64_t, Namespace*> _namespaces;
    Observer _observer;
};

// The NamespaceService on its own RPC server on a free loopback port, serving lookup, getattr,
// readdir, allocate_unique_id, create, mkdir, setattr and the three lease calls of one
// Namespace. Stops in the destructor.
class NamespaceServer {
public:
    explicit NamespaceServer(Namespace* ns);
    ~NamespaceServer();
    const base::EndPoint& addr() const { return _addr; }

private:
    std::unique_ptr<google::protobuf::Service> _service;
    std::unique_ptr<zelno::rpc::Server> _server;
    base::EndPoint _addr;
};

// A store group of one or three members in this process, each member with its own store, inode
// allocator and change capture, so that every replica applies the namespace changes to its own
// Namespace objects. The Raft node may call a store, allocator or capture after its member is
// gone, so those are kept for the process; the destructor shuts the replicas down.
class StoreGroup {
public:
    StoreGroup(int size, const std::string& group_id);
    ~StoreGroup();

    int size() const { return int(_stores.size()); }
    // The leading member once one leads with the inode range claimed, or -1 after timeout_ms.
    int wait_leader(int timeout_ms = 20000);
    KVStorage* store(int i) const;
    InodeAllocator* allocator(int i) const { return _allocators[i]; }
    NamespaceChangeCapture* capture(int i) const { return _captures[i]; }
    // The member's current Raft term.
    int64_t term(int i) const;
    // The member's Raft endpoint (what the store names as leader).
    base::EndPoint raft_addr(int i) const;

private:
    std::vector<std::unique_ptr<TempFolder>> _folders;
    std::vector<std::unique_ptr<LocalMember>> _members;
    std::vector<RocksDBKVStorage*> _stores;
    std::vector<InodeAllocator*> _allocators;
    std::vector<NamespaceChangeCapture*> _captures;
    bool _range_claimed = false;
};

// The tree of a namespace as text, one line per directory in depth-first name order: its path
// and its record (short protobuf text).
std::string dump_tree(Namespace* ns);
// The rows of a namespace in the directory, file and job tables as text, one line per row: the
// table, the key and the value (short protobuf text of the record).
std::string dump_tables(KVStorage* store, uint64_t nsid);

// Serialized attributes of an entry: inode and the file-type bits.
base::IOBuf attr_value(uint64_t inode, uint32_t mode);
// Writes one batch and waits for it; the status of its closure.
base::Status write_and_wait(KVStorage* store, KVStorageWriteBatch* batch);

}  // namespace testing
}  // namespace tovrafs
