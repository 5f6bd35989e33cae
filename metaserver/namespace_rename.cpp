// The rename of a namespace: the request on the leader (checks under both paths' locks, the write),
// the appliers of its changes on every replica, the mirror of a finished rename in the dentry tree,
// and the rebuilding of rename jobs from their records.

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/logging.h"
#include "common/proto_helpers.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_finish_closure.h"
#include "metaserver/path_locker.h"
#include "metaserver/rename_job.h"
#include "metaserver/trash_manager.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

// Bit 0 of a file's flags: the file has been seen in the source bucket.
const uint32_t FILE_FLAG_EXIST_IN_SOURCE = 1;

bool ends_with_slash(const std::string& path) {
    return !path.empty() && path.back() == '/';
}

// The second-last node of one side of a rename: the parent directory of its entry.
DentryNode* parent_node(const std::vector<BasicPathLocker::PathNode>& nodes) {
    return nodes[nodes.size() - 2].node.get();
}

// Ends a rename that failed before anything was written. A lock callback runs inside its locker,
// which the job owns: the job goes in a zthread of its own.
void fail_rename(RenameJob* job, int code, const char* text) {
    job->user_done->status().set_error(code, "%s", text);
    run_in_zthread([job] { delete job; });
}

}  // namespace

void Namespace::rename(const RenameRequest* request, RenameResponse* response,
                       google::protobuf::Closure* done, const zelno::rpc::Controller* cntl) {
    raft::Closure* finish =
        new_finish_closure(&NamespaceService_Stub::rename, request, response, done, FCOT_RENAME,
                           false, ns_detail::is_forwarded_call(cntl));
    int64_t token = 0;
    if (!is_leader(&token)) {
        finish->status().set_error(ENOTLEADER, "Not leader");
        finish->Run();
        return;
    }
    std::vector<std::string> src_components;
    std::vector<std::string> dst_components;
    base::Status st = parse_path(request->old_path(), &src_components);
    if (st.ok()) {
        st = parse_path(request->new_path(), &dst_components);
    }
    if (!st.ok()) {
        finish->status() = st;
        finish->Run();
        return;
    }
    if (src_components.size() == 1 || dst_components.size() == 1) {
        finish->status().set_error(ENOPERMISSION, "No permission to rename root");
        finish->Run();
        return;
    }
    const size_t shorter = std::min(src_components.size(), dst_components.size());
    size_t common = 0;
    while (common < shorter && src_components[common] == dst_components[common]) {
        ++common;
    }
    std::string dst_path = request->new_path();
    bool must_be_file_rename = false;
    if (common == shorter) {
        if (src_components.size() == dst_components.size()) {
            // The same path: nothing moves, the caller learns whether it exists.
            InodeAttr attr;
            finish->status() = lookup(request->old_path(), &attr);
            finish->Run();
            return;
        }
        if (src_components.size() < dst_components.size()) {
            finish->status().set_error(ENOPERMISSION, "No permission to rename root");
            finish->Run();
            return;
        }
        // The destination is an ancestor of the source: the entry moves into it under its name.
        const std::string& name = src_components.back();
        dst_components.push_back(name);
        if (name == src_components[common]) {
            finish->status().set_error(ENOPERMISSION, "No permission to rename root");
            finish->Run();
            return;
        }
        dst_path += ends_with_slash(dst_path) ? name : "/" + name;
        must_be_file_rename = true;
    }
    bool began_reply_cache = false;
    if (should_use_reply_cache(request->req_id(), cntl)) {
        NsReplyCacheValue cached;
        if (!_reply_cache.begin_request(request->req_id(), request->req_id().retry(), &cached)) {
            if (cached.status().errcode() != 0) {
                finish->status().set_error(cached.status().errcode(), "%s",
                                           cached.status().errmsg().c_str());
            }
            finish->Run();
            return;
        }
        began_reply_cache = true;
    }
    const bool one_stage = block_mode();
    RenameJob* job = new RenameJob(this, one_stage ? std::string() : uuid_gen(),
                                   one_stage ? nullptr : new NamespaceJobMeta);
    job->user_done = finish;
    // Only a request id the reply cache may trust travels with the job: other replicas record
    // the outcome under it.
    if (began_reply_cache) {
        job->req_id = request->req_id();
    }
    job->path_locker = new RenamePathLocker;
    const int64_t prefix =
        FLAGS_tovrafs_namespace_rename_share_prefix_locks ? static_cast<int64_t>(common) : 0;
    const scoped_refptr<DentryNode> root = this->root();
    scoped_refptr<Namespace> self(this);
    job->path_locker->init(root.get(), std::move(src_components), root.get(),
                           std::move(dst_components), prefix,
                           [self, token, request, job, dst_path,
                            must_be_file_rename](const base::Status& lock_status) {
                               self->on_rename_locked(token, request, job, dst_path,
                                                      must_be_file_rename, lock_status);
                           });
    // The job may be gone once acquire() returns.
    job->path_locker->acquire();
}

