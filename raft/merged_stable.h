// The merged stable storage (URI scheme "local-merged"): the terms and votes of many Raft nodes of
// the process in one leveldb database, one key per node (its versioned group id, the bytes
// exactly) holding a StablePBMeta. Writes of all nodes that arrive together go to the database as
// one synced write batch, so one disk sync covers them all.
//
// - KVBasedMergedStableStorageImpl: one opened database with its write queue; reference-counted,
//   one per database path in the process.
// - StableStorageManager: the process-wide registry from a database path to its database, so
//   every storage naming the same path shares one database. Entries are never removed.
// - KVBasedMergedStableStorage: the StableStorage of one node over the shared database; makes the
//   asynchronous write synchronous.
// - StableMetaClosure: the completion of one write, which the writer waits on.
//
// A node without a key reads term 1 and the empty vote, which are written first.

#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include <gflags/gflags_declare.h>

#include "base/containers/doubly_buffered_data.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/singleton.h"
#include "raft/storage.h"
#include "raft/util.h"
#include "zthread/execution_queue.h"
#include "zthread/mutex.h"

namespace leveldb {
class DB;
class WriteBatch;
}  // namespace leveldb

namespace raft {

DECLARE_int32(raft_stable_meta_write_batch);

// Any thread may call every operation. init is serialised by a mutex; writes go through the one
// queue, whose consumer applies them in arrival order; reads and deletes go to the database from
// the caller's thread.
class KVBasedMergedStableStorageImpl
    : public base::RefCountedThreadSafe<KVBasedMergedStableStorageImpl> {
public:
    // Uninitialised: nothing is opened. Made by StableStorageManager::register_stable_storage.
    explicit KVBasedMergedStableStorageImpl(const std::string& path);

    // Opens the database (creating the directory, with its parents when
    // raft_create_parent_directories) and starts the write queue. OK, also at once when already
    // initialised; the base::File::Error value "Fail to create dir when init MergedStableStorage,
    // path: %s"; EIO "Fail to open db, path: %s, error: %s"; EINVAL "Fail to start
    // execution_queue, path: %s".
    virtual base::Status init();

    // Writes the pair of group, asynchronously: done (not null, not owned) runs exactly once in a
    // new zthread, OK once the value is synced to the database, EINVAL before init, EIO when the
    // queue refuses the task or the write fails.
    virtual void set_term_and_votedfor(const int64_t term, const PeerId& peer_id,
                                       const VersionedGroupId& group, Closure* done);
    // OK with the stored pair; term 1 and the empty vote for a group without a key (written
    // first); EINVAL before init or for a value that does not parse; EIO when the read fails.
    virtual base::Status get_term_and_votedfor(int64_t* term, PeerId* peer_id,
                                               const VersionedGroupId& group);
    // Deletes the group's key (none is fine): OK, EINVAL before init, EIO.
    virtual base::Status delete_meta(const VersionedGroupId& group);

    const std::string& path() const { return _path; }

protected:
    friend class base::RefCountedThreadSafe<KVBasedMergedStableStorageImpl>;
    // Stops and joins the write queue, then closes the database.
    virtual ~KVBasedMergedStableStorageImpl();

private:
    struct WriteTask {
        int64_t term;
        PeerId votedfor;
        VersionedGroupId vgid;
        Closure* done;  // not owned; always run exactly once
    };

    static int run(void* meta, zthread::TaskIterator<WriteTask>& iter);
    // Writes one batch and starts the closures of its tasks.
    void run_tasks(leveldb::WriteBatch* batch, Closure** dones, size_t size);

    zthread::ExecutionQueueId<WriteTask> _queue_id;
    zthread::Mutex _mutex;  // guards init
    bool _is_inited;
    std::string _path;
    leveldb::DB* _db;  // owned; null until init opens it
};

class StableStorageManager {
public:
    static StableStorageManager* GetInstance();

    // The database registered under exactly path, or null.
    scoped_refptr<KVBasedMergedStableStorageImpl> get_stable_storage(const std::string& path);
    // The database registered under path, registering an uninitialised one when there is none.
    // Never null.
    scoped_refptr<KVBasedMergedStableStorageImpl> register_stable_storage(const std::string& path);
    // Deletes vgid's key from the database registered under path: 0 (also when none is
    // registered), -1 when the delete fails.
    int remove_instance_from_stable_storage(const std::string& path, const VersionedGroupId& vgid);

private:
    friend struct DefaultSingletonTraits<StableStorageManager>;
    typedef std::map<std::string, scoped_refptr<KVBasedMergedStableStorageImpl>> StableStorageMap;
    typedef base::DoublyBufferedData<StableStorageMap> DoublyBufferedStableStorageMap;

    StableStorageManager() {}
    static size_t _add(StableStorageMap& map, const std::string& path,
                       const scoped_refptr<KVBasedMergedStableStorageImpl>& mss);

    DoublyBufferedStableStorageMap _ss_map;
};

// The StableStorage of one node. No lock of its own; the owner serialises its calls. A write blocks
// the calling thread (a zthread gives its worker back) until the value is synced.
class KVBasedMergedStableStorage : public StableStorage {
public:
    // Registers (without opening) the database of path.
    explicit KVBasedMergedStableStorage(const std::string& path);
    // The registry's prototype: holds no database.
    KVBasedMergedStableStorage() {}
    ~KVBasedMergedStableStorage() override {}

    base::Status init() override;
    base::Status set_term_and_votedfor(const int64_t term, const PeerId& peer_id,
                                       const VersionedGroupId& group) override;
    base::Status get_term_and_votedfor(int64_t* term, PeerId* peer_id,
                                       const VersionedGroupId& group) override;
    StableStorage* new_instance(const std::string& uri) const override;
    // Deletes vgid's key from the database registered under uri in this process (nothing to do
    // when none is): OK, or EIO "Group %s failed to gc kv in path: %s". The directory stays.
    base::Status gc_instance(const std::string& uri, const VersionedGroupId& vgid) const override;
    virtual base::Status delete_meta(const VersionedGroupId& group);

private:
    scoped_refptr<KVBasedMergedStableStorageImpl> _merged_impl;
};

// The completion of one merged write; a local of the waiting caller, never deleted by itself.
class StableMetaClosure : public Closure {
public:
    // path is for log lines only.
    StableMetaClosure(int64_t term, const PeerId& votedfor, const VersionedGroupId& vgid,
                      const std::string& path);
    ~StableMetaClosure() override {}

    // Logs the outcome and wakes the waiter; the waiter may destroy the object at once.
    void Run() override;
    void wait() { _sync.wait(); }

private:
    int64_t _term;
    PeerId _votedfor;
    VersionedGroupId _vgid;
    std::string _path;
    int64_t _start_time_us;
    SynchronizedClosure _sync;
};

}  // namespace raft
