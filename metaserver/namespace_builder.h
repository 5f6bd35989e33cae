// NamespaceBuilder: imports the directory tree of a new namespace from the objects already in its
// source bucket, before the namespace goes into service.
//
// One builder serves one creation of one namespace. It removes what an earlier, failed attempt
// left in the entry tables, lists the bucket in batches (the next batch is requested while one is
// processed), turns every key into directory and file entries with fresh inode numbers, writes
// them into "directory_entry" and "file_entry" in replicated write batches, in a zobs namespace
// double-checks small files for being object-store symlinks, and writes the root's own entry last.
// A block-mode namespace gets its root entry only.
//
//   scoped_refptr<NamespaceBuilder> builder(
//       new NamespaceBuilder(nsid, root_ino, kv_storage, inode_allocator, token));
//   builder->start(done);                 // done runs once, in a new zthread, with the outcome
//   ...                                   // builder->stop() when the creation is cancelled
//   builder->fetch_result(&root, &size_bytes, &directories, &files);   // after done ran with OK
//
// Keys are taken relative to the namespace's source prefix. Keys that cannot name a path (an
// empty component, as a leading "/" or "//" makes, a "." or ".." component, a NUL byte) are
// skipped with a warning; the build goes on without them.
//
// Reference-counted: the caller holds one reference and every asynchronous operation in flight
// holds another, so the builder lives until both have let go. start, stop, join and fetch_result
// may be called from any thread; completions arrive in the object-store executor's threads, the
// key-value store's completion threads and timer zthreads.

#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "common/objectstore/object_client.h"
#include "common/task_id.h"
#include "proto/common.pb.h"
#include "zthread/countdown_event.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_namespace_builder_batch_size);
DECLARE_int32(tovrafs_namespace_builder_retry_ms);
DECLARE_int32(tovrafs_namespace_builder_buffer_size_bytes);
DECLARE_int32(tovrafs_namespace_builder_max_size_to_check_symlink);
DECLARE_int32(tovrafs_namespace_builder_symlink_checker_batch_size);
DECLARE_int32(tovrafs_namespace_builder_max_flying_symlink_checkers);

namespace raft {
class Closure;
}  // namespace raft

namespace tovrafs {

class DentryNode;
class InodeAllocator;
class KVStorage;
class KVStorageWriteBatch;

class NamespaceBuilder : public base::RefCountedThreadSafe<NamespaceBuilder> {
public:
    // Keeps the arguments (kv_storage and inode_allocator are not owned and must outlive the
    // builder); token is the group's leader token, stamped on every write. Nothing starts.
    NamespaceBuilder(uint64_t nsid, uint64_t root_ino, KVStorage* kv_storage,
                     InodeAllocator* inode_allocator, int64_t token);

    // Begins the build. done (may be null) runs exactly once, in a new zthread, with the final
    // status: OK, the first failure of a step, the configuration query's failure (EINVAL for a
    // deleted namespace), or -20 "Builder stopped". A builder already stopped completes done at
    // once. Call once.
    void start(raft::Closure* done);

    // Ends the build early: cancels the object-store requests not yet started and makes every
    // later step drop its work. Any time, also before start; further calls change nothing more.
    void stop();

    // Waits until the operations in flight have drained once (done has then been handed over).
    // Returns at once when nothing was started.
    void join();

    // After done ran with OK, once: moves the directory tree into *root (the builder keeps what
    // *root held) and stores the counters (directories with the root, files, bytes of the files).
    // Otherwise, and on a second call (22 "Result already fetched"), the builder's status with
    // nothing moved.
    base::Status fetch_result(scoped_refptr<DentryNode>* root, uint64_t* dataset_size,
                              uint64_t* directory_num, uint64_t* file_num);

private:
    friend class base::RefCountedThreadSafe<NamespaceBuilder>;
    class FlushClosure;

