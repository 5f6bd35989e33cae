#include "metaserver/rocksdb_kv_storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/utilities/checkpoint.h>
#include <rocksdb/write_batch.h>

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "common/text_helpers.h"
#include "metaserver/raft_replica.h"
#include "proto/kv_storage.pb.h"
#include "proto/raft/raft.pb.h"
#include "raft/util.h"

namespace tovrafs {

const char* const RocksDBKVStorage::kSnapshotPrefix = "kv_store/";

namespace {

// The key of the default column family that holds the index of the last applied entry.
const char kAppliedIndexKey[] = "raft_applied_index";
const char kSnapshotFolder[] = "kv_store";

std::string encode_index(int64_t index) {
    char buffer[8];
    for (int i = 0; i < 8; ++i) {
        buffer[i] = static_cast<char>(static_cast<uint64_t>(index) >> (56 - 8 * i));
    }
    return std::string(buffer, sizeof(buffer));
}

int64_t decode_index(const std::string& bytes) {
    if (bytes.size() != 8) {
        return 0;
    }
    uint64_t value = 0;
    for (unsigned char byte : bytes) {
        value = (value << 8) | byte;
    }
    return static_cast<int64_t>(value);
}

bool list_folder(const std::string& folder, std::vector<std::string>* names) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names->push_back(name);
        }
    }
    closedir(dir);
    return true;
}

void remove_folder(const std::string& folder) {
    std::vector<std::string> names;
    if (!list_folder(folder, &names)) {
        return;
    }
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            remove_folder(path);
        } else if (unlink(path.c_str()) != 0) {
            PLOG(WARNING) << "fail to remove " << path;
        }
    }
    if (rmdir(folder.c_str()) != 0) {
        PLOG(WARNING) << "fail to remove " << folder;
    }
}

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.flush();
    return in.good() && out.good();
}

bool sync_path(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool is_synced = fsync(fd) == 0;
    close(fd);
    return is_synced;
}

// Writes "current" naming folder_name, atomically through a rename.
bool write_current(const std::string& path, const std::string& folder_name) {
    const std::string temp = path + "/current.tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << folder_name << "\n";
        out.flush();
        if (!out.good()) {
            return false;
        }
    }
    return sync_path(temp) && rename(temp.c_str(), (path + "/current").c_str()) == 0 &&
           sync_path(path);
}

std::string read_current(const std::string& path) {
    std::ifstream in(path + "/current");
    std::string name;
    std::getline(in, name);
    return name;
}

base::Status to_status(const rocksdb::Status& status) {
    if (status.ok()) {
        return base::Status::OK();
    }
    if (status.IsNotFound()) {
        return base::Status(ENOENT, status.ToString());
    }
    return base::Status(EIO, status.ToString());
}

class RocksDBWriteBatch : public KVStorageWriteBatch {
public:
    void put(const std::string& table, const std::string& key,
             const base::IOBuf& value) override {
        KVStorageChangeRecord* change = log.add_changes();
        change->set_type(KVStorageChangeBatch::PUT);
        change->set_table(table);
        change->set_key(key);
        change->set_value(value.to_string());
    }
    void remove(const std::string& table, const std::string& key) override {
        KVStorageChangeRecord* change = log.add_changes();
        change->set_type(KVStorageChangeBatch::REMOVE);
        change->set_table(table);
        change->set_key(key);
    }
    void remove_range(const std::string& table, const std::string& begin_key,
                      const std::string& end_key) override {
        KVStorageChangeRecord* change = log.add_changes();
        change->set_type(KVStorageChangeBatch::REMOVE_RANGE);
        change->set_table(table);
        change->set_key(begin_key);
        change->set_end_key(end_key);
    }
    void set_user_meta(const base::IOBuf& user_meta) override {
        meta.set_user_meta(user_meta.to_string());
    }
    void set_token(int64_t value) override { token = value; }
    void set_barrier() override { meta.set_barrier(true); }

    KVStorageLogMeta meta;
    KVStorageLog log;
    int64_t token = -1;
};

class RocksDBChangeBatch : public KVStorageChangeBatch {
public:
    size_t count() const override { return changes.size(); }
    const Change& change(size_t i) const override { return changes[i]; }
    KVStorageChangeBatch* release() override { return new RocksDBChangeBatch(*this); }
    const base::IOBuf& user_meta() const override { return meta; }

