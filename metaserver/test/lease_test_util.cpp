#include "metaserver/test/lease_test_util.h"

#include <errno.h>
#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "common/config.h"
#include "common/proto_helpers.h"
#include "metaserver/inode_allocator.h"
#include "metaserver/lease_task.h"
#include "metaserver/rocksdb_kv_storage.h"
#include "metaserver/settings.h"
#include "metaserver/test/replica_test_util.h"
#include "raft/util.h"

namespace tovrafs {

base::Status LeaseManagerTestPeer::persist_lease(NamespaceLeaseManager::PersistLeaseJob* job) {
    raft::SynchronizedClosure done;
    _manager->persist_lease(job, &done);
    done.wait();
    return done.status();
}

std::map<uint64_t, NamespaceLeaseManager::LeaseMsg> LeaseManagerTestPeer::file_map() {
    std::lock_guard<zthread::Mutex> guard(_manager->_mutex);
    return _manager->_file_map;
}

std::map<uint64_t, NamespaceLeaseManager::ClientLease> LeaseManagerTestPeer::client_map() {
    std::lock_guard<zthread::Mutex> guard(_manager->_mutex);
    return _manager->_client_map;
}

void LeaseManagerTestPeer::set_file_entry(uint64_t ino, FileLeaseStatus st, uint64_t client_id,
                                          const std::string& path) {
    std::lock_guard<zthread::Mutex> guard(_manager->_mutex);
    NamespaceLeaseManager::LeaseMsg& msg = _manager->_file_map[ino];
    msg.st = st;
    msg.client_id = client_id;
    msg.path = path;
}

void LeaseManagerTestPeer::set_client(uint64_t client_id, uint64_t lease_start_ts,
                                      const base::EndPoint& addr) {
    std::lock_guard<zthread::Mutex> guard(_manager->_mutex);
    NamespaceLeaseManager::ClientLease& client = _manager->_client_map[client_id];
    client.lease_start_ts = lease_start_ts;
    client.addr = addr;
}

size_t LeaseManagerTestPeer::queued_inodes() {
    std::lock_guard<zthread::Mutex> guard(_manager->_mutex);
    return _manager->_task_map.size();
}

raft::Closure* LeaseManagerTestPeer::hold_inode(uint64_t ino) {
    raft::SynchronizedClosure started;
    PersistLeaseTask* task = new PersistLeaseTask(ino, &started, _manager);
    {
        std::lock_guard<zthread::Mutex> guard(_manager->_mutex);
        _manager->append_task(task);
    }
    started.wait();
    return task->after;
}

namespace testing {

namespace {

std::atomic<uint64_t> g_lease_clock{LEASE_CLOCK_START};

// One store for the whole binary, never freed (its replica's node may outlive it).
struct LeaseStore {
    LeaseStore() {
        member = new LocalMember(folder->path() + "/raft", "lease_test");
        store = new RocksDBKVStorage;
        KVStorageOptions options;
        options.path = folder->path() + "/kv";
        options.tables = metaserver_tables();
        options.replica = member->replica();
        options.change_capture = recorder;
        CHECK(store->init(options).ok());
        CHECK(member->start().ok());
        CHECK(wait_until([this] { return store->is_leader(); }, 20000));
    }
    TempFolder* folder = new TempFolder;
    LeaseChangeRecorder* recorder = new LeaseChangeRecorder;
    LocalMember* member = nullptr;
    RocksDBKVStorage* store = nullptr;
};

std::atomic<LeaseStore*> g_lease_store{nullptr};

LeaseStore* lease_store() {
    static LeaseStore* store = new LeaseStore;
    g_lease_store.store(store);
    return store;
}

// The store's Raft member stops when the tests end, so no Raft node runs while the process exits.
class LeaseStoreEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        LeaseStore* store = g_lease_store.load();
        if (store != nullptr) {
            store->member->stop();
        }
    }
};

::testing::Environment* const lease_store_environment =
    ::testing::AddGlobalTestEnvironment(new LeaseStoreEnvironment);

uint64_t next_nsid() {
    static std::atomic<uint64_t> nsid{500};
    return nsid.fetch_add(1);
}

// Records each applied batch once, when the routing first looks at it.
class RecordingIterator : public KVStorageChangeCapture::Iterator {
public:
    RecordingIterator(KVStorageChangeCapture::Iterator& inner, LeaseChangeRecorder* recorder)
        : _inner(inner), _recorder(recorder) {}
    bool valid() const override { return _inner.valid(); }
    void next() override { _inner.next(); }
    int64_t index() const override { return _inner.index(); }
    KVStorageChangeBatch& changes() override {
        if (!_recorded || _recorded_index != _inner.index()) {
            _recorded = true;
            _recorded_index = _inner.index();
            _recorder->record(_inner.changes());
        }
        return _inner.changes();
    }
    raft::Closure* done() override { return _inner.done(); }

private:
    KVStorageChangeCapture::Iterator& _inner;
    LeaseChangeRecorder* _recorder;
    bool _recorded = false;
    int64_t _recorded_index = 0;
};

void put_row(const std::string& table, const std::string& key, const base::IOBuf& value) {
    KVStorage* store = lease_store()->store;
    std::unique_ptr<KVStorageWriteBatch> batch(store->new_batch());
    batch->put(table, key, value);
    CHECK(write_and_wait(store, batch.get()).ok());
}

template <typename Req>
void stamp(Req* request, uint64_t client, int node_port) {
    request->mutable_req_id()->set_log_id(client);
    request->mutable_req_id()->mutable_node()->set_ip(0x0100007F);  // 127.0.0.1
    request->mutable_req_id()->mutable_node()->set_port(node_port != 0
                                                            ? node_port
                                                            : 20000 + static_cast<int>(client));
    request->set_client_id(client);
}

}  // namespace

