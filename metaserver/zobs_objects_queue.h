// ZobsObjectsQueue: lists one prefix of a namespace's source bucket in batches through the
// object-store executor of namespace jobs (list_objects, with retry), keeps about one batch
// ahead of its reader, and hands out the listed summaries one at a time with keys made relative
// to the prefix, in the store's ascending key order.
//
// Filing a batch drops what cannot be an item: kinds the mode does not ask for, the prefix's own
// marker, and keys that do not name a path below the prefix (an empty, "." or ".." component, a
// NUL byte). Handing out drops a file that a directory marker of the same name shadows
// ("x" when "x/" was filed among the last tovrafs_check_zobs_same_path_file_and_dir_window
// directories), when tovrafs_check_zobs_same_path_file_and_dir is set.
//
// Reference-counted: the reader holds one reference and each outstanding batch one, so the queue
// may outlive its reader until the batch's completion. Thread-safe: get_object may be called
// from zthreads or plain threads; completions run on the executor's threads. At most one batch is
// outstanding; the buffer holds at most about two batches.

#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/memory/ref_counted.h"
#include "base/status.h"
#include "common/objectstore/object_client.h"
#include "common/task_id.h"
#include "zthread/mutex.h"

DECLARE_int32(tovrafs_zobs_list_objects_batch_size);
DECLARE_bool(tovrafs_check_zobs_same_path_file_and_dir);
DECLARE_int32(tovrafs_check_zobs_same_path_file_and_dir_window);

namespace raft {
class SynchronizedClosure;
}  // namespace raft

namespace tovrafs {

typedef ObjectSummary ZOBSObjectSummary;

class ZobsObjectsQueue : public base::RefCountedThreadSafe<ZobsObjectsQueue> {
public:
    // prefix: the bucket prefix to list, normalised here (no leading "/", one trailing "/", or
    // empty for the whole source prefix). mode: SubtreeIterator's ITERATE_* bits. Starts no
    // request, but counts a batch as outstanding: the creator calls get_objects_from_zobs() at
    // once, before the first get_object().
    ZobsObjectsQueue(uint64_t nsid, const std::string& prefix, uint8_t mode);

    // Moves the next entry into *object (owned by the caller) and returns OK. At the end of the
    // listing, deletes *object, sets it null and returns OK; after a failed listing, does the
    // same and returns the failure (entries still buffered are not handed out). Blocks while
    // nothing is buffered and a batch is still to come; a listing that keeps failing is retried
    // by the executor until it succeeds or the queue is stopped.
    base::Status get_object(ZOBSObjectSummary*& object);

    // Starts one listing batch; the caller has marked it outstanding.
    void get_objects_from_zobs();

    // Wall-clock microseconds at which the last batch that added entries was filed; -1 before.
    int64_t last_query_timestamp();

    // Cancels the queue's task: an outstanding batch ends with ECANCELED and lets the queue go.
    // Called by the reader when it no longer reads.
    void stop();

private:
    friend class base::RefCountedThreadSafe<ZobsObjectsQueue>;

    struct FetchingContext {
        std::string marker;
        std::string next_marker;
        std::vector<ZOBSObjectSummary> objects;
    };

    ~ZobsObjectsQueue();

    // The completion of a batch: files its page and wakes the waiters. Drops the batch's
    // reference last: the queue may be gone afterwards.
    void on_objects_fetched(FetchingContext* context, const base::Status& st);
    // Under _mutex: appends one listed summary (key made relative) unless it is dropped; true
    // when appended.
    bool file_object(ZOBSObjectSummary* object);

    base::Status _status;
    std::deque<ZOBSObjectSummary> _object_summaries;
    // The relative keys of the most recently filed directories, oldest first, and the same keys
    // for lookup: a file is dropped only while its directory is still in this window.
    std::deque<std::string> _zobs_recent_dir_names;
    std::unordered_set<std::string> _zobs_recent_dir_names_set;
    zthread::Mutex _mutex;
    const uint64_t _nsid;
    const std::string _prefix;
    const uint8_t _mode;
    bool _flying;
    bool _eof;
    std::string _marker;
    TaskId _tid;
    // Gives every pass of every get_object call its own waiter id.
    std::atomic<uint64_t> _get_id;
    std::map<uint64_t, raft::SynchronizedClosure*> _wait_dones;
    int64_t _last_query_timestamp;

    ZobsObjectsQueue(const ZobsObjectsQueue&) = delete;
    ZobsObjectsQueue& operator=(const ZobsObjectsQueue&) = delete;
};

}  // namespace tovrafs
