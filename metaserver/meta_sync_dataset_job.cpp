#include "metaserver/meta_sync_dataset_job.h"

#include <errno.h>

#include <memory>
#include <utility>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/namespace_config.h"
#include "common/zthread_runner.h"
#include "metaserver/namespace.h"
#include "metaserver/zobs_executor.h"
#include "metaserver/zobs_object_attr.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/types.h"
#include "zthread/zthread.h"

DEFINE_bool(tovrafs_meta_sync_enable_double_check_zobs, true,
            "if double check zobs version in meta sync, due to uncertain time order of local "
            "iterator and remote iterator");
DEFINE_bool(tovrafs_meta_sync_force_double_check_zobs, false,
            "if force double check zobs version in meta sync");
DEFINE_int32(tovrafs_meta_sync_double_check_zobs_max_delay_s, 60,
             "max delay from local iterator timestamp to remote iterator timestamp to double "
             "check zobs version");
DEFINE_bool(tovrafs_meta_sync_skip_writting_file, true, "if skip writting file in meta sync");

namespace {
const bool g_max_delay_validated = zelno::rpc::RegisterFlagValidatorOrDie(
    &FLAGS_tovrafs_meta_sync_double_check_zobs_max_delay_s, zelno::rpc::PositiveInteger);
}  // namespace

namespace tovrafs {

MetaSyncDatasetJob::MetaSyncDatasetJob(Namespace* ns, const std::string& job_uuid,
                                       const std::string& base_path, bool trigger_by_policy)
    : DatasetJob(job_uuid, 1, trigger_by_policy),
      _flying(0),
      _ns(ns),
      _prefix(normalize_object_prefix(base_path)),
      _tag("meta sync job " + job_uuid + " on " + std::to_string(ns->nsid()) + ":" + _prefix),
      _tid(0),
      _is_releasing(false) {}

MetaSyncDatasetJob::~MetaSyncDatasetJob() {
    _is_releasing.store(true, std::memory_order_release);
    cancel_task_once();
    // Actions still queued would run against a job being destroyed: release them unapplied
    // while every member they might touch is still here.
    release_pending_actions();
}

void MetaSyncDatasetJob::start(raft::Closure* finish_done) {
    const TaskId tid = new_task();
    _tid.store(tid.value, std::memory_order_release);
    // A cancel that came before start found no task to destroy.
    if (stopped()) {
        cancel_task_once();
    }
    run_in_background([this]() { meta_sync_in_background(); }, finish_done);
}

void MetaSyncDatasetJob::cancel_task_once() {
    const uint64_t value = _tid.exchange(0, std::memory_order_acq_rel);
    if (value != 0) {
        cancel_task(TaskId{value});
    }
}

void MetaSyncDatasetJob::cancel() {
    set_status(base::Status(ECANCELED, "Job is canceled"));
    cancel_task_once();
}

void MetaSyncDatasetJob::abort() {
    set_status(base::Status(ESTOP, "Job is aborted"));
    cancel_task_once();
}

void MetaSyncDatasetJob::set_status(const base::Status& st) {
    if (!st.ok()) {
        LOG(WARNING) << _tag << " failed, error: " << st;
    }
    DatasetJob::set_status(st);
}

ZobsCheckJob MetaSyncDatasetJob::zobs_check_job() {
    ZobsCheckJob job;
    job.tid = task_id();
    job.nsid = _ns->nsid();
    job.tag = _tag;
    job.set_status = [this](const base::Status& st) { set_status(st); };
    return job;
}

std::string MetaSyncDatasetJob::remove_suffix_slash(const std::string& path) {
    if (!path.empty() && path.back() == '/') {
        return path.substr(0, path.size() - 1);
    }
    return path;
}

std::string MetaSyncDatasetJob::get_full_path(const std::string& path) const {
    return _prefix + remove_suffix_slash(path);
}

bool MetaSyncDatasetJob::is_object_same_type(const InodeAttr& l, const InodeAttr& r) {
    return tovrafs::is_object_same_type(l, r);
}

void MetaSyncDatasetJob::wait_flying_requests_finish() {
    while (_flying.load(std::memory_order_acquire) != 0) {
        zthread_usleep(1000);
    }
}

base::Status MetaSyncDatasetJob::open_iterator(SubtreeIterator::Type type,
                                               SubtreeIterator** iterator) {
    SubtreeIterator::Options options;
    options.type = type;
    options.ns = _ns.get();
    options.path = _prefix;
    options.enable_iterator_refresh = type == SubtreeIterator::ORDERED_LOCAL;
    options.mode = SubtreeIterator::ITERATE_ALL;
    return SubtreeIterator::open(options, iterator);
}

void MetaSyncDatasetJob::meta_sync_in_background() {
    LOG(NOTICE) << _tag << " start";
    bool check_symlink = false;
    bool import_symlink_as_file = false;
    {
        NamespaceConfigReadPtr config;
        const base::Status st = NamespaceConfigCache::GetInstance()->query(_ns->nsid(), &config);
        if (!st.ok()) {
            LOG(ERROR) << _tag << " fail to get namespace config, error: " << st;
            set_status(st);
            return;
        }
        check_symlink = config->type() == NAMESPACE_TYPE_ZOBS;
        import_symlink_as_file =
            config->has_zobs_config() && config->zobs_config().import_symlink_as_file();
    }

    SubtreeIterator* opened = nullptr;
    base::Status st = open_iterator(SubtreeIterator::ORDERED_LOCAL, &opened);
    std::unique_ptr<SubtreeIterator> local_iter(opened);
    bool local_eof = true;
    if (st.ok()) {
        local_eof = local_iter->status().ok() && !local_iter->valid();
    } else if (st.error_code() != ENOENT) {
        // ENOENT: the subtree is not in the namespace yet, every listed object is new.
        LOG(ERROR) << _tag << " fail to create local iterator, error: " << st;
        set_status(st);
        return;
    }

    opened = nullptr;
    st = open_iterator(SubtreeIterator::ORDERED_ZOBS_REMOTE, &opened);
    std::unique_ptr<SubtreeIterator> remote_iter(opened);
    if (!st.ok()) {
        LOG(ERROR) << _tag << " fail to create remote iterator, error: " << st;
        set_status(st);
        return;
    }
    const bool remote_eof = remote_iter->status().ok() && !remote_iter->valid();

    ordered_merge(local_iter.get(), remote_iter.get(), check_symlink, import_symlink_as_file,
                  local_eof, remote_eof);
    set_status(base::Status::OK());
}

bool MetaSyncDatasetJob::must_stop_changes() const {
    return _is_releasing.load(std::memory_order_acquire) || final_status().error_code() == ESTOP;
}

void MetaSyncDatasetJob::release_pending_actions() {
    _symlink_check_context.reset();
    _double_check_create_file_context.reset();
    _double_check_create_dir_context.reset();
    _double_check_delete_file_context.reset();
    _double_check_delete_dir_context.reset();
    LayeredMetaSyncCheckCtx<PathDepthDecreaseOrder>::DepthMap postponed;
    _postpone_delete_non_empty_dir_context.swap(postponed);
    postponed.clear();
}

}  // namespace tovrafs