void Namespace::on_rename_locked(int64_t token, const RenameRequest* request, RenameJob* job,
                                 const std::string& dst_path, bool must_be_file_rename,
                                 const base::Status& st) {
    if (!st.ok()) {
        job->user_done->status() = st;
        run_in_zthread([job] { delete job; });
        return;
    }
    RenamePathLocker* locker = job->path_locker;
    DentryNode* src_node = locker->src_path_nodes().back().node.get();
    DentryNode* dst_node = locker->dst_path_nodes().back().node.get();
    const uint64_t src_parent_ino = parent_node(locker->src_path_nodes())->inode();
    const std::string& src_name = locker->src_path_components().back();
    std::string lock_dst_path = dst_path;
    const bool one_stage = job->job_meta == nullptr;
    const bool is_directory = src_node->valid();
    const char* table = nullptr;
    base::IOBuf value;
    if (is_directory) {
        if (must_be_file_rename) {
            return fail_rename(job, ENOPERMISSION, "Dst is the prefix of source directory");
        }
        if (dst_node->valid()) {
            if (!directory_empty(dst_node)) {
                return fail_rename(job, ENOTEMPTY, "Directory not empty");
            }
        } else if (file_exist(parent_node(locker->dst_path_nodes())->inode(),
                              locker->dst_path_components().back(), nullptr)) {
            return fail_rename(job, ENOTDIR, "Dst not directory");
        }
        table = DIRECTORY_ENTRY_TABLE;
        if (one_stage) {
            InodeAttr attr;
            src_node->get_attr(&attr);
            LOG_IF(ERROR, !serialize_message_to_iobuf(&attr, &value, nullptr))
                << "Check failed: serialize_message_to_iobuf(&attr, &value, nullptr). ";
        } else {
            job->job_meta->set_type(NAMESPACE_JOB_RENAME_DIRECTORY);
            job->job_meta->mutable_rename_directory()->set_src_path(request->old_path());
            job->job_meta->mutable_rename_directory()->set_dst_path(request->new_path());
        }
    } else {
        if (ends_with_slash(request->old_path())) {
            return fail_rename(job, ENOTDIR, "Src is not directory");
        }
        if (!get_file_attr(src_parent_ino, src_name, &value)) {
            return fail_rename(job, ENOENT, "Src file not exist");
        }
        if (dst_node->valid()) {
            if (must_be_file_rename) {
                return fail_rename(job, EISDIR, "Dst is a directory");
            }
            locker->pushdown_exclusive_lock(false, src_name);
            lock_dst_path += ends_with_slash(lock_dst_path) ? src_name : "/" + src_name;
            if (locker->dst_path_nodes().back().node->valid()) {
                return fail_rename(job, EISDIR, "Dst is a directory");
            }
        } else if (ends_with_slash(request->new_path())) {
            return fail_rename(job, ENOENT, "Dst directory not exist");
        }
        table = FILE_ENTRY_TABLE;
        if (!one_stage) {
            InodeAttr attr;
            LOG_IF(ERROR, !parse_message_from_iobuf(&attr, value, nullptr))
                << "Check failed: parse_message_from_iobuf(&attr, value, nullptr). ";
            const bool in_source = (attr.mode() & S_IFMT) == S_IFREG ||
                                   (attr.flags() & FILE_FLAG_EXIST_IN_SOURCE) != 0;
            job->src_file_attr = value;
            job->job_meta->set_type(NAMESPACE_JOB_RENAME_FILE);
            NamespaceJobMeta::RenameFile* rename_file = job->job_meta->mutable_rename_file();
            rename_file->set_src_path(request->old_path());
            rename_file->set_dst_path(lock_dst_path);
            rename_file->set_src_not_exist_in_source(!in_source);
        }
    }

    // After a move into a directory the destination side ends one level deeper.
    BasicPathLocker* src_locker = locker->src_path_locker();
    BasicPathLocker* dst_locker = locker->dst_path_locker();
    const uint64_t dst_parent_ino = parent_node(locker->dst_path_nodes())->inode();
    const std::string& dst_name = locker->dst_path_components().back();
    KVStorageWriteBatch* batch = _kv_storage->new_batch();
    OpType op_type = OP_TYPE_ONE_STAGE_RENAME;
    if (one_stage) {
        batch->remove(table, generate_entry_key(_nsid, src_parent_ino, src_name));
        batch->put(table, generate_entry_key(_nsid, dst_parent_ino, dst_name), value);
        prepare_parent_attributes_change(src_locker, job->src_parent_attr, batch);
        if (src_parent_ino != dst_parent_ino) {
            prepare_parent_attributes_change(dst_locker, job->dst_parent_attr, batch);
        }
        // A file overwritten here leaves its record in the trash table, from which the trash
        // collects its data; the batch that overwrites its entry puts it there.
        base::IOBuf overwritten;
        if (!is_directory && get_file_attr(dst_parent_ino, dst_name, &overwritten)) {
            InodeAttr overwritten_attr;
            LOG_IF(ERROR, !parse_message_from_iobuf(&overwritten_attr, overwritten, nullptr))
                << "Check failed: parse_message_from_iobuf(&attr, value, nullptr). ";
            batch->put(TRASH_ENTRY_TABLE,
                       TrashManager::generate_trash_key(
                           _nsid, static_cast<uint64_t>(::time(nullptr)), dst_parent_ino,
                           dst_name, overwritten_attr.inode()),
                       overwritten);
        }
    } else {
        if (job->req_id.IsInitialized()) {
            *job->job_meta->mutable_req_id() = job->req_id;
        }
        append_job_meta_to_batch(batch, job);
        op_type = is_directory ? OP_TYPE_RENAME_DIRECTORY : OP_TYPE_RENAME_FILE;
    }
    const std::string& old_path = request->old_path();
    // The closure owns the batch whatever the outcome; on success the applier owns the job.
    write_kv_storage(
        _kv_storage, _nsid, op_type, token, batch,
        [batch, job](const base::Status& write_status) {
            delete batch;
            if (!write_status.ok()) {
                // A change meta that fails to serialize completes here, inside the lock callback.
                job->user_done->status() = write_status;
                run_in_zthread([job] { delete job; });
            }
        },
        [job, &old_path, &lock_dst_path](NsChangeClosure* done) {
            done->set_context(job);
            done->meta().mutable_ns_meta()->set_path(old_path);
            done->meta().mutable_ns_meta()->set_new_path(lock_dst_path);
        });
}

