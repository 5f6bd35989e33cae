// RenameJob: the rename's finishing change, its end in the tree and its answer.

#include "metaserver/rename_job.h"

#include <errno.h>

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/dataset_job_manager.h"
#include "metaserver/namespace_job_end.h"
#include "metaserver/path_locker.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

// The parent's inode of one side: its second-last path node.
uint64_t parent_inode(const BasicPathLocker* locker) {
    const std::vector<BasicPathLocker::PathNode>& nodes = locker->path_nodes();
    return nodes.size() >= 2 ? nodes[nodes.size() - 2].node->inode() : 0;
}

}  // namespace

RenameJob::RenameJob(Namespace* ns_in, const std::string& job_id_in,
                     NamespaceJobMeta* job_meta_in)
    : NamespaceJob(job_id_in, job_meta_in),
      path_locker(nullptr),
      user_done(nullptr),
      ns(ns_in) {}

RenameJob::~RenameJob() {
    if (path_locker != nullptr) {
        path_locker->release();
        delete path_locker;
        path_locker = nullptr;
    }
    const bool user_request = user_done != nullptr;
    if (user_done != nullptr) {
        status = user_done->status();
    }
    // The outcome is recorded before the answer leaves, so that a retry sent after the answer
    // finds it rather than "In progress". A rebuilt job ends the request of its record too, so
    // that a retry reaching this replica after a change of leader is answered from the cache.
    record_job_answer(ns.get(), req_id, user_request, status);
    if (user_done != nullptr) {
        // A meta-sync running over the namespace must not bring back the source nor drop the
        // destination from an older listing of the bucket.
        if (job_meta != nullptr) {
            DatasetJobManager::GetInstance()->register_rename_record(*job_meta, ns->nsid());
        }
        user_done->Run();
        user_done = nullptr;
    }
}

void RenameJob::execute(TaskId /*tid*/, int64_t /*token*/, raft::Closure* done) {
    done->Run();
}

void RenameJob::finish(int64_t token, raft::Closure* finish_done) {
    KVStorage* storage = ns->kv_storage();
    const uint64_t nsid = ns->nsid();
    BasicPathLocker* src = path_locker->src_path_locker();
    BasicPathLocker* dst = path_locker->dst_path_locker();
    const uint64_t src_parent_ino = parent_inode(src);
    const uint64_t dst_parent_ino = parent_inode(dst);
    const std::string& src_name = src->path_components().back();
    const std::string& dst_name = dst->path_components().back();

    Namespace::OpType op_type = Namespace::OP_TYPE_NOOP;
    const char* table = nullptr;
    base::IOBuf value;
    const uint32_t type = job_meta != nullptr ? job_meta->type() : 0;
    if (type == NAMESPACE_JOB_RENAME_FILE) {
        op_type = Namespace::OP_TYPE_RENAME_FILE_FINISH;
        table = FILE_ENTRY_TABLE;
        if (!src_file_attr.empty()) {
            value = src_file_attr;
        } else {
            const bool found = ns->get_file_attr(src_parent_ino, src_name, &value);
            int64_t leader_token = 0;
            if (!ns->is_leader(&leader_token) || leader_token != token) {
                finish_done->status().set_error(ENOTLEADER, "Stale leader");
                finish_done->Run();
                return;
            }
            if (!found) {
                // Writing on would put an empty record at the destination and drop the source's:
                // the file would be lost. The job stays for an operator to look at.
                LOG(ERROR) << "Check failed: found.  fail to get file attr for " << job_id;
                finish_done->status().set_error(EIO, "Source file record of rename job %s "
                                                     "not found", job_id.c_str());
                finish_done->Run();
                return;
            }
        }
    } else if (type == NAMESPACE_JOB_RENAME_DIRECTORY) {
        op_type = Namespace::OP_TYPE_RENAME_DIRECTORY_FINISH;
        table = DIRECTORY_ENTRY_TABLE;
        InodeAttr attr;
        path_locker->src_path_nodes().back().node->get_attr(&attr);
        LOG_IF(ERROR, !serialize_message_to_iobuf(&attr, &value, nullptr))
            << "Check failed: serialize_message_to_iobuf(&attr, &attr_iobuf, nullptr). ";
    } else {
        // Only the two rename types make rename jobs; anything else would move no entry.
        LOG(ERROR) << "Check failed: false. rename job " << job_id << " of type " << type;
        finish_done->status().set_error(EINVAL, "Rename job of type %u", type);
        finish_done->Run();
        return;
    }

    KVStorageWriteBatch* batch = storage->new_batch();
    batch->remove(NS_JOB_TABLE, Namespace::generate_job_key(nsid, job_id));
    ns->prepare_parent_attributes_change(src, src_parent_attr, batch);
    if (src_parent_ino != dst_parent_ino) {
        ns->prepare_parent_attributes_change(dst, dst_parent_attr, batch);
    }
    batch->remove(table, Namespace::generate_entry_key(nsid, src_parent_ino, src_name));
    batch->put(table, Namespace::generate_entry_key(nsid, dst_parent_ino, dst_name), value);
    write_job_finish(this, req_id, storage, nsid, op_type, token, batch, finish_done);
}

void RenameJob::on_finished(const base::Status& st) {
    status = st;
    if (user_done != nullptr) {
        user_done->status() = st;
    }
    if (st.ok()) {
        ns->finish_rename(this);
    }
}

}  // namespace tovrafs