    std::vector<Change> changes;
    base::IOBuf meta;
};

// The applied batches of one pass, for the change capture.
class AppliedBatches : public KVStorageChangeCapture::Iterator {
public:
    struct Item {
        int64_t index = 0;
        RocksDBChangeBatch changes;
        raft::Closure* done = nullptr;
    };

    bool valid() const override { return _position < items.size(); }
    void next() override { ++_position; }
    int64_t index() const override { return items[_position].index; }
    KVStorageChangeBatch& changes() override { return items[_position].changes; }
    raft::Closure* done() override { return items[_position].done; }

    std::vector<Item> items;

private:
    size_t _position = 0;
};

}  // namespace

struct RocksDBKVStorage::Database {
    std::string folder;
    rocksdb::DB* db = nullptr;
    rocksdb::ColumnFamilyHandle* meta_handle = nullptr;
    std::map<std::string, rocksdb::ColumnFamilyHandle*> tables;
    // Removed when the last user lets go: an older generation replaced by a snapshot load.
    bool is_retired = false;

    ~Database() {
        if (db != nullptr) {
            for (auto& table : tables) {
                db->DestroyColumnFamilyHandle(table.second);
            }
            db->DestroyColumnFamilyHandle(meta_handle);
            db->Close();
            delete db;
        }
        if (is_retired) {
            remove_folder(folder);
        }
    }

    rocksdb::ColumnFamilyHandle* table(const std::string& name) const {
        auto found = tables.find(name);
        return found != tables.end() ? found->second : nullptr;
    }
};

namespace {

class RocksDBIterator : public KVStorageIterator {
public:
    RocksDBIterator(std::shared_ptr<RocksDBKVStorage::Database> database,
                    rocksdb::ColumnFamilyHandle* handle, const rocksdb::ReadOptions& options)
        : _database(std::move(database)), _handle(handle), _options(options) {
        refresh();
    }

    bool valid() const override { return _iterator->Valid(); }
    base::Status status() const override { return to_status(_iterator->status()); }
    void seek_to_first() override { _iterator->SeekToFirst(); }
    void seek(const std::string& key) override { _iterator->Seek(key); }
    void refresh() override {
        _iterator.reset(_database->db->NewIterator(_options, _handle));
    }
    void next() override { _iterator->Next(); }
    std::string key() const override { return _iterator->key().ToString(); }
    base::IOBuf value() const override {
        base::IOBuf value;
        const rocksdb::Slice slice = _iterator->value();
        value.append(slice.data(), slice.size());
        return value;
    }
    const char* raw_value() const override { return _iterator->value().data(); }
    size_t value_size() const override { return _iterator->value().size(); }

private:
    // Keeps the database open while the iterator lives, across a snapshot load.
    std::shared_ptr<RocksDBKVStorage::Database> _database;
    rocksdb::ColumnFamilyHandle* _handle;
    rocksdb::ReadOptions _options;
    std::unique_ptr<rocksdb::Iterator> _iterator;
};

}  // namespace

RocksDBKVStorage::RocksDBKVStorage()
    : _filter(kSnapshotPrefix),
      _generation(0),
      _applied_index(0),
      _leader_term(0),
      _applied_entry_count(0),
      _skipped_entry_count(0),
      _loaded_snapshot_count(0),
      _is_stopped(false),
      _has_failed_write(false) {
    set_name("rocksdb_kv_storage");
}

RocksDBKVStorage::~RocksDBKVStorage() {}

KVStorage* RocksDBKVStorage::new_instance() { return new RocksDBKVStorage; }

std::shared_ptr<RocksDBKVStorage::Database> RocksDBKVStorage::database() {
    std::shared_lock<std::shared_mutex> lock(_database_mutex);
    return _database;
}

std::string RocksDBKVStorage::database_path() {
    std::shared_ptr<Database> db = database();
    return db != nullptr ? db->folder : std::string();
}