void set_lease_clock(uint64_t now_s) { g_lease_clock.store(now_s); }
uint64_t lease_clock() { return g_lease_clock.load(); }

void LeaseChangeRecorder::on_change(Iterator& iter) {
    RecordingIterator recording(iter, this);
    _routes.on_change(recording);
}

void LeaseChangeRecorder::record(const KVStorageChangeBatch& changes) {
    NsChangeMeta meta;
    if (changes.user_meta().empty() ||
        !parse_message_from_iobuf(&meta, changes.user_meta(), nullptr) || !meta.has_ns_meta()) {
        return;
    }
    Batch batch;
    batch.count = changes.count();
    for (size_t i = 0; i < changes.count(); ++i) {
        const KVStorageChangeBatch::Change& change = changes.change(i);
        if (change.type == KVStorageChangeBatch::REMOVE_RANGE) {
            batch.ranges.push_back(change.table + " [" + change.key + ", " + change.end_key + ")");
        }
    }
    std::lock_guard<std::mutex> guard(_mutex);
    _typed_batches[{meta.ns_meta().nsid(), meta.ns_meta().op_type()}].push_back(batch);
    if (meta.ns_meta().op_type() == Namespace::OP_TYPE_PERSIST_FILE_LEASE) {
        _batches[meta.ns_meta().nsid()].push_back(changes.count());
    }
}

std::vector<LeaseChangeRecorder::Batch> LeaseChangeRecorder::batches(uint64_t nsid,
                                                                     uint32_t op_type) {
    std::lock_guard<std::mutex> guard(_mutex);
    return _typed_batches[{nsid, op_type}];
}

std::vector<size_t> LeaseChangeRecorder::lease_batches(uint64_t nsid) {
    std::lock_guard<std::mutex> guard(_mutex);
    return _batches[nsid];
}

LeaseNamespace::LeaseNamespace(bool timers) : _nsid(next_nsid()) {
    set_lease_clock(LEASE_CLOCK_START);
    FLAGS_tovrafs_lease_persist_interval_s = timers ? 1 : 3600;
    FLAGS_tovrafs_lease_clean_interval_s = timers ? 1 : 3600;
    _ns = new Namespace(_nsid, LEASE_ROOT, true, lease_store()->store, nullptr);
    manager()->set_clock_for_testing(lease_clock);
    lease_store()->recorder->add(_ns.get());
    put_row(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(_nsid, LEASE_ROOT, ""),
            attr_value(LEASE_ROOT, S_IFDIR | 0755));
}

LeaseNamespace::~LeaseNamespace() {
    _ns->stop();
    _ns->join();
    lease_store()->recorder->remove(_nsid);
}

KVStorage* LeaseNamespace::store() { return lease_store()->store; }
LeaseChangeRecorder* LeaseNamespace::recorder() { return lease_store()->recorder; }

void LeaseNamespace::put_dir(const std::string& name, uint64_t inode) {
    put_row(DIRECTORY_ENTRY_TABLE, Namespace::generate_entry_key(_nsid, LEASE_ROOT, name),
            attr_value(inode, S_IFDIR | 0755));
}

void LeaseNamespace::put_file(const std::string& name, uint64_t inode, uint64_t size,
                              const std::string& etag) {
    InodeAttr attr;
    attr.set_inode(inode);
    attr.set_mode(S_IFREG | 0644);
    attr.set_size(size);
    if (!etag.empty()) {
        attr.set_etag(etag);
    }
    base::IOBuf value;
    CHECK(serialize_message_to_iobuf(&attr, &value, nullptr));
    put_row(FILE_ENTRY_TABLE, Namespace::generate_entry_key(_nsid, LEASE_ROOT, name), value);
}

void LeaseNamespace::load() { CHECK_EQ(0, _ns->on_load(store())); }

