// The namespace's delete: the delete_path call on the leader, the appliers of its changes on every
// replica, the rebuilding of delete jobs from their records, and the delete's effect on the tree.

#include <errno.h>
#include <inttypes.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <utility>

#include "base/logging.h"
#include "common/proto_helpers.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"
#include "metaserver/delete_job.h"
#include "metaserver/namespace.h"
#include "metaserver/namespace_finish_closure.h"
#include "metaserver/path_locker.h"
#include "metaserver/trash_manager.h"
#include "proto/error_codes.h"

namespace tovrafs {

namespace {

// Bit 0 of an entry's flags: the entry also exists as an object of the source bucket.
const uint32_t FILE_FLAG_EXIST_IN_SOURCE = 1;
const uint32_t DIRECTORY_FLAG_EXIST_IN_SOURCE = 1;

// A job is destroyed outside its locker's callback: the locker is still inside that call.
void destroy_later(DeleteJob* job) {
    run_in_zthread([job]() { delete job; });
}

void refuse(DeleteJob* job, const base::Status& st) {
    job->status = st;
    destroy_later(job);
}

// The persisted job that carries on the request's delete: takes the request's locks, completion
// and request id; the shell left behind is freed without effect.
DeleteJob* persist(DeleteJob* job, NamespaceJobMeta* job_meta) {
    DeleteJob* persisted = new DeleteJob(job->ns.get(), uuid_gen(), job_meta);
    std::swap(persisted->path_locker, job->path_locker);
    std::swap(persisted->user_done, job->user_done);
    persisted->req_id.Swap(&job->req_id);
    persisted->from_metasync = job->from_metasync;
    delete job;
    return persisted;
}

// The version check of a conditional delete: OK, or 16 when the entry changed.
base::Status check_version(const DeletePathRequest& request, const InodeAttr& attr) {
    if (!request.has_abort_on_ver_change() || !request.abort_on_ver_change() ||
        !request.has_expect_ver()) {
        return base::Status();
    }
    const bool is_symlink = (attr.mode() & S_IFMT) == S_IFLNK;
    const std::string& actual_etag = is_symlink && attr.etag().empty() ? attr.path() : attr.etag();
    const ExpectLocalVer& expect = request.expect_ver();
    if (actual_etag == expect.etag() && attr.inode() == expect.inode()) {
        return base::Status();
    }
    return base::Status(EBUSY,
                        "File ver change, expect etag:%s, actual etag:%s, symlink:%d, expect "
                        "inode:%" PRIu64 ", actual inode:%" PRIu64,
                        expect.etag().c_str(), actual_etag.c_str(), is_symlink ? 1 : 0,
                        static_cast<uint64_t>(expect.inode()),
                        static_cast<uint64_t>(attr.inode()));
}

}  // namespace

void Namespace::delete_path(const DeletePathRequest* request, DeletePathResponse* response,
                            google::protobuf::Closure* done, const zelno::rpc::Controller* cntl) {
    raft::Closure* finish = new_finish_closure(
        &NamespaceService_Stub::delete_path, request, response, done, FCOT_DELETE,
        request->has_from_metasync() && request->from_metasync(),
        ns_detail::is_forwarded_call(cntl));
    int64_t token = 0;
    std::vector<std::string> components;
    base::Status st;
    if (!is_leader(&token)) {
        st.set_error(ENOTLEADER, "Not leader");
    } else {
        st = parse_path(request->path(), &components);
        if (st.ok() && components.size() == 1) {
            st.set_error(ENOPERMISSION, "No permission to delete root");
        }
    }
    if (!st.ok()) {
        finish->status() = st;
        finish->Run();
        return;
    }
    const bool use_reply_cache = should_use_reply_cache(request->req_id(), cntl);
    if (use_reply_cache) {
        NsReplyCacheValue cached;
        if (!_reply_cache.begin_request(request->req_id(), request->req_id().retry(), &cached)) {
            finish->status().set_error(cached.status().errcode(), cached.status().errmsg());
            finish->Run();
            return;
        }
    }
    DeleteJob* job = new DeleteJob(this, std::string(), nullptr);
    job->user_done = finish;
    if (use_reply_cache) {
        job->req_id = request->req_id();
    }
    job->from_metasync = request->has_from_metasync() && request->from_metasync();
    job->path_locker = new BasicPathLocker;
    const AbortWaitLockType abort_wait_lock_type =
        request->has_abort_wait_lock_type() ? request->abort_wait_lock_type() : AWLT_NONE;
    job->path_locker->init(root().get(), false, abort_wait_lock_type, std::move(components),
                           [this, job, request, token](const base::Status& lock_st) {
                               on_delete_path_locked(job, request, token, lock_st);
                           });
    job->path_locker->acquire();
}

void Namespace::on_delete_path_locked(DeleteJob* job, const DeletePathRequest* request,
                                      int64_t token, const base::Status& st) {
    if (!st.ok()) {
        return refuse(job, st);
    }
    const std::vector<BasicPathLocker::PathNode>& nodes = job->path_locker->path_nodes();
    DentryNode* node = nodes.back().node.get();
    const uint64_t parent_ino = nodes[nodes.size() - 2].node->inode();
    const std::string& name = job->path_locker->path_components().back();
    const std::string entry_key = generate_entry_key(_nsid, parent_ino, name);
    std::unique_ptr<KVStorageWriteBatch> batch(_kv_storage->new_batch());
    OpType op_type = OP_TYPE_ONE_STAGE_DELETE_PATH;
    int64_t delta = 0;
    uint32_t job_type = 0;

    if (block_mode()) {
        base::IOBuf attr_value;
        InodeAttr attr;
        if (node->inode() != 0) {
            if (!request->recursive() && !directory_empty(node)) {
                return refuse(job, base::Status(ENOTEMPTY, "Directory not empty"));
            }
            batch->remove(DIRECTORY_ENTRY_TABLE, entry_key);
            node->get_attr(&attr);
            CHECK(serialize_message_to_iobuf(&attr, &attr_value, nullptr));
        } else {
            if (!get_file_attr(parent_ino, name, &attr_value)) {
                return refuse(job, base::Status(ENOENT, "No such file"));
            }
            CHECK(parse_message_from_iobuf(&attr, attr_value, nullptr));
            batch->remove(FILE_ENTRY_TABLE, entry_key);
        }
        prepare_parent_attributes_change(job->path_locker, job->parent_attr, batch.get());
        batch->put(TRASH_ENTRY_TABLE,
                   TrashManager::generate_trash_key(_nsid, static_cast<uint64_t>(::time(nullptr)),
                                                    parent_ino, name, attr.inode()),
                   attr_value);
    } else if (node->valid()) {
        if (request->type() == ONLY_FILE) {
            return refuse(job, base::Status(EISDIR, "Delete on a directory but expect a file"));
        }
        InodeAttr attr;
        node->get_attr(&attr);
        if (request->recursive()) {
            job_type = NAMESPACE_JOB_RMDIR_RECURSIVE;
        } else if (!directory_empty(node)) {
            return refuse(job, base::Status(ENOTEMPTY, "Directory not empty"));
        } else if ((attr.flags() & DIRECTORY_FLAG_EXIST_IN_SOURCE) != 0) {
            // Its marker object in the bucket goes with it.
            job_type = NAMESPACE_JOB_RMDIR_RECURSIVE;
        } else {
            batch->remove(DIRECTORY_ENTRY_TABLE, entry_key);
            prepare_parent_attributes_change(job->path_locker, job->parent_attr, batch.get());
        }
        delta = -1;
    } else {
        if (request->type() == ONLY_DIRECTORY) {
            return refuse(job, base::Status(ENOTDIR, "Delete on a file but expect a dir"));
        }
        base::IOBuf attr_value;
        if (!get_file_attr(parent_ino, name, &attr_value)) {
            return refuse(job, base::Status(ENOENT, "No such file or directory"));
        }
        InodeAttr attr;
        CHECK(parse_message_from_iobuf(&attr, attr_value, nullptr));
        const base::Status version_st = check_version(*request, attr);
        if (!version_st.ok()) {
            return refuse(job, version_st);
        }
        if ((attr.mode() & S_IFMT) == S_IFREG || (attr.flags() & FILE_FLAG_EXIST_IN_SOURCE) != 0) {
            job_type = NAMESPACE_JOB_DELETE_FILE;
        } else {
            batch->remove(FILE_ENTRY_TABLE, entry_key);
            prepare_parent_attributes_change(job->path_locker, job->parent_attr, batch.get());
        }
    }

    if (job_type != 0) {
        NamespaceJobMeta* job_meta = new NamespaceJobMeta;
        job_meta->set_type(job_type);
        if (job_type == NAMESPACE_JOB_DELETE_FILE) {
            job_meta->mutable_delete_file()->set_path(request->path());
            op_type = OP_TYPE_DELETE_FILE;
        } else {
            job_meta->mutable_rmdir_recursive()->set_path(request->path());
            op_type = OP_TYPE_RMDIR_RECURSIVE;
        }
        if (request->has_delete_zobs() && !request->delete_zobs()) {
            job_meta->set_skip_changing_zobs(true);
        }
        if (job->req_id.IsInitialized()) {
            *job_meta->mutable_req_id() = job->req_id;
        }
        job_meta->set_directory_num_delta(delta);
        job = persist(job, job_meta);
        append_job_meta_to_batch(batch.get(), job);
    }

    KVStorageWriteBatch* written = batch.release();
    write_kv_storage(
        _kv_storage, _nsid, op_type, token, written,
        [job, written](const base::Status& write_st) {
            // The store never frees a batch: this closure is its one owner, whatever the outcome.
            delete written;
            if (!write_st.ok()) {
                // Not applied, so no applier took the job over.
                job->status = write_st;
                delete job;
            }
        },
        [job, request, delta](NsChangeClosure* done) {
            done->set_context(job);
            NsChange* change = done->meta().mutable_ns_meta();
            change->set_path(request->path());
            change->set_directory_num_delta(delta);
            if (job->req_id.IsInitialized()) {
                *change->mutable_req_id() = job->req_id;
            }
        });
}

void Namespace::on_one_stage_delete_path(const NsChange& meta, KVStorageChangeBatch& change_batch,
                                         NsChangeClosure* done) {
    if (done != nullptr) {
        DeleteJob* job = static_cast<DeleteJob*>(done->context());
        job->ok = true;
        job->directory_num_delta = meta.directory_num_delta();
        scoped_refptr<Namespace> self(this);
        run_in_zthread([self, job, done]() {
            self->finish_delete_path(job);
            delete job;
            done->Run();
        });
        return;
    }
    std::vector<std::string> components;
    const base::Status st = parse_path(meta.path(), &components);
    if (!st.ok() || components.size() < 2) {
        LOG(FATAL) << "Check failed: parse_path(meta.path(), &components).ok(). namespace "
                   << _nsid << " change " << meta.ShortDebugString() << ": " << st;
        return;
    }
    DeleteJob* job = new DeleteJob(this, std::string(), nullptr);
    job->ok = true;
    job->directory_num_delta = meta.directory_num_delta();
    if (meta.has_req_id()) {
        job->req_id = meta.req_id();
    }
    KVStorageChangeBatch* batch = change_batch.release();
    job->path_locker = new BasicPathLocker;
    job->path_locker->init(
        root().get(), false, AWLT_NONE, std::move(components),
        [this, job, batch](const base::Status& lock_st) {
            if (lock_st.ok()) {
                restore_parent_attributes_from_change(*batch, job->path_locker, job->parent_attr);
                finish_delete_path(job);
            } else {
                LOG_IF(FATAL, !stopped()) << "Check failed: st.ok(). namespace " << _nsid
                                          << " cannot lock a replicated delete: " << lock_st;
                job->ok = false;
                job->status = lock_st;
            }
            delete batch;
            destroy_later(job);
        });
    job->path_locker->acquire();
}

void Namespace::on_delete_path(const NsChange& meta, KVStorageChangeBatch& change_batch,
                               NsChangeClosure* done) {
    if (done != nullptr) {
        DeleteJob* job = static_cast<DeleteJob*>(done->context());
        job->directory_num_delta = meta.directory_num_delta();
        _job_executor.register_job(job);
        raft::run_closure_in_zthread(done);
        return;
    }
    std::string job_id;
    NamespaceJobMeta* job_meta = new NamespaceJobMeta;
    restore_job_meta_from_change(change_batch, job_id, job_meta);
    restore_delete_path_job(std::move(job_id), job_meta);
}

void Namespace::restore_delete_path_job(std::string&& job_id, NamespaceJobMeta* job_meta) {
    DeleteJob* job = new DeleteJob(this, job_id, job_meta);
    if (job_meta->has_req_id()) {
        job->req_id = job_meta->req_id();
    }
    job->directory_num_delta = job_meta->directory_num_delta();
    const std::string& path = job_meta->type() == NAMESPACE_JOB_DELETE_FILE
                                  ? job_meta->delete_file().path()
                                  : job_meta->rmdir_recursive().path();
    std::vector<std::string> components;
    const base::Status st = parse_path(path, &components);
    if (!st.ok() || components.size() < 2) {
        LOG(FATAL) << "Check failed: parse_path(path, &components).ok(). namespace " << _nsid
                   << " job " << job_id << " " << job_meta->ShortDebugString() << ": " << st;
        job->status = st;
        delete job;
        return;
    }
    {
        std::lock_guard<zthread::Mutex> guard(_rebuilding_delete_jobs_mutex);
        // A record met twice (loaded, then its first change applied again) would wait forever
        // behind its own locks and take the finishing change from the copy that holds them.
        if (_rebuilding_delete_jobs.count(job->job_id) != 0 ||
            _job_executor.get_job(job->job_id) != nullptr) {
            LOG(WARNING) << "namespace " << _nsid << " already holds job " << job->job_id;
            job->status.set_error(EEXIST, "Job already exist");
            delete job;
            return;
        }
        _rebuilding_delete_jobs[job->job_id] = job;
    }
    VLOG(87) << "namespace " << _nsid << " rebuild job " << job->job_id << " "
             << job_meta->ShortDebugString();
    job->path_locker = new BasicPathLocker;
    job->path_locker->init(root().get(), true, AWLT_NONE, std::move(components),
                           [this, job](const base::Status& lock_st) {
                               on_rebuilt_delete_job_locked(job, lock_st);
                           });
    // Granted at once unless an earlier change still holds the path; then the job registers
    // when that change lets go, and its finishing change, should it come first, waits for it.
    // The job may be gone once acquire returns.
    const std::string meta_text = job_meta->ShortDebugString();
    job->path_locker->acquire();
    // A wait that lasts is worth a line: nothing else shows a job stuck behind a lock.
    scoped_refptr<Namespace> self(this);
    const std::string id = job_id;
    delay_execute(static_cast<unsigned>(FLAGS_tovrafs_namespace_path_locker_hung_ms),
                  [self, id, meta_text]() {
                      std::lock_guard<zthread::Mutex> guard(self->_rebuilding_delete_jobs_mutex);
                      LOG_IF(ERROR, self->_rebuilding_delete_jobs.count(id) != 0)
                          << "namespace " << self->_nsid << " path locker hung on " << meta_text
                          << " for more than " << FLAGS_tovrafs_namespace_path_locker_hung_ms
                          << "ms, job " << id;
                  });
}

void Namespace::on_rebuilt_delete_job_locked(DeleteJob* job, const base::Status& st) {
    std::unique_lock<zthread::Mutex> lock(_rebuilding_delete_jobs_mutex);
    _rebuilding_delete_jobs.erase(job->job_id);
    KVStorageChangeBatch* finish_batch = job->pending_finish_batch;
    job->pending_finish_batch = nullptr;
    if (!st.ok()) {
        lock.unlock();
        // A stopping namespace turns every waiting lock away; otherwise the tree is broken.
        LOG_IF(FATAL, !stopped()) << "Check failed: st.ok(). namespace " << _nsid
                                  << " cannot lock rebuilt job " << job->job_id << " "
                                  << job->job_meta->ShortDebugString() << ": " << st;
        delete finish_batch;
        return refuse(job, st);
    }
    VLOG(87) << "namespace " << _nsid << " lock " << job->path_locker->desc();
    if (finish_batch == nullptr) {
        // Registered under the mutex, so that a finishing change finds the job either here or in
        // the executor.
        _job_executor.register_job(job);
        return;
    }
    lock.unlock();
    job->ok = true;
    restore_parent_attributes_from_change(*finish_batch, job->path_locker, job->parent_attr);
    delete finish_batch;
    run_in_zthread([job]() {
        job->on_finished(base::Status());
        delete job;
    });
}

void Namespace::on_delete_path_finish(const NsChange& meta, KVStorageChangeBatch& change_batch,
                                      NsChangeClosure* done) {
    const std::string& job_id = meta.job_id();
    if (done != nullptr) {
        DeleteJob* job = static_cast<DeleteJob*>(done->context());
        job->ok = true;
        raft::run_closure_in_zthread(done);
        _job_executor.finish_job(job_id);
        return;
    }
    DeleteJob* job = nullptr;
    {
        std::lock_guard<zthread::Mutex> guard(_rebuilding_delete_jobs_mutex);
        auto it = _rebuilding_delete_jobs.find(job_id);
        if (it != _rebuilding_delete_jobs.end()) {
            it->second->pending_finish_batch = change_batch.release();
            return;
        }
        job = static_cast<DeleteJob*>(_job_executor.get_job(job_id));
    }
    if (job == nullptr) {
        LOG(ERROR) << "fail to get job " << job_id;
        return;
    }
    job->ok = true;
    restore_parent_attributes_from_change(change_batch, job->path_locker, job->parent_attr);
    _job_executor.finish_job(job_id);
}

void Namespace::finish_delete_path(DeleteJob* job) {
    const std::vector<BasicPathLocker::PathNode>& nodes = job->path_locker->path_nodes();
    DentryNode* node = nodes.back().node.get();
    if (block_mode() && _trash_manager != nullptr && node->inode() != 0) {
        _trash_manager->add_trash_dir_job(node);
    }
    node->clear_attr();
    nodes[nodes.size() - 2].node->set_attr(job->parent_attr);
}

}  // namespace tovrafs
