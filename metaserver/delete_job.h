// DeleteJob: one delete of a namespace entry, from its request to the end of its last change.
//
// The namespace's delete_path makes one on the leader for every delete, one-stage or not: it holds
// the path locks, the client's completion and the parent's new attributes from the request until
// the change that completes the delete has been applied. A delete that must reach the bucket
// (NAMESPACE_JOB_DELETE_FILE, NAMESPACE_JOB_RMDIR_RECURSIVE) is also a persisted namespace job: the
// job executor runs it (execute, then finish) and deletes it after on_finished. Replicas that did
// not serve the request rebuild it from the replicated record, without a completion.
//
// Destruction gives up the path locks, answers the client with `status`, records the answer in
// the reply cache, and, once the completing change was applied (`ok`), moves the namespace's
// directory count by `directory_num_delta`. The namespace and the executor hand the job from
// thread to thread; it is never used by two at once.

#pragma once

#include <stdint.h>

#include <string>

#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_job_executor.h"
#include "metaserver/path_locker.h"

namespace tovrafs {

class DeleteJob : public NamespaceJob {
public:
    // job_id is empty and job_meta null for a one-stage delete. Takes job_meta.
    DeleteJob(Namespace* ns, const std::string& job_id, NamespaceJobMeta* job_meta);
    ~DeleteJob() override;

    // NAMESPACE_JOB_DELETE_FILE: done at once. NAMESPACE_JOB_RMDIR_RECURSIVE: removes every entry
    // below the directory, in its own zthread.
    void execute(TaskId tid, int64_t token, raft::Closure* done) override;
    // Writes the change that removes the job record and the entry and updates the parent.
    void finish(int64_t token, raft::Closure* finish_done) override;
    // st OK: the subtree of a removed directory leaves memory and the delete completes in the
    // tree. Otherwise the tree is left alone and st is the answer.
    void on_finished(const base::Status& st) override;

    // The new attributes of the parent directory, set by the completing change.
    InodeAttr parent_attr;
    // Owned; the last node is the deleted entry's, the one before its parent's.
    BasicPathLocker* path_locker;
    // The client's completion; null on a job rebuilt from the log.
    raft::Closure* user_done;
    scoped_refptr<Namespace> ns;
    // Keys the reply cache; left clear when the request may not use the cache.
    RequestId req_id;
    int64_t directory_num_delta;
    // The completing change was applied on this replica.
    bool ok;
    bool from_metasync;
    // The answer given to user_done and recorded in the reply cache.
    base::Status status;
    // A rebuilt job whose finishing change arrived before its path locks were granted: the change,
    // owned, applied as soon as the locks are held.
    KVStorageChangeBatch* pending_finish_batch;
};

}  // namespace tovrafs