base::Status RocksDBKVStorage::open_database(const std::string& folder,
                                             std::shared_ptr<Database>* out) {
    rocksdb::DBOptions db_options;
    db_options.create_if_missing = true;
    db_options.create_missing_column_families = true;
    std::vector<rocksdb::ColumnFamilyDescriptor> families;
    families.emplace_back(rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions());
    for (const std::string& table : _options.tables) {
        families.emplace_back(table, rocksdb::ColumnFamilyOptions());
    }
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* db = nullptr;
    const rocksdb::Status status = rocksdb::DB::Open(db_options, folder, families, &handles, &db);
    if (!status.ok()) {
        LOG(ERROR) << "fail to open rocksdb at " << folder << ": " << status.ToString();
        return base::Status(EIO, "Fail to open rocksdb at %s: %s", folder.c_str(),
                            status.ToString().c_str());
    }
    std::shared_ptr<Database> database = std::make_shared<Database>();
    database->folder = folder;
    database->db = db;
    database->meta_handle = handles[0];
    for (size_t i = 0; i < _options.tables.size(); ++i) {
        database->tables[_options.tables[i]] = handles[i + 1];
    }
    *out = std::move(database);
    return base::Status::OK();
}

base::Status RocksDBKVStorage::init(const KVStorageOptions& options) {
    if (options.replica == nullptr || options.path.empty()) {
        return base::Status(EINVAL, "A replica and a path are required");
    }
    for (const std::string& table : options.tables) {
        if (table.empty() || table == rocksdb::kDefaultColumnFamilyName) {
            return base::Status(EINVAL, "Invalid table name `%s'", table.c_str());
        }
    }
    _options = options;
    if (mkdir(options.path.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Status(errno, "Fail to create %s: %m", options.path.c_str());
    }
    std::string current = read_current(options.path);
    if (current.empty() || sscanf(current.c_str(), "db.%ld", &_generation) != 1) {
        _generation = 1;
        current = "db.1";
        if (!write_current(options.path, current)) {
            return base::Status(EIO, "Fail to write %s/current", options.path.c_str());
        }
    }
    std::shared_ptr<Database> opened;
    base::Status status = open_database(options.path + "/" + current, &opened);
    if (!status.ok()) {
        return status;
    }
    std::string stored;
    const rocksdb::Status read =
        opened->db->Get(rocksdb::ReadOptions(), opened->meta_handle, kAppliedIndexKey, &stored);
    if (!read.ok() && !read.IsNotFound()) {
        return to_status(read);
    }
    _applied_index.store(read.ok() ? decode_index(stored) : 0);
    {
        std::unique_lock<std::shared_mutex> lock(_database_mutex);
        _database = std::move(opened);
    }
    RaftStateMachineOptions registration;
    registration.sm = this;
    registration.log_categories.push_back(RAFT_LOG_CATEGORY_KV_STORAGE);
    return options.replica->add_state_machine(registration);
}

void RocksDBKVStorage::stop() { _is_stopped.store(true); }

void RocksDBKVStorage::join() {}

base::Status RocksDBKVStorage::get(const std::string& table, const std::string& key,
                                   base::IOBuf* value) {
    return get(KVStorageReadOptions(), table, key, value);
}

base::Status RocksDBKVStorage::get(const KVStorageReadOptions& options, const std::string& table,
                                   const std::string& key, base::IOBuf* value) {
    std::shared_ptr<Database> db = database();
    rocksdb::ColumnFamilyHandle* handle = db != nullptr ? db->table(table) : nullptr;
    if (handle == nullptr) {
        return base::Status(EINVAL, "No table `%s'", table.c_str());
    }
    rocksdb::ReadOptions read_options;
    read_options.ignore_range_deletions = options.ignore_range_deletions;
    rocksdb::PinnableSlice found;
    const rocksdb::Status status = db->db->Get(read_options, handle, key, &found);
    if (!status.ok()) {
        return to_status(status);
    }
    value->clear();
    value->append(found.data(), found.size());
    return base::Status::OK();
}

KVStorageIterator* RocksDBKVStorage::new_iterator(const std::string& table) {
    return new_iterator(KVStorageReadOptions(), table);
}

KVStorageIterator* RocksDBKVStorage::new_iterator(const KVStorageReadOptions& options,
                                                  const std::string& table) {
    std::shared_ptr<Database> db = database();
    rocksdb::ColumnFamilyHandle* handle = db != nullptr ? db->table(table) : nullptr;
    if (handle == nullptr) {
        return nullptr;
    }
    rocksdb::ReadOptions read_options;
    read_options.ignore_range_deletions = options.ignore_range_deletions;
    return new RocksDBIterator(std::move(db), handle, read_options);
}

namespace {

// The batch of a one-change write: freed when the writer's closure has run.
class SingleWriteDone : public raft::Closure {
public:
    explicit SingleWriteDone(raft::Closure* done) : _done(done) {}
    void Run() override {
        if (_done != nullptr) {
            _done->status() = status();
            _done->Run();
        }
        delete this;
    }
    RocksDBWriteBatch batch;

private:
    raft::Closure* _done;
};

}  // namespace

void RocksDBKVStorage::put(const std::string& table, const std::string& key,
                           const base::IOBuf& value, raft::Closure* done) {
    SingleWriteDone* single = new SingleWriteDone(done);
    single->batch.put(table, key, value);
    write(&single->batch, single);
}

void RocksDBKVStorage::remove(const std::string& table, const std::string& key,
                              raft::Closure* done) {
    SingleWriteDone* single = new SingleWriteDone(done);
    single->batch.remove(table, key);
    write(&single->batch, single);
}

void RocksDBKVStorage::remove_range(const std::string& table, const std::string& begin_key,
                                    const std::string& end_key, raft::Closure* done) {
    SingleWriteDone* single = new SingleWriteDone(done);
    single->batch.remove_range(table, begin_key, end_key);
    write(&single->batch, single);
}

KVStorageWriteBatch* RocksDBKVStorage::new_batch() { return new RocksDBWriteBatch; }

void RocksDBKVStorage::write(KVStorageWriteBatch* batch, raft::Closure* done) {
    RocksDBWriteBatch* const rocksdb_batch = dynamic_cast<RocksDBWriteBatch*>(batch);
    base::Status refusal;
    if (rocksdb_batch == nullptr) {
        refusal.set_error(EINVAL, "Not a batch of this store");
    } else if (_options.replica == nullptr) {
        refusal.set_error(EINVAL, "Store is not initialized");
    } else if (_is_stopped.load()) {
        refusal.set_error(EPERM, "Store is stopped");
    } else {
        for (const KVStorageChangeRecord& change : rocksdb_batch->log.changes()) {
            if (std::find(_options.tables.begin(), _options.tables.end(), change.table()) ==
                _options.tables.end()) {
                refusal.set_error(EINVAL, "No table `%s'", change.table().c_str());
                break;
            }
        }
    }
    if (!refusal.ok()) {
        if (done != nullptr) {
            done->status() = refusal;
            raft::run_closure_in_zthread(done);
        }
        return;
    }
    LogOptions log_options;
    log_options.category = RAFT_LOG_CATEGORY_KV_STORAGE;
    log_options.timestamp = static_cast<int64_t>(::time(nullptr));
    log_options.expected_term = rocksdb_batch->token;
    base::Status status;
    if (!serialize_message_to_iobuf(&rocksdb_batch->meta, &log_options.user_meta, &status) ||
        !serialize_message_to_iobuf(&rocksdb_batch->log, &log_options.data, &status)) {
        if (done != nullptr) {
            done->status() = status;
            raft::run_closure_in_zthread(done);
        }
        return;
    }
    _options.replica->apply(log_options, done);
}

bool RocksDBKVStorage::is_leader() {
    const int64_t leader_term = _leader_term.load(std::memory_order_acquire);
    return leader_term != 0 && _options.replica != nullptr && _options.replica->is_leader() &&
           _options.replica->term() == leader_term;
}

base::EndPoint RocksDBKVStorage::get_leader() {
    return _options.replica != nullptr ? _options.replica->leader_id().addr : base::EndPoint();
}

void RocksDBKVStorage::on_apply(LogEntryAndClosure* entries, size_t count) {
    std::shared_ptr<Database> db = database();
    AppliedBatches applied;
    applied.items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        LogEntry* entry = entries[i].log_entry;
        raft::Closure* done = entries[i].done;
        if (_has_failed_write.load()) {
            // An earlier entry is missing from the database: applying later ones over the hole
            // would make this replica differ from the others.
            if (done != nullptr) {
                done->status().set_error(EIO, "Key-value store failed an earlier write");
                raft::run_closure_in_zthread(done);
            }
            continue;
        }
        if (entry->index <= _applied_index.load(std::memory_order_acquire)) {
            // Already in the database: a replay after a restart.
            ++_skipped_entry_count;
            if (done != nullptr) {
                raft::run_closure_in_zthread(done);
            }
            continue;
        }
        KVStorageLogMeta meta;
        KVStorageLog log;
        base::Status status;
        if (!parse_message_from_iobuf(&meta, entry->user_meta, &status) ||
            !parse_message_from_iobuf(&log, entry->data, &status)) {
            LOG(ERROR) << "fail to parse the key-value entry at index " << entry->index
                       << ", skipped: " << status;
        }
        rocksdb::WriteBatch batch;
        RocksDBChangeBatch changes;
        for (const KVStorageChangeRecord& record : log.changes()) {
            rocksdb::ColumnFamilyHandle* handle = db->table(record.table());
            if (handle == nullptr) {
                LOG(ERROR) << "entry " << entry->index << " names unknown table "
                           << record.table() << ", change skipped";
                continue;
            }
            KVStorageChangeBatch::Change change;
            change.type = static_cast<KVStorageChangeBatch::ChangeType>(record.type());
            change.table = record.table();
            change.key = record.key();
            switch (record.type()) {
            case KVStorageChangeBatch::PUT:
                batch.Put(handle, record.key(), record.value());
                change.value.append(record.value());
                break;
            case KVStorageChangeBatch::REMOVE:
                batch.Delete(handle, record.key());
                break;
            case KVStorageChangeBatch::REMOVE_RANGE:
                batch.DeleteRange(handle, record.key(), record.end_key());
                change.end_key = record.end_key();
                break;
            default:
                LOG(ERROR) << "entry " << entry->index << " has unknown change type "
                           << record.type() << ", change skipped";
                continue;
            }
            changes.changes.push_back(std::move(change));
        }
        batch.Put(db->meta_handle, kAppliedIndexKey, encode_index(entry->index));
        const rocksdb::Status written = db->db->Write(rocksdb::WriteOptions(), &batch);
        if (!written.ok()) {
            // The index stays where it was and every later entry fails the same way: a restart
            // replays them from here.
            _has_failed_write.store(true);
            LOG(ERROR) << "fail to write entry " << entry->index << " to rocksdb: "
                       << written.ToString();
            if (done != nullptr) {
                done->status().set_error(EIO, "Fail to write rocksdb: %s",
                                         written.ToString().c_str());
                raft::run_closure_in_zthread(done);
            }
            continue;
        }
        _applied_index.store(entry->index, std::memory_order_release);
        ++_applied_entry_count;
        changes.meta.append(meta.user_meta());
        if (_options.change_capture == nullptr) {
            if (done != nullptr) {
                raft::run_closure_in_zthread(done);
            }
            continue;
        }
        applied.items.emplace_back();
        applied.items.back().index = entry->index;
        applied.items.back().changes = std::move(changes);
        applied.items.back().done = done;
    }
    if (_options.change_capture != nullptr && !applied.items.empty()) {
        _options.change_capture->on_change(applied);
    }
}

