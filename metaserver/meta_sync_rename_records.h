// RenamePathRecords: the renames a running meta-sync job must not undo. A meta-sync job merges a
// subtree of a namespace with its bucket's listing while the namespace keeps serving renames; a
// rename that completes during the merge looks, to the merge, like a path that vanished from the
// namespace (the source) and a path the bucket lacks (the destination). The records keep both
// sides of every such rename under the job's prefix, and the merge asks them before it creates a
// bucket path in the namespace (destination side) or deletes a namespace path (source side): a
// path that is recorded, or lies below a recorded path, is left alone.
//
// Paths are kept and compared as object names: no leading "/", runs of "/" made one, no trailing
// "/". Renames arrive as the client sent them ("/dir/a"), the merge asks with bucket names
// ("dir/a/"); both are brought to that one form first.
//
// The records hold at most tovrafs_meta_sync_max_rename_record_size_bytes bytes of paths (read
// once, at construction). A rename that no longer fits is not recorded and marks the records
// full; full records answer true for every path under the prefix, so nothing a lost record might
// have protected is changed, and the manager fails the job.
//
// Built by the dataset job manager with its meta-sync job and reference-counted: the manager's
// registry holds one reference, each call of the manager's rename operations another for its
// length. Thread-safe: recording takes the write side of a zthread reader/writer lock (writers
// first, so lookups do not starve renames), lookups the read side; paths outside the prefix touch
// no lock.

#pragma once

#include <stdint.h>

#include <atomic>
#include <set>
#include <string>

#include <gflags/gflags_declare.h>

#include "base/memory/ref_counted.h"
#include "common/zthread_rwlock.h"

DECLARE_int32(tovrafs_meta_sync_max_rename_record_size_bytes);

namespace tovrafs {

// The object-name form of a namespace path or an object name, as the records keep it.
std::string rename_record_name(const std::string& path);

class RenamePathRecords : public base::RefCountedThreadSafe<RenamePathRecords> {
public:
    // path is the job's directory (a namespace path or an object prefix); the root gives an empty
    // prefix, under which every path falls.
    RenamePathRecords(uint64_t nsid, const std::string& path);

    // Records src and dst, those of them under the prefix, while the budget lasts. False when a
    // path under the prefix was left out because the budget is used up (the records are full
    // from then on); true otherwise, also when neither path is under the prefix.
    bool add_rename_record(const std::string& src, const std::string& dst);
    // Whether path, or one of its ancestors, is recorded among the sources (is_src) or the
    // destinations. Full records answer true for every path under the prefix; a path outside the
    // prefix is false.
    bool prefix_exist_in_records(const std::string& path, bool is_src) const;

    uint64_t nsid() const { return _nsid; }
    const std::string& prefix() const { return _prefix; }
    uint64_t max_rename_record_size_B() const { return _max_rename_record_size_B; }
    // The bytes recorded so far (a path counts at every recording, also a repeated one).
    uint64_t total_size() const;
    bool is_full() const { return _is_full.load(std::memory_order_acquire); }

private:
    friend class base::RefCountedThreadSafe<RenamePathRecords>;
    ~RenamePathRecords();

    // name is in record form.
    bool under_prefix(const std::string& name) const;

    mutable ZthreadRwLock _lock;  // guards the two sets and _total_size
    std::set<std::string> _src_objects;
    std::set<std::string> _dest_objects;
    uint64_t _total_size;
    std::atomic<bool> _is_full;
    const uint64_t _nsid;
    const std::string _prefix;  // object prefix: empty, or ending in exactly one "/"
    const uint64_t _max_rename_record_size_B;

    RenamePathRecords(const RenamePathRecords&) = delete;
    RenamePathRecords& operator=(const RenamePathRecords&) = delete;
};

}  // namespace tovrafs
