// MemoryKVStorage: a KVStorage of the iterator tests, its tables kept in ordered maps in memory.
// An iterator sees the table as it was at its creation or last refresh(); a key can be made to
// fail, and the store counts the seeks and refreshes of its iterators. Only the reads and
// direct writes the iterators' tests need are offered; the rest refuses with ENOTSUP.

#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "metaserver/kv_storage.h"

namespace tovrafs {

class MemoryKVStorage : public KVStorage {
public:
    typedef std::map<std::string, std::string> Table;

    // The tables that exist; new_iterator of another gives null.
    explicit MemoryKVStorage(std::initializer_list<const char*> tables);

    void set(const std::string& table, const std::string& key, const std::string& value);
    void erase(const std::string& table, const std::string& key);
    // An iterator that reaches key (by seek or next) turns invalid with status.
    void fail_at(const std::string& key, const base::Status& status);
    int seeks() const { return _seeks; }
    int refreshes() const { return _refreshes; }

    void stop() override {}
    void join() override {}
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
    KVStorageWriteBatch* new_batch() override { return nullptr; }
    void write(KVStorageWriteBatch* batch, raft::Closure* done) override;
    bool is_leader() override { return true; }
    base::EndPoint get_leader() override { return base::EndPoint(); }
    KVStorage* new_instance() override { return nullptr; }
    base::Status init(const KVStorageOptions& options) override;

private:
    class Iterator;
    friend class Iterator;

    std::shared_ptr<const Table> snapshot(const std::string& table);
    void refuse(raft::Closure* done);

    std::mutex _mutex;
    std::map<std::string, std::shared_ptr<const Table>> _tables;
    std::map<std::string, base::Status> _failures;
    int _seeks = 0;
    int _refreshes = 0;
};

}  // namespace tovrafs
