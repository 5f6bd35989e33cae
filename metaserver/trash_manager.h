// TrashManager: the trash of one block-mode namespace. Deleting an entry does not free its data at
// once: the delete writes a trash entry (the entry's last attributes in "trash_entry_table") in
// the batch that removes the entry's row. What lies below a removed non-empty directory is this
// manager's work:
//
//   - hand-over: the removed directory's children move into a detached copy of its node (the
//     trash root) in constant time, so the live tree forgets the subtree at once;
//   - trash jobs (leader only, at most tovrafs_trash_dir_concurrency at a time, the rest queued):
//     the detached subtree is walked deepest first; each directory's subdirectories get their
//     trash entries and lose their "directory_entry" rows in replicated batches of at most
//     tovrafs_trash_dir_batch_count; every replica applies the batches to its own copy and drops
//     the root once nothing valid is left below it;
//   - garbage collection (leader only, every tovrafs_trash_check_interval_s): the entries older
//     than tovrafs_trash_timeout_s lose their block objects, a directory's remaining file entries
//     with theirs, and finally the trash entries themselves. Every step can be repeated, so a
//     failure ends the run and the next run starts over from the oldest entry.
//
// Trash key: nsid "//" deletion time in seconds (20 digits, zero-padded) "//" parent inode "//"
// name "//" inode, so the entries of one namespace sort by deletion time. Value: the entry's
// serialized InodeAttr.
//
// Created and owned by its Namespace (block mode only), which calls leader_start/leader_stop with
// its leadership and stop then join before destroying it. Thread-safe: hand-overs and on_change
// come from the namespace's operation and apply paths, jobs run in zthreads of their own, the gc
// in its timer's zthread. No write is ever waited for under the manager's mutex.

#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/containers/linked_list.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "common/objectstore/zobs_request.h"
#include "common/repeated_timer.h"
#include "metaserver/kv_storage.h"
#include "metaserver/ns_change_closure.h"
#include "proto/namespace.pb.h"
#include "zthread/mutex.h"

DECLARE_bool(tovrafs_trash_enable_gc);
DECLARE_int32(tovrafs_trash_check_interval_s);
DECLARE_int32(tovrafs_trash_dir_concurrency);
DECLARE_int32(tovrafs_trash_file_concurrency_per_dir);
DECLARE_int32(tovrafs_trash_timeout_s);
DECLARE_int32(tovrafs_trash_dir_batch_count);
DECLARE_int32(tovrafs_trash_gc_file_batch_count);
DECLARE_int32(tovrafs_trash_gc_block_batch_count);

namespace tovrafs {

class DentryNode;
class Namespace;

class TrashManager {
public:
    // ns is not owned and outlives the manager. The gc timer is made here and stays idle until
    // leader_start.
    explicit TrashManager(Namespace* ns);
    // After stop and join (called here otherwise); releases the trash roots still held.
    ~TrashManager();

    // --- life cycle, called by the namespace ---
    // Lets jobs start, starts the queued roots up to the concurrency and the gc timer.
    void leader_start();
    // Stops the gc timer; running jobs end at their next leadership check or write and queue
    // their roots again.
    void leader_stop();
    // Destroys the gc timer and lets no further job start (running ones go on). Once.
    void stop();
    // Waits for the gc run in progress and then, checking every 100 ms, for the running jobs.
    void join();

    // Hands a removed directory over (on every replica, at the end of its deletion or at load for
    // a directory whose own row is gone): its children move to a new trash root, which a job
    // trashes now or later. A node without a valid first child, or with inode 0, is left alone.
    void add_trash_dir_job(DentryNode* root);

    // An applied trash (OP_TYPE_TRASH_ENTRY) or gc (OP_TYPE_GC_ENTRY) change on any replica; done
    // is the writer's completion on the proposing replica, run here, null elsewhere.
    void on_change(const NsChange& meta, KVStorageChangeBatch& change_batch, NsChangeClosure* done);

