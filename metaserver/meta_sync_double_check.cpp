// The meta-sync job's batches: its queued decisions confirmed against the bucket in one request
// per batch, stage by stage, and the small objects of a bucket that holds symlinks asked for
// their targets first.

#include <errno.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "common/closure_helper.h"
#include "metaserver/meta_sync_actions.h"
#include "metaserver/meta_sync_dataset_job.h"
#include "metaserver/namespace.h"
#include "metaserver/zobs_executor.h"

namespace tovrafs {
namespace {

const uint64_t SYMLINK_MODE = 0120777;
const uint32_t EXIST_IN_SOURCE_FLAG = 1;

std::string text_of(const std::shared_ptr<InodeAttr>& attr) {
    return attr ? attr->ShortDebugString() : std::string("null");
}

}  // namespace

raft::Closure* new_update_dir_action(MetaSyncDatasetJob* job, const std::string& full_path,
                                     const std::shared_ptr<InodeAttr>& local_attr,
                                     const std::shared_ptr<InodeAttr>& remote_attr) {
    return create_closure([job, full_path, local_attr, remote_attr](const base::Status& st) {
        if (st.ok()) {
            job->update_to_dir(full_path, local_attr, remote_attr);
            return;
        }
        LOG(NOTICE) << "meta sync skip update to dir: " << full_path << ", st:" << st
                    << ", local:" << text_of(local_attr) << ", remote:" << text_of(remote_attr);
    });
}

raft::Closure* new_update_file_action(MetaSyncDatasetJob* job, const std::string& full_path,
                                      const std::shared_ptr<InodeAttr>& local_attr,
                                      const std::shared_ptr<InodeAttr>& remote_attr) {
    return create_closure([job, full_path, local_attr, remote_attr](const base::Status& st) {
        if (st.ok()) {
            job->update_to_file(full_path, local_attr, remote_attr);
            return;
        }
        LOG(NOTICE) << "meta sync skip update to file: " << full_path << ", st:" << st
                    << ", local:" << text_of(local_attr) << ", remote:" << text_of(remote_attr);
    });
}

raft::Closure* new_create_dir_action(MetaSyncDatasetJob* job, const std::string& full_path,
                                     const std::shared_ptr<InodeAttr>& remote_attr) {
    return create_closure([job, full_path, remote_attr](const base::Status& st) {
        if (st.ok()) {
            job->create_new_directory(full_path, remote_attr);
            return;
        }
        LOG(NOTICE) << "meta sync skip create dir: " << full_path << ", st:" << st
                    << ", remote:" << text_of(remote_attr);
    });
}

raft::Closure* new_create_file_action(MetaSyncDatasetJob* job, const std::string& full_path,
                                      const std::shared_ptr<InodeAttr>& remote_attr) {
    return create_closure([job, full_path, remote_attr](const base::Status& st) {
        if (st.ok()) {
            job->create_new_file(full_path, remote_attr);
            return;
        }
        LOG(NOTICE) << "meta sync skip create file: " << full_path << ", st:" << st
                    << ", remote:" << text_of(remote_attr);
    });
}

raft::Closure* new_delete_action(MetaSyncDatasetJob* job, const std::string& full_path,
                                 const std::shared_ptr<InodeAttr>& local_attr) {
    return create_closure([job, full_path, local_attr](const base::Status& st) {
        if (st.ok()) {
            job->delete_path(full_path, local_attr, true);
            return;
        }
        LOG(NOTICE) << "meta sync skip delete file: " << full_path << ", st:" << st
                    << ", attr:" << text_of(local_attr);
    });
}

void MetaSyncDatasetJob::double_check_zobs(bool import_symlink_as_file) {
    const ZobsCheckJob check_job = zobs_check_job();
    // Each stage's requests complete before the next stage's start: files are gone before their
    // directories are deleted, directories exist before files are created in them. A stopped job
    // (aborted included) starts no stage.
    if (!_double_check_delete_file_context.empty() && !stopped()) {
        MetaSyncCheckCtx<PathDepthDecreaseOrder> batch;
        batch.swap(_double_check_delete_file_context);
        do_double_check_zobs(check_job, batch);
        wait_flying_requests_finish();
    }
    if (!_double_check_delete_dir_context.empty() && !stopped()) {
        MetaSyncCheckCtx<PathDepthDecreaseOrder> batch;
        batch.swap(_double_check_delete_dir_context);
        do_double_check_zobs(check_job, batch);
        wait_flying_requests_finish();
    }
    if (!_double_check_create_dir_context.empty() && !stopped()) {
        MetaSyncCheckCtx<PathDepthIncreaseOrder> batch;
        batch.swap(_double_check_create_dir_context);
        do_double_check_zobs(check_job, batch);
        wait_flying_requests_finish();
    }
    if (!_double_check_create_file_context.empty() && !stopped()) {
        MetaSyncCheckCtx<PathDepthIncreaseOrder> batch;
        batch.swap(_double_check_create_file_context);
        do_double_check_zobs(check_job, batch);
        wait_flying_requests_finish();
    }
    if (!_symlink_check_context.empty() && !stopped()) {
        double_check_symlink(import_symlink_as_file);
        wait_flying_requests_finish();
    }
}

void MetaSyncDatasetJob::double_check_symlink(bool import_symlink_as_file) {
    MetaSyncCheckCtx<PathDepthIncreaseOrder> batch;
    batch.swap(_symlink_check_context);
    if (batch.empty()) {
        return;
    }
    const ZobsCheckJob check_job = zobs_check_job();
    if (import_symlink_as_file) {
        do_double_check_zobs(check_job, batch);
        return;
    }

    std::map<std::string, std::string> targets;
    SynchronizedClosure done;
    get_symlinks(check_job.tid, check_job.nsid, batch.full_names, &targets, &done);
    // Bounded by the job: cancel and abort destroy the task, which ends the request with 125.
    done.wait();
    for (auto& target : targets) {
        batch.targets[target.first].swap(target.second);
    }
    if (!done.status().ok()) {
        set_status(done.status());
        run_meta_sync_ctxes(&batch.meta_sync_ctxes, done.status());
        return;
    }

    // A symlink needs no version check: its target is what the bucket holds now.
    for (auto target = batch.targets.rbegin(); target != batch.targets.rend(); ++target) {
        auto found = batch.meta_sync_ctxes.find(target->first);
        if (found == batch.meta_sync_ctxes.end()) {
            continue;
        }
        MetaSyncCtx& ctx = found->second;
        for (size_t i = 0; i < ctx.size(); ++i) {
            InodeAttr* remote = ctx.remote_attr[i];
            if (remote != nullptr) {
                remote->set_path(target->second);
                remote->set_mode(SYMLINK_MODE);
                remote->set_flags(remote->flags() | EXIST_IN_SOURCE_FLAG);
            }
            ctx.done[i]->status() = base::Status::OK();
            ctx.done[i]->Run();
        }
        batch.meta_sync_ctxes.erase(found);
    }
    std::vector<std::string> rest;
    for (const std::string& name : batch.full_names) {
        if (batch.targets.find(name) == batch.targets.end()) {
            rest.push_back(name);
        }
    }
    batch.full_names.swap(rest);
    if (!batch.full_names.empty()) {
        do_double_check_zobs(check_job, batch);
    }
}

}  // namespace tovrafs
