#include "metaserver/delete_job.h"

#include "base/logging.h"
#include "base/memory/singleton.h"
#include "common/zthread_runner.h"
#include "common/zvar_monitor.h"
#include "metaserver/namespace_job_end.h"

namespace tovrafs {

DeleteJob::DeleteJob(Namespace* ns, const std::string& job_id, NamespaceJobMeta* job_meta)
    : NamespaceJob(job_id, job_meta),
      path_locker(nullptr),
      user_done(nullptr),
      ns(ns),
      directory_num_delta(0),
      ok(false),
      from_metasync(false),
      pending_finish_batch(nullptr) {}

DeleteJob::~DeleteJob() {
    if (path_locker != nullptr) {
        path_locker->release();
        delete path_locker;
    }
    delete pending_finish_batch;
    if (ok && ns != nullptr) {
        *Singleton<ZvarMonitor>::get()->GetMultiAdder(NAMESPACE_DIRECTORY_NUM,
                                                      {std::to_string(ns->nsid())})
            << directory_num_delta;
    }
    // Recorded before the client hears the answer, so that a retry sent right after it finds
    // the answer rather than "In progress".
    if (ns != nullptr) {
        record_job_answer(ns.get(), req_id, user_done != nullptr, status);
    }
    if (user_done != nullptr) {
        user_done->status() = status;
        user_done->Run();
    }
}

void DeleteJob::execute(TaskId tid, int64_t token, raft::Closure* done) {
    if (job_meta == nullptr || job_meta->type() != NAMESPACE_JOB_RMDIR_RECURSIVE) {
        done->Run();
        return;
    }
    run_in_zthread([this, tid, token, done]() { ns->rmdir_recursive(this, tid, token, done); });
}

void DeleteJob::finish(int64_t token, raft::Closure* finish_done) {
    KVStorage* const storage = ns->kv_storage();
    KVStorageWriteBatch* batch = storage->new_batch();
    batch->remove(NS_JOB_TABLE, Namespace::generate_job_key(ns->nsid(), job_id));
    ns->prepare_parent_attributes_change(path_locker, parent_attr, batch);
    const std::vector<BasicPathLocker::PathNode>& nodes = path_locker->path_nodes();
    const std::string key = Namespace::generate_entry_key(
        ns->nsid(), nodes[nodes.size() - 2].node->inode(), path_locker->path_components().back());
    Namespace::OpType op_type = Namespace::OP_TYPE_NOOP;
    const uint32_t type = job_meta != nullptr ? job_meta->type() : 0;
    if (type == NAMESPACE_JOB_DELETE_FILE) {
        batch->remove(FILE_ENTRY_TABLE, key);
        op_type = Namespace::OP_TYPE_DELETE_FILE_FINISH;
    } else if (type == NAMESPACE_JOB_RMDIR_RECURSIVE) {
        batch->remove(DIRECTORY_ENTRY_TABLE, key);
        op_type = Namespace::OP_TYPE_RMDIR_RECURSIVE_FINISH;
    } else {
        CHECK(false) << "job " << job_id << " of type " << type;
    }
    write_job_finish(this, req_id, storage, ns->nsid(), op_type, token, batch, finish_done);
}

void DeleteJob::on_finished(const base::Status& st) {
    status = st;
    if (!st.ok()) {
        return;
    }
    if (job_meta != nullptr && job_meta->type() == NAMESPACE_JOB_RMDIR_RECURSIVE) {
        path_locker->path_nodes().back().node->erase_subtree();
    }
    ns->finish_delete_path(this);
}

}  // namespace tovrafs
