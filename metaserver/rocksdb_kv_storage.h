// RocksDBKVStorage: the KVStorage engine over RocksDB, and the replica's state machine of category
// RAFT_LOG_CATEGORY_KV_STORAGE. Tables are column families. A write batch is one Raft entry;
// applying it is one RocksDB write that also stores the entry's index, so entries at or below the
// stored index are skipped when the log is replayed after a restart. Snapshots are RocksDB
// checkpoints in the snapshot's "kv_store/" folder; loading one swaps the database (unless the
// live one is already at or past the snapshot) and calls the change capture's on_load.
//
// Files under options.path: "current" names the live database folder "db.<generation>"; a load
// builds the next generation beside it and switches "current" with a rename, so a crash leaves
// one whole database named.
//
// The host creates it, calls init before the replica starts, and destroys it only after the
// replica is gone (the replica's router calls the machine until then). Reads and writes from any
// thread; the machine hooks run in the replica's state-machine thread.

#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "metaserver/kv_storage.h"
#include "metaserver/raft_state_machine.h"

namespace rocksdb {
class ColumnFamilyHandle;
class DB;
}  // namespace rocksdb

namespace tovrafs {

class RocksDBKVStorage : public KVStorage, public RaftStateMachine {
public:
    // The file-name prefix of the store's files in a replica snapshot.
    static const char* const kSnapshotPrefix;

    RocksDBKVStorage();
    ~RocksDBKVStorage() override;

    // KVStorage.
    void stop() override;
    void join() override;
    base::Status get(const std::string& table, const std::string& key,
                     base::IOBuf* value) override;
    base::Status get(const KVStorageReadOptions& options, const std::string& table,
                     const std::string& key, base::IOBuf* value) override;
    KVStorageIterator* new_iterator(const std::string& table) override;
    KVStorageIterator* new_iterator(const KVStorageReadOptions& options,
                                    const std::string& table) override;
    void put(const std::string& table, const std::string& key, const base::IOBuf& value,
             raft::Closure* done) override;
    void remove(const std::string& table, const std::string& key, raft::Closure* done) override;
    void remove_range(const std::string& table, const std::string& begin_key,
                      const std::string& end_key, raft::Closure* done) override;
    KVStorageWriteBatch* new_batch() override;
    void write(KVStorageWriteBatch* batch, raft::Closure* done) override;
    bool is_leader() override;
    base::EndPoint get_leader() override;
    KVStorage* new_instance() override;
    // Opens (creating when missing) the database with every table and registers the store with
    // the replica. EINVAL for a missing replica, an empty path or a table named "default"; EIO
    // when RocksDB cannot open it.
    base::Status init(const KVStorageOptions& options) override;

    // The index of the last entry applied to the live database.
    int64_t applied_index() const { return _applied_index.load(std::memory_order_acquire); }
    // Entries applied, and entries skipped as already applied, since init.
    int64_t applied_entry_count() const { return _applied_entry_count.load(); }
    int64_t skipped_entry_count() const { return _skipped_entry_count.load(); }
    // Snapshots that replaced the live database since init.
    int64_t loaded_snapshot_count() const { return _loaded_snapshot_count.load(); }
    // The live database folder (for tools that read it, such as ldb).
    std::string database_path();

    // RaftStateMachine.
    void on_apply(LogEntryAndClosure* entries, size_t count) override;
    void on_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) override;
    void on_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) override;
    void on_leader_start(int64_t term) override;
    void on_leader_stop(const base::Status& status) override;
    RaftSnapshotFilter& snapshot_filter() override { return _filter; }

    // One open database with its column families; closed when the last user lets go.
    struct Database;

private:
    std::shared_ptr<Database> database();
    // Opens the database in folder, creating it and the tables when missing.
    base::Status open_database(const std::string& folder, std::shared_ptr<Database>* out);
    base::Status load_checkpoint(const std::string& checkpoint, int64_t snapshot_index);

    KVStorageOptions _options;
    RaftSnapshotPrefixFilter _filter;
    // Guards _database: readers copy the pointer, a snapshot load replaces it.
    mutable std::shared_mutex _database_mutex;
    std::shared_ptr<Database> _database;
    int64_t _generation;
    std::atomic<int64_t> _applied_index;
    // The term in which this replica became leader and applied everything before it; 0 when not
    // leading.
    std::atomic<int64_t> _leader_term;
    std::atomic<int64_t> _applied_entry_count;
    std::atomic<int64_t> _skipped_entry_count;
    std::atomic<int64_t> _loaded_snapshot_count;
    std::atomic<bool> _is_stopped;
    // A write of the database failed: nothing more is applied until a restart.
    std::atomic<bool> _has_failed_write;
};

}  // namespace tovrafs
