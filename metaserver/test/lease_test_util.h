// Helpers of the lease tests: a block-mode namespace over the binary's one-member store with the
// lease manager on a clock the test moves, the three client calls as blocking shorthands, reads of
// the lease records, a recorder of the applied lease batches, and a peer that reaches the
// manager's periodic work and maps.

#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "metaserver/kv_storage.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_lease_manager.h"
#include "metaserver/test/namespace_test_util.h"
#include "proto/namespace.pb.h"

namespace tovrafs {

// Reaches the private side of a manager: its periodic work and its maps.
class LeaseManagerTestPeer {
public:
    explicit LeaseManagerTestPeer(NamespaceLeaseManager* manager) : _manager(manager) {}

    bool grace_period() { return _manager->grace_period(); }
    base::Status persist_all_lease() { return _manager->persist_all_lease(); }
    void clean_lease() { _manager->clean_lease(); }
    base::Status clean_expired_client(uint64_t client_id) {
        return _manager->clean_expired_client(client_id);
    }
    base::Status batch_recover_lease(const std::map<uint64_t, NamespaceLeaseManager::LeaseMsg>& m) {
        return _manager->batch_recover_lease(m);
    }
    base::Status persist_lease(NamespaceLeaseManager::PersistLeaseJob* job);
    void update_file_size(const std::string& path, uint64_t size, const std::string& etag,
                          raft::Closure* done) {
        _manager->update_file_size(0, path, size, etag, 0, done);
    }
    // Copies of the maps.
    std::map<uint64_t, NamespaceLeaseManager::LeaseMsg> file_map();
    std::map<uint64_t, NamespaceLeaseManager::ClientLease> client_map();
    void set_file_entry(uint64_t ino, FileLeaseStatus st, uint64_t client_id,
                        const std::string& path);
    void set_client(uint64_t client_id, uint64_t lease_start_ts, const base::EndPoint& addr);
    size_t queued_inodes();
    // Holds ino's queue with a task of the test's own; running the returned completion ends it.
    raft::Closure* hold_inode(uint64_t ino);

private:
    NamespaceLeaseManager* _manager;
};

namespace testing {

// Routes applied namespace changes like NamespaceChangeCapture and keeps, per namespace, the
// number of record changes of every applied lease batch.
class LeaseChangeRecorder : public KVStorageChangeCapture {
public:
    void add(Namespace* ns) { _routes.add(ns); }
    void remove(uint64_t nsid) { _routes.remove(nsid); }
    // Oldest first.
    std::vector<size_t> lease_batches(uint64_t nsid);

    // One applied batch of any namespace change type, as the trash tests look at it.
    struct Batch {
        size_t count = 0;  // record changes
        // The range removals, as "table [begin, end)".
        std::vector<std::string> ranges;
    };
    // The applied batches of nsid with that op_type, oldest first.
    std::vector<Batch> batches(uint64_t nsid, uint32_t op_type);

    void on_load(KVStorage*) override {}
    void on_change(Iterator& iter) override;
    void on_leader_start(int64_t) override {}
    void on_leader_stop() override {}

    void record(const KVStorageChangeBatch& changes);

private:
    NamespaceChangeCapture _routes;
    std::mutex _mutex;
    std::map<uint64_t, std::vector<size_t>> _batches;
    std::map<std::pair<uint64_t, uint32_t>, std::vector<Batch>> _typed_batches;
};

// The lease clock of every manager made here; tests move it.
void set_lease_clock(uint64_t now_s);
uint64_t lease_clock();

const uint64_t LEASE_ROOT = 1;
const uint64_t LEASE_CLOCK_START = 100000;

// A block-mode namespace of its own (a fresh nsid) over the binary's one store: root, the tree the
// test puts, leadership and the lease manager with its grace period over.
class LeaseNamespace {
public:
    // The manager's timers fire every second when timers is set; otherwise they wait an hour and
    // the test runs the periodic work itself (the caller keeps the flags with a FlagSaver).
    explicit LeaseNamespace(bool timers = false);
    ~LeaseNamespace();

    Namespace* ns() { return _ns.get(); }
    NamespaceLeaseManager* manager() { return _ns->lease_manager(); }
    LeaseManagerTestPeer peer() { return LeaseManagerTestPeer(manager()); }
    uint64_t nsid() const { return _nsid; }
    KVStorage* store();
    LeaseChangeRecorder* recorder();

    // Rows under the root, then load the tree (call load() after the last put).
    void put_dir(const std::string& name, uint64_t inode);
    void put_file(const std::string& name, uint64_t inode, uint64_t size = 0,
                  const std::string& etag = std::string());
    void load();
    // Leads the namespace (the store's current term) and lets the grace period pass unless told.
    void lead(bool end_grace = true);

    // The three calls, waited for. The request's node is the client's own (127.0.0.1, port
    // 20000 + client) unless a node is given.
    base::Status acquire(uint64_t client, const std::string& path, uint64_t inode,
                         bool first_lease = false, InodeAttr* attr = nullptr,
                         int node_port = 0);
    base::Status release(uint64_t client, const std::string& path, uint64_t inode,
                         int node_port = 0);
    base::Status renew(uint64_t client, const std::vector<FileKey>& volatile_files,
                       const std::vector<FileKey>& released_files,
                       RenewLeaseResponse* response = nullptr, int node_port = 0);

    // The stored holder of inode (ENOENT without a record).
    base::Status stored_holder(uint64_t inode, uint64_t* client);
    // The client-lease records of client: inode → path.
    std::map<uint64_t, std::string> client_records(uint64_t client);
    // Number of file-lease records of the namespace.
    size_t file_records();
    // The attributes of the entry at path, from the namespace.
    InodeAttr attr_of(const std::string& path);

private:
    uint64_t _nsid;
    scoped_refptr<Namespace> _ns;
};

FileKey file_key(const std::string& path, uint64_t inode);

// The acquire and renew calls on any manager, waited for, as LeaseNamespace makes them.
base::Status lease_acquire(NamespaceLeaseManager* manager, uint64_t client,
                           const std::string& path, uint64_t inode, bool first_lease = false,
                           InodeAttr* attr = nullptr, int node_port = 0);
base::Status lease_renew(NamespaceLeaseManager* manager, uint64_t client,
                         const std::vector<FileKey>& volatile_files,
                         const std::vector<FileKey>& released_files,
                         RenewLeaseResponse* response = nullptr, int node_port = 0);

}  // namespace testing
}  // namespace tovrafs
