// The metadata server's ordered, replicated key-value store of named tables, as its users see it:
// KVStorage with its iterator, write batch, change batch and change capture. Keys are byte strings
// in unsigned byte-wise order; remove_range removes the keys k with begin <= k < end.
//
// Writes go through write(): the batch is replicated as one change and applied on every replica
// in the order of the write calls; then the change capture receives the applied changes and, on
// the writing replica only, the writer's closure, which the capture runs (without a capture the
// store runs it). A batch that is not applied gets its closure run once with the failure.
//
// Reads see the local replica's applied state. Thread-safe unless said otherwise.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "base/endpoint.h"
#include "base/iobuf.h"
#include "base/status.h"

namespace raft {
class Closure;
}  // namespace raft

namespace tovrafs {

class KVStorage;
class RaftReplica;

struct KVStorageReadOptions {
    // Reads may skip the effect of range removals (a faster, possibly stale view of removed keys).
    bool ignore_range_deletions = false;
};

// Walks one table. Owned by the caller; not thread-safe. Keeps a consistent view of the table as
// of its creation (or its last refresh()).
class KVStorageIterator {
public:
    virtual ~KVStorageIterator() {}
    virtual bool valid() const = 0;
    // OK at a normal end; the error after a failed read.
    virtual base::Status status() const = 0;
    virtual void seek_to_first() = 0;
    // The first key not less than key.
    virtual void seek(const std::string& key) = 0;
    // Takes the table's current state; the position is lost (seek again).
    virtual void refresh() = 0;
    virtual void next() = 0;
    virtual std::string key() const = 0;
    virtual base::IOBuf value() const = 0;
    // Valid until the iterator moves.
    virtual const char* raw_value() const = 0;
    virtual size_t value_size() const = 0;
};

// Changes that are replicated as one. Owned by the caller; must stay alive until the closure
// handed to write() with it has run. Not thread-safe.
class KVStorageWriteBatch {
public:
    virtual ~KVStorageWriteBatch() {}
    virtual void put(const std::string& table, const std::string& key,
                     const base::IOBuf& value) = 0;
    virtual void remove(const std::string& table, const std::string& key) = 0;
    virtual void remove_range(const std::string& table, const std::string& begin_key,
                              const std::string& end_key) = 0;
    virtual void set_user_meta(const base::IOBuf& user_meta) = 0;
    // The leader term under which the batch was prepared: the batch is refused unless the group's
    // leader is still in that term. Without a token any term is accepted.
    virtual void set_token(int64_t token) = 0;
    virtual void set_barrier() = 0;
};

// The changes of one applied batch, as the change capture receives them.
class KVStorageChangeBatch {
public:
    enum ChangeType { PUT = 0, REMOVE = 1, REMOVE_RANGE = 2 };
    struct Change {
        ChangeType type = PUT;
        std::string table;
        // PUT and REMOVE: key; REMOVE_RANGE: begin_key.
        std::string key;
        base::IOBuf value;
        std::string end_key;
    };

    virtual ~KVStorageChangeBatch() {}
    virtual size_t count() const = 0;
    virtual const Change& change(size_t i) const = 0;
    // A copy owned by the caller, to keep after on_change returns.
    virtual KVStorageChangeBatch* release() = 0;
    virtual const base::IOBuf& user_meta() const = 0;
};

// Receives what the store applies. Called from the replica's state-machine thread, one call at a
// time, in log order.
class KVStorageChangeCapture {
public:
    // The applied batches of one pass.
    class Iterator {
    public:
        virtual ~Iterator() {}
        virtual bool valid() const = 0;
        virtual void next() = 0;
        virtual int64_t index() const = 0;
        virtual KVStorageChangeBatch& changes() = 0;
        // The writer's closure on the writing replica (the capture runs it), else null.
        virtual raft::Closure* done() = 0;
    };

    virtual ~KVStorageChangeCapture() {}
    // The store's state was replaced by a snapshot.
    virtual void on_load(KVStorage* storage) = 0;
    virtual void on_change(Iterator& iter) = 0;
    virtual void on_leader_start(int64_t term) = 0;
    virtual void on_leader_stop() = 0;
};

struct KVStorageOptions {
    // Where the store keeps its database; not under the replica's Raft directories.
    std::string path;
    // Every table the store holds; others are refused.
    std::vector<std::string> tables;
    // The replica the store proposes through; it registers itself as the replica's machine of
    // category RAFT_LOG_CATEGORY_KV_STORAGE (before the replica starts).
    RaftReplica* replica = nullptr;
    // Not owned; may be null.
    KVStorageChangeCapture* change_capture = nullptr;
};

class KVStorage {
public:
    virtual ~KVStorage() {}

    virtual void stop() = 0;
    virtual void join() = 0;
    // OK with the value; ENOENT when absent; another code for a failed read.
    virtual base::Status get(const std::string& table, const std::string& key,
                             base::IOBuf* value) = 0;
    virtual base::Status get(const KVStorageReadOptions& options, const std::string& table,
                             const std::string& key, base::IOBuf* value) = 0;
    // A new iterator owned by the caller; null for an unknown table.
    virtual KVStorageIterator* new_iterator(const std::string& table) = 0;
    virtual KVStorageIterator* new_iterator(const KVStorageReadOptions& options,
                                            const std::string& table) = 0;
    // One-change writes; done gets the outcome.
    virtual void put(const std::string& table, const std::string& key, const base::IOBuf& value,
                     raft::Closure* done) = 0;
    virtual void remove(const std::string& table, const std::string& key,
                        raft::Closure* done) = 0;
    virtual void remove_range(const std::string& table, const std::string& begin_key,
                              const std::string& end_key, raft::Closure* done) = 0;
    // An empty batch owned by the caller.
    virtual KVStorageWriteBatch* new_batch() = 0;
    // Returns at once; done runs once the batch was applied (through the change capture) or
    // refused.
    virtual void write(KVStorageWriteBatch* batch, raft::Closure* done) = 0;
    // This replica leads with a valid lease and has applied everything committed before its term.
    virtual bool is_leader() = 0;
    // The leader's endpoint, ip 0 when none is known.
    virtual base::EndPoint get_leader() = 0;
    // A new store of the same engine, not initialised.
    virtual KVStorage* new_instance() = 0;
    virtual base::Status init(const KVStorageOptions& options) = 0;

    // A new initialised store of the named engine ("rocksdb"): OK, or EINVAL for an unknown
    // engine, or the engine's init failure (*storage is then null).
    static base::Status open(const std::string& engine, const KVStorageOptions& options,
                             KVStorage** storage);
};

}  // namespace tovrafs