    // One listing request and its result; owned by whoever handles it at the time.
    struct FetchingContext {
        std::string marker;
        std::string next_marker;
        std::vector<ObjectSummary> objects;
    };

    // The entry written for one symlink candidate.
    struct SymlinkAttr {
        uint64_t parent = 0;
        std::string name;
        InodeAttr attr;
    };

    // One batch of symlink candidates: owned by the builder while it fills, then by its check.
    struct SymlinkCheckContext {
        SymlinkCheckContext() { reset(); }
        // The first entry of a key stays.
        void append(const std::string& full_name, uint64_t parent, std::string&& name,
                    InodeAttr&& attr);
        size_t size() const { return full_names.size(); }
        bool empty() const { return full_names.empty(); }
        void reset();
        void swap(SymlinkCheckContext& other);

        std::vector<std::string> full_names;
        std::map<std::string, SymlinkAttr> attrs;
        std::map<std::string, std::string> targets;
        std::map<std::string, ObjectMetaData> metas;
    };

    ~NamespaceBuilder();

    void gc_garbage();
    void start_to_fetch_next_batch(const std::string& marker);
    void start_to_fetch_next_batch(FetchingContext* context);
    void fetch_batch(FetchingContext* context);
    void finish_fetch_batch(const base::Status& st, FetchingContext* context);
    void retry_fetch_batch(FetchingContext* context);
    // True when the build has failed or stopped; then context is deleted and the operation's
    // flying count given back.
    bool drop_if_failed(FetchingContext* context);
    void process_batch(FetchingContext* context);
    base::Status build_dentries_for_object(const ObjectSummary& summary);
    void append_new_entry(uint64_t parent_ino, const std::string& name, const InodeAttr& attr,
                          bool is_dir, bool eof);
    void flush_entries(KVStorageWriteBatch* write_batch, bool eof);
    void finish_flush(const base::Status& st, bool eof);
    void append_suspicious_symlink(const std::string& full_name, uint64_t parent,
                                   std::string&& name, InodeAttr&& attr);
    void batch_check_symlinks(SymlinkCheckContext* context);
    void finish_symlink_checker(const base::Status& st, SymlinkCheckContext* context);
    void write_root_entry();
    void report_error(const base::Status& st);
    void increase_flying();
    void decrease_flying();
    void update_stats(int64_t directories, int64_t files, int64_t size_bytes);

    TaskId _tid;
    zthread::Mutex _mutex;
    // Guarded by _mutex.
    base::Status _status;
    bool _eof;
    std::deque<FetchingContext*> _finished_contexts;
    raft::Closure* _finish_done;

    int _ns_type;
    const uint64_t _nsid;
    // Used by the processing thread only (one at a time, see process_batch).
    std::vector<DentryNode*> _last_path_nodes;
    std::vector<std::string> _last_path_components;
    scoped_refptr<DentryNode> _root;
    const int64_t _token;
    int64_t _begin_ms;
    KVStorage* const _kv_storage;
    InodeAllocator* const _inode_allocator;
    zthread::CountdownEvent _join_waiter;
    std::atomic<int64_t> _flying;
    // Whether start took the build's first count (join returns at once otherwise).
    std::atomic<bool> _is_started;
    InodeAttr _directory_attr;

    zthread::Mutex _append_entries_mutex;
    // Guarded by _append_entries_mutex.
    KVStorageWriteBatch* _write_batch;
    uint64_t _estimated_batch_bytes;

    bool _import_symlink_as_file;
    // Filled by the processing thread only.
    SymlinkCheckContext _symlink_check_context;
    std::atomic<int> _flying_symlink_checkers;
    std::atomic<int64_t> _directories;
    std::atomic<int64_t> _files;
    std::atomic<int64_t> _size_bytes;

    NamespaceBuilder(const NamespaceBuilder&) = delete;
    NamespaceBuilder& operator=(const NamespaceBuilder&) = delete;
};

}  // namespace tovrafs