void Namespace::on_rename(const NsChange& meta, KVStorageChangeBatch& change_batch,
                          NsChangeClosure* done) {
    if (done != nullptr) {
        _job_executor.register_job(static_cast<RenameJob*>(done->context()));
        raft::run_closure_in_zthread(done, false);
        return;
    }
    std::unique_ptr<NamespaceJobMeta> job_meta(new NamespaceJobMeta);
    std::string job_id;
    restore_job_meta_from_change(change_batch, job_id, job_meta.get());
    if (job_id.empty()) {
        LOG(ERROR) << "namespace " << _nsid << " rename change " << meta.ShortDebugString()
                   << " carries no job record";
        return;
    }
    rebuild_rename_job(std::move(job_id), job_meta.release(), nullptr);
}

void Namespace::on_one_stage_rename(const NsChange& meta, KVStorageChangeBatch& change_batch,
                                    NsChangeClosure* done) {
    if (done != nullptr) {
        RenameJob* job = static_cast<RenameJob*>(done->context());
        scoped_refptr<Namespace> self(this);
        run_in_zthread([self, job, done] {
            self->finish_rename(job);
            delete job;
            done->Run();
        });
        return;
    }
    std::vector<std::string> src_components;
    std::vector<std::string> dst_components;
    if (!parse_path(meta.path(), &src_components).ok() ||
        !parse_path(meta.new_path(), &dst_components).ok() || src_components.size() < 2 ||
        dst_components.size() < 2) {
        LOG(ERROR) << "Check failed: parse_path. namespace " << _nsid
                   << " one-stage rename change " << meta.ShortDebugString();
        return;
    }
    RenameJob* job = new RenameJob(this, std::string(), nullptr);
    job->req_id = meta.req_id();
    job->path_locker = new RenamePathLocker;
    KVStorageChangeBatch* kept = change_batch.release();
    const scoped_refptr<DentryNode> root = this->root();
    scoped_refptr<Namespace> self(this);
    job->path_locker->init(
        root.get(), std::move(src_components), root.get(), std::move(dst_components), 0,
        [self, job, kept](const base::Status& st) {
            // The locker is inside this call: the rest runs in a zthread of its own.
            run_in_zthread([self, job, kept, st] {
                if (!st.ok()) {
                    LOG(ERROR) << "Check failed: st.ok(). namespace " << self->nsid()
                               << " one-stage rename fails to lock: " << st;
                } else {
                    RenamePathLocker* locker = job->path_locker;
                    self->restore_parent_attributes_from_change(
                        *kept, locker->src_path_locker(), job->src_parent_attr);
                    self->restore_parent_attributes_from_change(
                        *kept, locker->dst_path_locker(), job->dst_parent_attr);
                    self->finish_rename(job);
                }
                delete kept;
                delete job;
            });
        });
    job->path_locker->acquire();
}

