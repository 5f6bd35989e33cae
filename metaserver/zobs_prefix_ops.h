// Prefix-wide delete and rename of the object-store executor of namespace jobs: every object of
// the source bucket that stands for an entry of a directory tree is deleted, or renamed to the
// same path under another prefix, in batches of tovrafs_namespace_zobs_executor_batch_size names
// (read afresh for every batch), one batch after the other.
//
// The names come from a source that walks the namespace's own tree (the local dentries, not a
// bucket listing); collect_object_names turns a subtree walk into batches of names: a file is
// the prefix + its path, a directory only when it has a marker object in the bucket (flag bit 1),
// and the walked directory's own marker, the prefix itself, is the last name of the last batch.
//
//   delete_objects(tid, nsid, "/a/b", source, done);   // deletes a/b/x, a/b/d/ ..., a/b/ last
//
// Both operations return at once; `done` runs exactly once, after the source is released, with:
//   - success when the tree is exhausted (batches already sent are never undone);
//   - 22 (EINVAL) without any request for an empty prefix (it would address the namespace's whole
//     source prefix), a prefix with a "." or ".." segment, or a rename onto itself;
//   - 125 "Task canceled" when the task is cancelled between batches, or the request executor's
//     125 when it is cancelled during one;
//   - the source's failure, or the failure a batch ended with (a 403, or the last failure once
//     the executor's retries for deletes and renames ran out of time).
// The first batch is listed in a new zthread; each later one in the thread that completed the
// previous batch, so the steps of one operation never overlap.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/logging.h"
#include "base/status.h"
#include "common/task_id.h"
#include "proto/common.pb.h"
#include "raft/util.h"

DECLARE_int32(tovrafs_namespace_zobs_executor_batch_size);

namespace tovrafs {

class Namespace;
class SubtreeIterator;

// Appends the next batch of at most max_count object names to *objects and sets *eof when the
// tree has no further name; a failure ends the operation. Called by one thread at a time.
typedef std::function<base::Status(size_t max_count, std::vector<std::string>* objects,
                                   bool* eof)>
    ObjectNameSource;

// The state of one prefix-wide delete; owned by whichever step or batch callback runs it.
struct DeleteObjectsContext {
    uint64_t nsid = 0;
    TaskId tid{0};             // tested for cancellation between batches
    std::string prefix;        // normalised
    ObjectNameSource source;   // released before done runs
    std::vector<std::string> objects;  // the names of the current batch
    // The current batch's requests still to send, in order (see split_into_waves).
    std::vector<std::vector<std::string>> waves;
    raft::Closure* done = nullptr;
    bool eof = false;          // the last listing reached the end of the tree
};

// The state of one prefix-wide rename; as DeleteObjectsContext, with both prefixes normalised.
struct RenameObjectsContext {
    uint64_t nsid = 0;
    TaskId tid{0};
    std::string src_prefix;
    std::string dst_prefix;
    ObjectNameSource source;
    std::vector<std::string> objects;  // the source names of the current batch
    std::vector<std::vector<std::string>> waves;
    raft::Closure* done = nullptr;
    bool eof = false;
};

// Deletes every object the source names for the tree at prefix.
void delete_objects(TaskId tid, uint64_t nsid, const std::string& prefix,
                    ObjectNameSource source, raft::Closure* done);
// Renames every object the source names for the tree at src_prefix to the same path under
// dst_prefix; the source's names must start with the normalised src_prefix.
void rename_objects(TaskId tid, uint64_t nsid, const std::string& src_prefix,
                    const std::string& dst_prefix, ObjectNameSource source, raft::Closure* done);

// The forms the namespace jobs use: the names come from ns's own tree below the directory at
// prefix (a namespace path, as the job's record holds it), walked files and directories in any
// order in which a directory follows its contents. A directory that cannot be opened ends the
// operation with the open's status, before any request. ns must outlive the operation.
//
// The delete walks the tree as the job found it: the removal of the job's stored entries runs at
// the same time, and a walk that took its later changes would miss the files they removed and
// leave their objects in the bucket.
void delete_objects(TaskId tid, Namespace* ns, const std::string& prefix, raft::Closure* done);
void rename_objects(TaskId tid, Namespace* ns, const std::string& src_prefix,
                    const std::string& dst_prefix, raft::Closure* done);
// The next batch of the walk's object names under prefix (normalised), as collect_object_names.
base::Status list_objects(SubtreeIterator* dir_iterator, size_t max_count,
                          const std::string& prefix, std::vector<std::string>* objects,
                          bool* eof);

// Splits a batch into the requests that carry it, one after the other: first every name that is
// not a directory marker, then the markers, deepest first, one request per depth. The store
// works on the names of one request in parallel; this keeps every marker after the objects
// below it, so a tree that is half done still has the markers of its remaining objects.
std::vector<std::vector<std::string>> split_into_waves(std::vector<std::string>&& objects);

// One batch step each; they take the context over and free it (source first, then done runs)
// when the operation ends.
void delete_objects(DeleteObjectsContext* context);
void rename_objects(RenameObjectsContext* context);

// Collects the next batch of object names from a subtree walk positioned on its next entry:
// Walk offers valid(), is_directory(), full_path() (relative, "/" after a directory), attr(),
// next(), status() and base_directory() (a node with attr(), or null). Every batch but the last
// holds exactly max_count names; *eof is set once the walked directory's own marker (when it
// has one) has been added. Returns the walk's status; a failed walk is logged as a failed check.
template <typename Walk>
base::Status collect_object_names(Walk* walk, size_t max_count, const std::string& prefix,
                                  std::vector<std::string>* objects, bool* eof) {
    // Bit 1 of a directory's flags: it has a marker object of its own in the source bucket.
    const uint32_t kExistInSource = 1;
    size_t count = 0;
    while (walk->valid() && count < max_count) {
        if (!walk->is_directory() || (walk->attr().flags() & kExistInSource) != 0) {
            objects->push_back(prefix + walk->full_path());
            ++count;
        }
        walk->next();
    }
    CHECK(walk->status().ok()) << "fail to read entries from db";
    *eof = false;
    if (!walk->valid()) {
        const bool has_marker = walk->base_directory() != nullptr &&
                                (walk->base_directory()->attr().flags() & kExistInSource) != 0;
        if (!has_marker) {
            *eof = true;
        } else if (objects->size() < max_count) {
            objects->push_back(prefix);
            *eof = true;
        }
    }
    return walk->status();
}

}  // namespace tovrafs
