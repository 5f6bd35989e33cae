// Helpers of the namespace tests: a store decorator whose leader endpoint the test chooses, a
// change capture that hands applied namespace changes to their Namespace, the NamespaceService
// over a Namespace on its own RPC server, and shorthands that fill the namespace's tables.

#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
// (and changes of unknown namespaces) only get their closure run. Leadership changes of the store
// go to every namespace added, with the term as the leader token.
class NamespaceChangeCapture : public KVStorageChangeCapture {
public:
    // Sees every namespace change just before it is dispatched, on the apply path.
    typedef std::function<void(const NsChange&, const KVStorageChangeBatch&)> Observer;

    void add(Namespace* ns);
    void remove(uint64_t nsid);
    void set_observer(Observer observer);

    void on_load(KVStorage* storage) override {}
    void on_change(Iterator& iter) override;
    void on_leader_start(int64_t term) override;
    void on_leader_stop() override;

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

// One group of size members in this process (an RPC server, a replica, an inode allocator and a
// RocksDB store each, on loopback), with namespaces opened by id on every running member, as a metadata group hosts
// them: every applied change reaches each member's namespace, and the store's leadership its
// leader hooks. Stops everything in the destructor; the stores stay for the process (a Raft node
// may call its machine after the member is gone).
class ReplicatedNamespaces {
public:
    static const uint64_t ROOT = 1;

    explicit ReplicatedNamespaces(int size);
    ~ReplicatedNamespaces();

    int size() const { return static_cast<int>(_members.size()); }
    // The leading running member, or -1 when none leads within the bound. The first leader found
    // claims the group's inode range.
    int wait_leader(int timeout_ms = 20000);
    KVStorage* store(int i) { return _stores[i]; }
    InodeAllocator* allocator(int i) { return _allocators[i]; }
    NamespaceChangeCapture* capture(int i) { return _captures[i]; }
    // Member i's current Raft term and its Raft endpoint (what its store names as leader).
    int64_t term(int i);
    base::EndPoint raft_addr(int i);
    bool running(int i) const { return _running[i]; }
    // Writes rows through the leader and waits (bounded) until every running member has applied
    // them: OK, or why not.
    base::Status write(const std::function<void(KVStorageWriteBatch*)>& fill);
    // A namespace nsid on every running member, loaded from its store; the leader's also leads.
    // block_mode: built in block mode (leases, one-change deletes and renames), also on reopen.
    void open(uint64_t nsid, bool block_mode = false);
    Namespace* ns(int i, uint64_t nsid) { return _namespaces[i][nsid].get(); }
    // Member i's namespace nsid stopped and replaced by a new one loaded from the store, as after a
    // restart of the server (the new one leads when the member does).
    void reopen(int i, uint64_t nsid);
    // Shuts member i's replica down (the other members elect a new leader).
    void kill(int i);
    // The namespace's rows of the three tables of member i's store, one "table key value" line
    // each, values in their text form.
    std::string dump_store(int i, uint64_t nsid);
    // The directories of a namespace's tree, one "path record" line each, from the root down.
    static std::string dump_tree(Namespace* ns);
    // Waits (bounded) until every running member has the same rows and the same tree for nsid,
    // and each tree is the one a load of its store builds: empty when so, else the difference.
    std::string wait_equal(uint64_t nsid, int timeout_ms = 20000);

private:
    std::vector<std::unique_ptr<TempFolder>> _folders;
    std::vector<std::unique_ptr<LocalMember>> _members;
    std::vector<NamespaceChangeCapture*> _captures;
    std::vector<InodeAllocator*> _allocators;
    // The namespaces opened in block mode.
    std::set<uint64_t> _block_mode;
    std::vector<KVStorage*> _stores;
    std::vector<bool> _running;
    std::vector<std::map<uint64_t, scoped_refptr<Namespace>>> _namespaces;
    bool _inode_range_claimed = false;
};

// Serialized attributes of an entry: inode and the file-type bits.
base::IOBuf attr_value(uint64_t inode, uint32_t mode);
// Writes one batch and waits for it; the status of its closure.
base::Status write_and_wait(KVStorage* store, KVStorageWriteBatch* batch);

// A write batch that is also the change batch its writes produce, in the same order: lets a test
// build what a replica applies without a store.
class RecordingBatch : public KVStorageWriteBatch, public KVStorageChangeBatch {
public:
    void put(const std::string& table, const std::string& key,
             const base::IOBuf& value) override {
        add(PUT, table, key, value, std::string());
    }
    void remove(const std::string& table, const std::string& key) override {
        add(REMOVE, table, key, base::IOBuf(), std::string());
    }
    void remove_range(const std::string& table, const std::string& begin_key,
                      const std::string& end_key) override {
        add(REMOVE_RANGE, table, begin_key, base::IOBuf(), end_key);
    }
    void set_user_meta(const base::IOBuf& user_meta) override { _user_meta = user_meta; }
    void set_token(int64_t) override {}
    void set_barrier() override {}

    size_t count() const override { return _changes.size(); }
    const Change& change(size_t i) const override { return _changes[i]; }
    KVStorageChangeBatch* release() override { return new RecordingBatch(*this); }
    const base::IOBuf& user_meta() const override { return _user_meta; }

private:
    void add(ChangeType type, const std::string& table, const std::string& key,
             const base::IOBuf& value, const std::string& end_key) {
        Change change;
        change.type = type;
        change.table = table;
        change.key = key;
        change.value = value;
        change.end_key = end_key;
        _changes.push_back(change);
    }

    std::vector<Change> _changes;
    base::IOBuf _user_meta;
};

}  // namespace testing
}  // namespace tovrafs
