// The namespace's side of the trash: the dispatch of trash and gc changes, and the hand-over at
// load of directories whose deletion the trash had not finished.

#include <sys/stat.h>

#include "base/logging.h"
#include "metaserver/namespace.h"
#include "metaserver/trash_manager.h"

namespace tovrafs {

void Namespace::on_trash_change(const NsChange& meta, KVStorageChangeBatch& change_batch,
                                NsChangeClosure* done) {
    if (_trash_manager != nullptr) {
        _trash_manager->on_change(meta, change_batch, done);
        return;
    }
    LOG(ERROR) << "NOT support trash entry, nsid: " << _nsid;
    // The writer still gets an answer.
    if (done != nullptr) {
        done->status().set_error(EINVAL, "Unsupported change type %u", meta.op_type());
        raft::run_closure_in_zthread(done);
    }
}

void Namespace::trash_detached_directories(
    const std::map<uint64_t, scoped_refptr<DentryNode>>& nodes) {
    if (_trash_manager == nullptr) {
        return;
    }
    for (const auto& entry : nodes) {
        DentryNode* node = entry.second.get();
        if (entry.first == _root_ino) {
            continue;
        }
        // Only a stand-in for a parent whose own row never came lacks a file type: the row of a
        // deleted directory goes first, its subdirectories' rows later with the trash's batches.
        if ((node->attr().mode() & S_IFMT) != 0) {
            continue;
        }
        LOG(NOTICE) << "namespace " << _nsid << " hands directory " << entry.first
                    << " left by an unfinished trash to the trash";
        _trash_manager->add_trash_dir_job(node);
    }
}

}  // namespace tovrafs