void RocksDBKVStorage::on_snapshot_save(RaftSnapshotWriter* writer, raft::Closure* done) {
    std::shared_ptr<Database> db = database();
    const std::string folder = writer->get_path() + "/" + kSnapshotFolder;
    rocksdb::Checkpoint* checkpoint = nullptr;
    rocksdb::Status status = rocksdb::Checkpoint::Create(db->db, &checkpoint);
    if (status.ok()) {
        status = checkpoint->CreateCheckpoint(folder);
        delete checkpoint;
    }
    if (!status.ok()) {
        LOG(ERROR) << "fail to create a rocksdb checkpoint in " << folder << ": "
                   << status.ToString();
        done->status().set_error(EIO, "Fail to create checkpoint: %s", status.ToString().c_str());
        done->Run();
        return;
    }
    std::vector<std::string> names;
    list_folder(folder, &names);
    for (const std::string& name : names) {
        if (!sync_path(folder + "/" + name) || writer->add_file(kSnapshotPrefix + name) != 0) {
            done->status().set_error(EIO, "Fail to add snapshot file %s", name.c_str());
            break;
        }
    }
    if (done->status().ok() && !sync_path(folder)) {
        done->status().set_error(EIO, "Fail to sync %s", folder.c_str());
    }
    done->Run();
}

