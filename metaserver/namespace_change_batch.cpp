// What a follower needs to apply a delete or rename exactly as the leader did travels inside the
// replicated batch: the parent directory's new attributes (the leader's clock, not the follower's)
// and the record of the job the change starts. These members put both into a write batch and
// read them back from the applied change batch.

#include <time.h>

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "metaserver/namespace.h"
#include "metaserver/path_locker.h"

namespace tovrafs {

void Namespace::prepare_parent_attributes_change(BasicPathLocker* path_locker, InodeAttr& attr,
                                                 KVStorageWriteBatch* batch) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const std::vector<BasicPathLocker::PathNode>& nodes = path_locker->path_nodes();
    const std::vector<std::string>& components = path_locker->path_components();
    const size_t n = nodes.size() - 1;
    const scoped_refptr<DentryNode> parent = nodes[n - 1].node;
    parent->get_attr(&attr);
    Timespec* ctime = attr.mutable_ctime();
    ctime->set_tv_sec(now.tv_sec);
    ctime->set_tv_nsec(now.tv_nsec);
    *attr.mutable_mtime() = *ctime;
    *attr.mutable_atime() = *ctime;
    std::string key;
    if (attr.inode() == _root_ino) {
        key = generate_entry_key(_nsid, _root_ino, "");
    } else {
        key = generate_entry_key(_nsid, nodes[n - 2].node->inode(), components[n - 1]);
    }
    base::IOBuf value;
    CHECK(serialize_message_to_iobuf(&attr, &value, nullptr));
    batch->put(DIRECTORY_ENTRY_TABLE, key, value);
}

void Namespace::restore_parent_attributes_from_change(KVStorageChangeBatch& change_batch,
                                                      BasicPathLocker* path_locker,
                                                      InodeAttr& attr) {
    const std::vector<BasicPathLocker::PathNode>& nodes = path_locker->path_nodes();
    const std::vector<std::string>& components = path_locker->path_components();
    const size_t n = nodes.size() - 1;
    // With three nodes the grandparent is the root, and with two the parent is the root, whose
    // own entry lies under the root's inode as well.
    const uint64_t target_parent_ino = nodes.size() > 3 ? nodes[n - 2].node->inode() : _root_ino;
    const std::string& target_name = components[n - 1];
    for (size_t i = 0; i < change_batch.count(); ++i) {
        const KVStorageChangeBatch::Change& change = change_batch.change(i);
        if (change.type != KVStorageChangeBatch::PUT || change.table != DIRECTORY_ENTRY_TABLE) {
            continue;
        }
        uint64_t nsid = 0;
        uint64_t inode = 0;
        std::string name;
        if (!parse_entry_key(change.key, &nsid, &inode, &name)) {
            LOG(FATAL) << "Check failed: parse_entry_key(change.key, &nsid, &inode, &name). key:"
                       << change.key;
            continue;
        }
        CHECK(nsid == _nsid) << "nsid:" << nsid;
        if (inode != target_parent_ino || name != target_name) {
            continue;
        }
        CHECK(parse_message_from_iobuf(&attr, change.value, nullptr));
        return;
    }
    for (size_t i = 0; i < change_batch.count(); ++i) {
        const KVStorageChangeBatch::Change& change = change_batch.change(i);
        uint64_t nsid = 0;
        uint64_t inode = 0;
        std::string name;
        if (change.type == KVStorageChangeBatch::PUT && change.table == DIRECTORY_ENTRY_TABLE &&
            !parse_entry_key(change.key, &nsid, &inode, &name)) {
            inode = 0;
            name.clear();
        }
        LOG(FATAL) << "No parent attributes found, change_batch(" << i
                   << ") type:" << change.type << ", table" << change.table << ", ino:" << inode
                   << ", name:" << name;
    }
    LOG(FATAL) << "Check failed: No parent attributes found, path_locker:" << path_locker->desc()
               << ", target_parent_ino:" << target_parent_ino
               << ", change_batch_count:" << change_batch.count();
}

void Namespace::append_job_meta_to_batch(KVStorageWriteBatch* batch, NamespaceJob* job) {
    base::IOBuf value;
    CHECK(serialize_message_to_iobuf(job->job_meta, &value, nullptr));
    batch->put(NS_JOB_TABLE, generate_job_key(_nsid, job->job_id), value);
}

void Namespace::restore_job_meta_from_change(KVStorageChangeBatch& change_batch,
                                             std::string& job_id, NamespaceJobMeta* job_meta) {
    for (size_t i = 0; i < change_batch.count(); ++i) {
        const KVStorageChangeBatch::Change& change = change_batch.change(i);
        if (change.table != NS_JOB_TABLE) {
            continue;
        }
        CHECK(parse_message_from_iobuf(job_meta, change.value, nullptr));
        // The record's nsid is not compared: the key range of the batch is this namespace's.
        uint64_t nsid = 0;
        CHECK(parse_job_key(change.key, &nsid, &job_id));
        return;
    }
    LOG(FATAL) << "Check failed: Fail to restore job meta from change";
}

}  // namespace tovrafs
