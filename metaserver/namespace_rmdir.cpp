// The recursive removal of a directory's stored entries: the metadata step of a recursive-removal
// job. Followers apply its changes to the store only; the tree changes with the job's finishing
// change.

#include <errno.h>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "metaserver/delete_job.h"
#include "metaserver/dentry_dfs_iterator.h"
#include "metaserver/namespace.h"
#include "metaserver/path_locker.h"

namespace tovrafs {

void Namespace::rmdir_recursive(DeleteJob* job, TaskId tid, int64_t token, raft::Closure* done) {
    const scoped_refptr<DentryNode> node = job->path_locker->path_nodes().back().node;
    rmdir_recursive(tid, token, node->new_dfs_iterator(), done);
}

void Namespace::rmdir_recursive(TaskId tid, int64_t token, DentryDfsIterator* iter,
                                raft::Closure* done) {
    const int32_t limit = FLAGS_tovrafs_namespace_rmdir_recursive_batch_size;
    KVStorageWriteBatch* batch = _kv_storage->new_batch();
    // The walk gives a directory after all of its subdirectories, so a removal that stops
    // half-way never leaves entries below a directory whose own children are gone.
    for (int32_t count = 0; iter->valid() && count < limit; ++count) {
        std::string begin;
        std::string end;
        kv_storage_inode_range(_nsid, iter->inode(), &begin, &end);
        batch->remove_range(DIRECTORY_ENTRY_TABLE, begin, end);
        batch->remove_range(FILE_ENTRY_TABLE, begin, end);
        iter->next();
    }
    scoped_refptr<Namespace> self(this);
    write_kv_storage(
        _kv_storage, _nsid, OP_TYPE_NOOP, token, batch,
        [self, batch, tid, token, iter, done](const base::Status& st) {
            delete batch;
            if (st.ok() && is_task_canceled(tid)) {
                done->status().set_error(ECANCELED, "Task canceled");
            } else if (!st.ok()) {
                done->status() = st;
            } else if (iter->valid()) {
                self->rmdir_recursive(tid, token, iter, done);
                return;
            }
            delete iter;
            done->Run();
        },
        [](NsChangeClosure*) {});
}

}  // namespace tovrafs