void Namespace::on_rename_finish(const NsChange& meta, KVStorageChangeBatch& change_batch,
                                 NsChangeClosure* done) {
    const std::string& job_id = meta.job_id();
    if (done != nullptr) {
        raft::run_closure_in_zthread(done, false);
        _job_executor.finish_job(job_id);
        return;
    }
    {
        std::lock_guard<zthread::Mutex> guard(_rename_rebuilds_mutex);
        auto it = _rename_rebuilds.find(job_id);
        if (it != _rename_rebuilds.end()) {
            // Its locks are still being taken: the rebuild ends the job with this change.
            it->second->finish_batch.reset(change_batch.release());
            return;
        }
    }
    finish_rebuilt_rename(job_id, &change_batch);
}

void Namespace::finish_rebuilt_rename(const std::string& job_id,
                                      KVStorageChangeBatch* change_batch) {
    RenameJob* job = static_cast<RenameJob*>(_job_executor.get_job(job_id));
    if (job == nullptr) {
        LOG(ERROR) << "fail to get job " << job_id;
        return;
    }
    restore_parent_attributes_from_change(*change_batch, job->path_locker->src_path_locker(),
                                          job->src_parent_attr);
    restore_parent_attributes_from_change(*change_batch, job->path_locker->dst_path_locker(),
                                          job->dst_parent_attr);
    _job_executor.finish_job(job_id);
}

void Namespace::finish_rename(RenameJob* context) {
    RenamePathLocker* locker = context->path_locker;
    DentryNode* src_node = locker->src_path_nodes().back().node.get();
    DentryNode* dst_node = locker->dst_path_nodes().back().node.get();
    // A directory's children are keyed by its inode, which moves with it: only nodes change.
    src_node->swap_subentries(dst_node);
    src_node->swap_attr(dst_node);
    src_node->clear_attr();
    DentryNode* src_parent = parent_node(locker->src_path_nodes());
    DentryNode* dst_parent = parent_node(locker->dst_path_nodes());
    // A record without an inode would make the parent look absent.
    if (context->src_parent_attr.inode() != 0) {
        src_parent->set_attr(context->src_parent_attr);
    } else {
        LOG(ERROR) << "namespace " << _nsid << " rename " << locker->desc()
                   << " has no new record for the source parent";
    }
    if (src_parent->inode() != dst_parent->inode()) {
        if (context->dst_parent_attr.inode() != 0) {
            dst_parent->set_attr(context->dst_parent_attr);
        } else {
            LOG(ERROR) << "namespace " << _nsid << " rename " << locker->desc()
                       << " has no new record for the destination parent";
        }
    }
}