void LeaseNamespace::lead(bool end_grace) {
    _ns->on_leader_start(lease_store()->member->replica()->term());
    if (end_grace) {
        set_lease_clock(lease_clock() + static_cast<uint64_t>(FLAGS_tovrafs_lease_lifecycle_s) + 1);
        CHECK(!peer().grace_period());
    }
}

base::Status lease_acquire(NamespaceLeaseManager* manager, uint64_t client,
                           const std::string& path, uint64_t inode, bool first_lease,
                           InodeAttr* attr, int node_port) {
    AcquireLeaseRequest request;
    AcquireLeaseResponse response;
    stamp(&request, client, node_port);
    request.mutable_key()->set_path(path);
    request.mutable_key()->set_inode(inode);
    request.set_first_lease(first_lease);
    raft::SynchronizedClosure done;
    manager->acquire_lease(&request, &response, &done);
    done.wait();
    if (attr != nullptr) {
        *attr = response.attr();
    }
    return done.status();
}

base::Status LeaseNamespace::acquire(uint64_t client, const std::string& path, uint64_t inode,
                                     bool first_lease, InodeAttr* attr, int node_port) {
    return lease_acquire(manager(), client, path, inode, first_lease, attr, node_port);
}

base::Status LeaseNamespace::release(uint64_t client, const std::string& path, uint64_t inode,
                                     int node_port) {
    ReleaseLeaseRequest request;
    ReleaseLeaseResponse response;
    stamp(&request, client, node_port);
    request.set_nsid(_nsid);
    request.mutable_key()->set_path(path);
    request.mutable_key()->set_inode(inode);
    raft::SynchronizedClosure done;
    manager()->release_lease(&request, &response, &done);
    done.wait();
    return done.status();
}

base::Status lease_renew(NamespaceLeaseManager* manager, uint64_t client,
                         const std::vector<FileKey>& volatile_files,
                         const std::vector<FileKey>& released_files, RenewLeaseResponse* response,
                         int node_port) {
    RenewLeaseRequest request;
    RenewLeaseResponse local;
    stamp(&request, client, node_port);
    for (const FileKey& key : volatile_files) {
        *request.add_volatile_files() = key;
    }
    for (const FileKey& key : released_files) {
        *request.add_released_files() = key;
    }
    raft::SynchronizedClosure done;
    manager->renew_lease(&request, response != nullptr ? response : &local, &done);
    done.wait();
    return done.status();
}

base::Status LeaseNamespace::renew(uint64_t client, const std::vector<FileKey>& volatile_files,
                                   const std::vector<FileKey>& released_files,
                                   RenewLeaseResponse* response, int node_port) {
    return lease_renew(manager(), client, volatile_files, released_files, response, node_port);
}

base::Status LeaseNamespace::stored_holder(uint64_t inode, uint64_t* client) {
    base::IOBuf value;
    base::Status st = store()->get(FILE_LEASE_TABLE,
                                   NamespaceLeaseManager::generate_file_lease_key(_nsid, inode),
                                   &value);
    if (!st.ok()) {
        return st;
    }
    CHECK_EQ(8u, value.size());
    unsigned char bytes[8];
    value.copy_to(bytes, 8);
    *client = 0;
    for (unsigned char byte : bytes) {
        *client = (*client << 8) | byte;
    }
    return st;
}

std::map<uint64_t, std::string> LeaseNamespace::client_records(uint64_t client) {
    std::map<uint64_t, std::string> records;
    std::unique_ptr<KVStorageIterator> iter(store()->new_iterator(CLIENT_LEASE_TABLE));
    const std::string prefix = std::to_string(_nsid) + "//" + std::to_string(client) + "//";
    for (iter->seek(prefix); iter->valid() && iter->key().compare(0, prefix.size(), prefix) == 0;
         iter->next()) {
        uint64_t nsid = 0;
        uint64_t client_id = 0;
        uint64_t inode = 0;
        CHECK(NamespaceLeaseManager::parse_client_lease_key(iter->key(), &nsid, &client_id,
                                                            &inode));
        records[inode].assign(iter->raw_value(), iter->value_size());
    }
    return records;
}

size_t LeaseNamespace::file_records() {
    std::unique_ptr<KVStorageIterator> iter(store()->new_iterator(FILE_LEASE_TABLE));
    const std::string prefix = std::to_string(_nsid) + "//";
    size_t count = 0;
    for (iter->seek(prefix); iter->valid() && iter->key().compare(0, prefix.size(), prefix) == 0;
         iter->next()) {
        ++count;
    }
    return count;
}

InodeAttr LeaseNamespace::attr_of(const std::string& path) {
    InodeAttr attr;
    CHECK(_ns->lookup(path, &attr).ok()) << path;
    return attr;
}

FileKey file_key(const std::string& path, uint64_t inode) {
    FileKey key;
    key.set_path(path);
    key.set_inode(inode);
    return key;
}

}  // namespace testing
}  // namespace tovrafs