base::Status RocksDBKVStorage::load_checkpoint(const std::string& checkpoint,
                                               int64_t snapshot_index) {
    const int64_t generation = _generation + 1;
    const std::string folder_name = "db." + std::to_string(generation);
    const std::string folder = _options.path + "/" + folder_name;
    remove_folder(folder);
    if (mkdir(folder.c_str(), 0755) != 0) {
        return base::Status(errno, "Fail to create %s: %m", folder.c_str());
    }
    std::vector<std::string> names;
    if (!list_folder(checkpoint, &names)) {
        return base::Status(ENOENT, "Snapshot has no %s", kSnapshotFolder);
    }
    for (const std::string& name : names) {
        const std::string from = checkpoint + "/" + name;
        const std::string to = folder + "/" + name;
        // Table files never change once written and may be shared; the others (manifest, logs,
        // current) are rewritten by an open database, so the snapshot keeps its own copies.
        const bool is_table = name.size() > 4 && name.compare(name.size() - 4, 4, ".sst") == 0;
        const bool is_copied =
            (is_table && link(from.c_str(), to.c_str()) == 0) || copy_file(from, to);
        if (!is_copied || !sync_path(to)) {
            return base::Status(EIO, "Fail to copy %s", from.c_str());
        }
    }
    std::shared_ptr<Database> opened;
    base::Status status = open_database(folder, &opened);
    if (!status.ok()) {
        return status;
    }
    std::string stored;
    const rocksdb::Status read =
        opened->db->Get(rocksdb::ReadOptions(), opened->meta_handle, kAppliedIndexKey, &stored);
    const int64_t loaded_index = read.ok() ? decode_index(stored) : 0;
    if (!write_current(_options.path, folder_name)) {
        return base::Status(EIO, "Fail to switch %s/current", _options.path.c_str());
    }
    std::shared_ptr<Database> retired;
    {
        std::unique_lock<std::shared_mutex> lock(_database_mutex);
        retired = std::move(_database);
        _database = std::move(opened);
    }
    if (retired != nullptr) {
        retired->is_retired = true;
    }
    _generation = generation;
    _applied_index.store(loaded_index, std::memory_order_release);
    ++_loaded_snapshot_count;
    LOG(NOTICE) << "loaded key-value snapshot at index " << snapshot_index
                << ", database applied index " << loaded_index << " in " << folder;
    return base::Status::OK();
}