void Namespace::rebuild_rename_job(std::string&& job_id, NamespaceJobMeta* job_meta,
                                   raft::Closure* registered) {
    const bool is_file = job_meta->type() == NAMESPACE_JOB_RENAME_FILE;
    const std::string& src_path =
        is_file ? job_meta->rename_file().src_path() : job_meta->rename_directory().src_path();
    const std::string& dst_path =
        is_file ? job_meta->rename_file().dst_path() : job_meta->rename_directory().dst_path();
    std::vector<std::string> src_components;
    std::vector<std::string> dst_components;
    RenameJob* job = new RenameJob(this, job_id, job_meta);
    job->req_id = job_meta->req_id();
    if (!parse_path(src_path, &src_components).ok() ||
        !parse_path(dst_path, &dst_components).ok() || src_components.size() < 2 ||
        dst_components.size() < 2) {
        LOG(ERROR) << "Check failed: parse_path. namespace " << _nsid << " rename job " << job_id
                   << " " << job_meta->ShortDebugString();
        job->status.set_error(EINVAL, "Rename job with a bad path");
        delete job;
        if (registered != nullptr) {
            registered->Run();
        }
        return;
    }
    // The common leading components are locked once, as the leader did: the second path asking
    // again for a node the first holds could queue behind a waiter of that node and never get it.
    const size_t shorter = std::min(src_components.size(), dst_components.size());
    int64_t common = 0;
    while (static_cast<size_t>(common) < shorter &&
           src_components[common] == dst_components[common]) {
        ++common;
    }
    job->path_locker = new RenamePathLocker;
    const scoped_refptr<DentryNode> root = this->root();
    scoped_refptr<Namespace> self(this);
    job->path_locker->init(root.get(), std::move(src_components), root.get(),
                           std::move(dst_components), common,
                           [self, job](const base::Status& st) {
                               // The locker is inside this call, and a refused job is deleted
                               // by the executor at once: go on in a zthread of its own.
                               run_in_zthread(
                                   [self, job, st] { self->on_rebuilt_rename_locked(job, st); });
                           });
    std::unique_ptr<RenameRebuild> rebuild(new RenameRebuild);
    rebuild->job = job;
    rebuild->registered = registered;
    std::lock_guard<zthread::Mutex> guard(_rename_rebuilds_mutex);
    // A record met twice (a load over jobs already held) would wait forever behind the locks of
    // the copy that holds them.
    if (_rename_rebuilds.count(job->job_id) != 0 || _job_executor.get_job(job->job_id) != nullptr) {
        LOG(WARNING) << "namespace " << _nsid << " already holds rename job " << job->job_id;
        job->status.set_error(EEXIST, "Job already exist");
        delete job;
        if (registered != nullptr) {
            registered->Run();
        }
        return;
    }
    _rename_rebuilds[job->job_id] = rebuild.get();
    _rename_rebuild_queue.push_back(std::move(rebuild));
    lock_next_rename_rebuild();
}

void Namespace::lock_next_rename_rebuild() {
    if (_is_locking_rename_rebuild || _rename_rebuild_queue.empty()) {
        return;
    }
    _is_locking_rename_rebuild = true;
    // The actor only starts a zthread: the mutex held here is never asked for again inside.
    _rename_rebuild_queue.front()->job->path_locker->acquire();
}

void Namespace::on_rebuilt_rename_locked(RenameJob* job, const base::Status& st) {
    std::unique_ptr<RenameRebuild> rebuild;
    {
        std::lock_guard<zthread::Mutex> guard(_rename_rebuilds_mutex);
        rebuild = std::move(_rename_rebuild_queue.front());
        _rename_rebuild_queue.pop_front();
        _rename_rebuilds.erase(job->job_id);
        CHECK(rebuild->job == job);
        // Registered under the mutex: a finishing change applied meanwhile either finds the job
        // in the executor or leaves itself with the rebuild, never neither.
        if (st.ok() && rebuild->finish_batch == nullptr) {
            _job_executor.register_job(job);
            job = nullptr;
        }
        _is_locking_rename_rebuild = false;
        lock_next_rename_rebuild();
    }
    if (!st.ok()) {
        // A stopping namespace turns every waiting lock away; otherwise the tree is broken.
        LOG_IF(ERROR, !stopped()) << "Check failed: st.ok(). namespace " << _nsid
                                  << " rename job " << job->job_id << " fails to lock "
                                  << job->path_locker->desc() << ": " << st;
        job->status = st;
        delete job;
    } else if (job != nullptr) {
        // Its finishing change was applied while the locks were taken: the job must not run
        // again, it only ends.
        restore_parent_attributes_from_change(*rebuild->finish_batch,
                                              job->path_locker->src_path_locker(),
                                              job->src_parent_attr);
        restore_parent_attributes_from_change(*rebuild->finish_batch,
                                              job->path_locker->dst_path_locker(),
                                              job->dst_parent_attr);
        job->on_finished(base::Status::OK());
        delete job;
    }
    if (rebuild->registered != nullptr) {
        rebuild->registered->Run();
    }
}

void Namespace::restore_rename_job(std::string&& job_id, NamespaceJobMeta* job_meta) {
    const std::string meta_text = job_meta->ShortDebugString();
    const std::string id = job_id;
    raft::SynchronizedClosure wait_done;
    rebuild_rename_job(std::move(job_id), job_meta, &wait_done);
    if (wait_done.timed_wait(base::milliseconds_from_now(
            FLAGS_tovrafs_namespace_path_locker_hung_ms)) == ETIMEDOUT) {
        // The job may already run in the executor: its locker is not read from here.
        LOG(ERROR) << "namespace " << _nsid << " path locker hung on " << meta_text
                   << " for more than " << FLAGS_tovrafs_namespace_path_locker_hung_ms
                   << "ms, job " << id;
        wait_done.wait();
    }
    VLOG(87) << "namespace" << _nsid << " restored rename job " << id;
}

}  // namespace tovrafs
