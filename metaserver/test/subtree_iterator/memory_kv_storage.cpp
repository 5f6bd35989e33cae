#include "metaserver/test/subtree_iterator/memory_kv_storage.h"

#include <errno.h>

#include "raft/util.h"

namespace tovrafs {

class MemoryKVStorage::Iterator : public KVStorageIterator {
public:
    Iterator(MemoryKVStorage* storage, const std::string& table)
        : _storage(storage), _table_name(table), _table(storage->snapshot(table)),
          _position(_table->end()) {}

    bool valid() const override { return _status.ok() && _position != _table->end(); }
    base::Status status() const override { return _status; }
    void seek_to_first() override { arrive(_table->begin()); }
    void seek(const std::string& key) override {
        {
            std::lock_guard<std::mutex> guard(_storage->_mutex);
            ++_storage->_seeks;
        }
        arrive(_table->lower_bound(key));
    }
    void refresh() override {
        {
            std::lock_guard<std::mutex> guard(_storage->_mutex);
            ++_storage->_refreshes;
        }
        _table = _storage->snapshot(_table_name);
        _position = _table->end();
    }
    void next() override { arrive(std::next(_position)); }
    std::string key() const override { return _position->first; }
    base::IOBuf value() const override {
        base::IOBuf buf;
        buf.append(_position->second);
        return buf;
    }
    const char* raw_value() const override { return _position->second.data(); }
    size_t value_size() const override { return _position->second.size(); }

private:
    void arrive(Table::const_iterator position) {
        _position = position;
        if (_position == _table->end()) {
            return;
        }
        std::lock_guard<std::mutex> guard(_storage->_mutex);
        auto failure = _storage->_failures.find(_position->first);
        if (failure != _storage->_failures.end()) {
            _status = failure->second;
        }
    }

    MemoryKVStorage* _storage;
    std::string _table_name;
    std::shared_ptr<const Table> _table;
    Table::const_iterator _position;
    base::Status _status;
};

MemoryKVStorage::MemoryKVStorage(std::initializer_list<const char*> tables) {
    for (const char* table : tables) {
        _tables[table] = std::make_shared<const Table>();
    }
}

std::shared_ptr<const MemoryKVStorage::Table> MemoryKVStorage::snapshot(const std::string& table) {
    std::lock_guard<std::mutex> guard(_mutex);
    return _tables.at(table);
}

void MemoryKVStorage::set(const std::string& table, const std::string& key,
                          const std::string& value) {
    std::lock_guard<std::mutex> guard(_mutex);
    auto copy = std::make_shared<Table>(*_tables.at(table));
    (*copy)[key] = value;
    _tables[table] = copy;
}

void MemoryKVStorage::erase(const std::string& table, const std::string& key) {
    std::lock_guard<std::mutex> guard(_mutex);
    auto copy = std::make_shared<Table>(*_tables.at(table));
    copy->erase(key);
    _tables[table] = copy;
}

void MemoryKVStorage::fail_at(const std::string& key, const base::Status& status) {
    std::lock_guard<std::mutex> guard(_mutex);
    _failures[key] = status;
}

base::Status MemoryKVStorage::get(const std::string& table, const std::string& key,
                                  base::IOBuf* value) {
    std::shared_ptr<const Table> snap;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        auto found = _tables.find(table);
        if (found == _tables.end()) {
            return base::Status(EINVAL, "no table");
        }
        snap = found->second;
    }
    auto entry = snap->find(key);
    if (entry == snap->end()) {
        return base::Status(ENOENT, "no key");
    }
    value->clear();
    value->append(entry->second);
    return base::Status::OK();
}

base::Status MemoryKVStorage::get(const KVStorageReadOptions&, const std::string& table,
                                  const std::string& key, base::IOBuf* value) {
    return get(table, key, value);
}

KVStorageIterator* MemoryKVStorage::new_iterator(const std::string& table) {
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_tables.count(table) == 0) {
            return nullptr;
        }
    }
    return new Iterator(this, table);
}

KVStorageIterator* MemoryKVStorage::new_iterator(const KVStorageReadOptions&,
                                                 const std::string& table) {
    return new_iterator(table);
}

void MemoryKVStorage::refuse(raft::Closure* done) {
    if (done != nullptr) {
        done->status().set_error(ENOTSUP, "not offered by the test store");
        done->Run();
    }
}

void MemoryKVStorage::put(const std::string&, const std::string&, const base::IOBuf&,
                          raft::Closure* done) {
    refuse(done);
}

void MemoryKVStorage::remove(const std::string&, const std::string&, raft::Closure* done) {
    refuse(done);
}

void MemoryKVStorage::remove_range(const std::string&, const std::string&, const std::string&,
                                   raft::Closure* done) {
    refuse(done);
}

void MemoryKVStorage::write(KVStorageWriteBatch*, raft::Closure* done) { refuse(done); }

base::Status MemoryKVStorage::init(const KVStorageOptions&) {
    return base::Status(ENOTSUP, "not offered by the test store");
}

}  // namespace tovrafs