void RocksDBKVStorage::on_snapshot_load(RaftSnapshotReader* reader, raft::Closure* done) {
    raft::SnapshotMeta meta;
    if (reader->load_meta(&meta) != 0) {
        done->status().set_error(EIO, "Fail to load snapshot meta");
        done->Run();
        return;
    }
    const int64_t snapshot_index = meta.last_included_index();
    if (applied_index() >= snapshot_index) {
        // Everything in the snapshot is applied here already (a restart loads the newest
        // snapshot, which is older than the live database): keep the live state, whose later
        // entries are skipped when the log replays them.
        LOG(NOTICE) << "keep the key-value database at index " << applied_index()
                    << " over the snapshot at index " << snapshot_index;
        done->Run();
        return;
    }
    base::Status status =
        load_checkpoint(reader->get_path() + "/" + kSnapshotFolder, snapshot_index);
    if (!status.ok()) {
        LOG(ERROR) << "fail to load the key-value snapshot: " << status;
        done->status() = status;
        done->Run();
        return;
    }
    if (_options.change_capture != nullptr) {
        _options.change_capture->on_load(this);
    }
    done->Run();
}

void RocksDBKVStorage::on_leader_start(int64_t term) {
    _leader_term.store(term, std::memory_order_release);
    if (_options.change_capture != nullptr) {
        _options.change_capture->on_leader_start(term);
    }
}

void RocksDBKVStorage::on_leader_stop(const base::Status& status) {
    _leader_term.store(0, std::memory_order_release);
    if (_options.change_capture != nullptr) {
        _options.change_capture->on_leader_stop();
    }
}

base::Status KVStorage::open(const std::string& engine, const KVStorageOptions& options,
                             KVStorage** storage) {
    *storage = nullptr;
    if (engine != "rocksdb") {
        return base::Status(EINVAL, "Unknown key-value engine `%s'", engine.c_str());
    }
    std::unique_ptr<KVStorage> created(new RocksDBKVStorage);
    base::Status status = created->init(options);
    if (!status.ok()) {
        return status;
    }
    *storage = created.release();
    return base::Status::OK();
}

}  // namespace tovrafs