    // --- keys ---
    // At most 354 characters; a longer key is cut there.
    static std::string generate_trash_key(uint64_t nsid, uint64_t deleted_ts, uint64_t pino,
                                          const std::string& name, uint64_t ino);
    // True when the key holds the five fields; numbers are decimal and fill their field (an empty
    // one reads 0); text after a further "//" behind the inode is ignored.
    static bool parse_trash_key(const std::string& key, uint64_t* nsid, uint64_t* deleted_ts,
                                uint64_t* pino, std::string* name, uint64_t* ino);
    // The exclusive bound just past `last` and nothing else: last followed by "\0". Every longer
    // text that begins with `last` sorts at or after it, and there is no wrap at 0xFF.
    static std::string bound_after(const std::string& last) { return last + std::string(1, '\0'); }

private:
    friend class TrashManagerTestPeer;

    // A trash root waiting for a job (in _dir_list) or being trashed by one.
    struct TrashNode : public base::LinkNode<TrashNode>,
                       public base::RefCountedThreadSafe<TrashNode> {
        scoped_refptr<DentryNode> entry;  // the detached copy holding the removed children
    };

    // What the leader's apply step of one trash batch needs; on the job's stack for one write.
    struct TrashDirContext {
        DentryNode* pnode;
        std::string begin;
        std::string end;  // exclusive
    };

    class GcTimer : public RepeatedTimer<TrashManager> {
    protected:
        void run_timer() override;
        bool interval_changed() override;
    };

    uint64_t nsid() const;

    // --- trash jobs ---
    // Caller holds _mutex: a job reference and a new zthread for node.
    void start_job_locked(TrashNode* node);
    void trash_dir_recursively(TrashNode* node);
    // The children of pnode (relative path fpath below the root of inode rino) in batches.
    base::Status trash_dir(uint64_t rino, const std::string& fpath, DentryNode* pnode);
    void after_trash_dir_recursively(TrashNode* node, const base::Status& st);
    void on_trash_dir(const NsChange& meta, KVStorageChangeBatch& change_batch,
                      NsChangeClosure* done);
    // Drops the root of inode rino when node is that root and holds no valid child any more.
    void drop_root_if_empty(uint64_t rino, DentryNode* node);

    // --- garbage collection ---
    void gc();
    base::Status list_timeout_entries(std::vector<uint64_t>* file_vec,
                                      std::vector<uint64_t>* dir_vec, std::string* begin_key,
                                      std::string* end_key);
    base::Status gc_dir(uint64_t ino);
    base::Status list_files(uint64_t pino, const std::string& marker, std::string* next_marker,
                            std::vector<uint64_t>* file_vec);
    // Deletes the block objects of every file of inodes, all at once, and waits; the status of
    // the first failed file in order.
    base::Status gc_files(const std::vector<uint64_t>& inodes);
    // Deletes every block object of ino (listing page by page, each page deleted before the next
    // listing); done runs exactly once with the outcome.
    void gc_blocks(uint64_t ino, raft::Closure* done);
    // One listing page from options->marker and its deletion, then the next page; options (owned
    // by the chain) is freed before done runs.
    void gc_blocks(ZOBSController::ListOptions* options, raft::Closure* done);
    // Writes batch with a gc change under token and waits; the batch is freed.
    base::Status write_gc_batch(KVStorageWriteBatch* batch, int64_t token);

    std::atomic<bool> _stopped;
    Namespace* _namespace;
    int32_t _trashing_size;
    std::map<uint64_t, scoped_refptr<TrashNode>> _dir_map;
    base::LinkedList<TrashNode> _dir_list;
    GcTimer _gc_timer;
    zthread::Mutex _mutex;
    std::atomic<bool> _timer_destroyed;
    std::atomic<bool> _joined;

    TrashManager(const TrashManager&) = delete;
    TrashManager& operator=(const TrashManager&) = delete;
};

}  // namespace tovrafs
