// RenameJob: one rename of a namespace, from its request (or its replicated record) to its end.
//
// The leader's rename handler creates one per request; a replica that applies a rename change
// without the writer's closure rebuilds one from the change or from the stored job record. Either
// way the job holds the locks of both paths (its RenamePathLocker) for its whole life, so nothing
// else touches the source or the destination entry in between.
//
// A rename of a namespace in block mode is one-stage: the job has no id and no record, and ends in
// the handler of its one change. Otherwise the job is a persisted namespace job: the job executor
// runs its bucket step (the object, or every object under the directory, moved), then finish()
// writes the change that moves the entry and removes the record, and on_finished mirrors the
// rename in the dentry tree.
//
// Destroying the job is what ends the rename: the locks go, the caller is answered through
// user_done (when there is one) and the reply cache learns the outcome. Owned by the executor once
// registered (see NamespaceJobExecutor), else by whichever step runs it; not thread-safe.

#pragma once

#include <string>

#include "base/iobuf.h"
#include "base/memory/scoped_refptr.h"
#include "base/status.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_job_executor.h"
#include "proto/common.pb.h"

namespace tovrafs {

class RenamePathLocker;

class RenameJob : public NamespaceJob {
public:
    // job_id empty and job_meta null for a one-stage rename; job_meta is owned from here on.
    RenameJob(Namespace* ns, const std::string& job_id, NamespaceJobMeta* job_meta);
    ~RenameJob() override;

    // A rename has no metadata step of its own: runs done at once with success.
    void execute(TaskId tid, int64_t token, raft::Closure* done) override;
    // The second change: removes the job record, writes the parents' new records, moves the
    // entry from the source key to the destination key. finish_done gets the write's status, or
    // 100001 "Stale leader" when a file's record had to be read again by a replica that no longer
    // leads the run's term, or EIO when that record is gone (nothing is written then and the job
    // stays registered).
    void finish(int64_t token, raft::Closure* finish_done) override;
    // Hands st to the caller's completion and, on success, mirrors the rename in the tree.
    void on_finished(const base::Status& st) override;

    // The source file's stored record as the leader read it for a file rename job; empty
    // otherwise (and for a job rebuilt from its record, which reads it again in finish()).
    base::IOBuf src_file_attr;
    // The parents' new records (times set to the rename's); dst_parent_attr is used only when the
    // two parents differ.
    InodeAttr src_parent_attr;
    InodeAttr dst_parent_attr;
    // Owned; locked before the job is registered or written.
    RenamePathLocker* path_locker;
    // The request's finish closure; null on other replicas and for rebuilt jobs.
    raft::Closure* user_done;
    scoped_refptr<Namespace> ns;
    // Keys the reply cache; left clear when the request may not use it (the leader began the
    // request there when set, and every replica ends it there).
    RequestId req_id;
    // The outcome reported to the reply cache when there is no user_done to carry it.
    base::Status status;
};

}  // namespace tovrafs
