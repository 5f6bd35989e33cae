// The ordered merge of a meta-sync job: the namespace's entries and the bucket's objects under
// the job's prefix, walked in step in one byte order, each difference decided by its row (same
// path S1-S8, remote only R1-R6, local only L1-L6), then the batches flushed and the deletions
// the namespace refused for now tried once more, deepest first.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/clock.h"
#include "metaserver/dataset_job_manager.h"
#include "metaserver/meta_sync_dataset_job.h"
#include "metaserver/meta_sync_actions.h"
#include "metaserver/namespace.h"

DECLARE_int32(tovrafs_namespace_builder_max_size_to_check_symlink);
DECLARE_int32(tovrafs_namespace_builder_symlink_checker_batch_size);

namespace tovrafs {
namespace {

const uint32_t EXIST_IN_SOURCE_FLAG = 1;
const int64_t MICROSECONDS_PER_SECOND = 1000000;

uint64_t file_type(const InodeAttr& attr) { return attr.mode() & S_IFMT; }

bool exists_in_source(const InodeAttr& attr) { return (attr.flags() & EXIST_IN_SOURCE_FLAG) != 0; }

std::string short_text(const std::shared_ptr<InodeAttr>& attr) {
    return attr ? attr->ShortDebugString() : std::string("eof");
}

}  // namespace

void MetaSyncDatasetJob::ordered_merge(SubtreeIterator* local_iter, SubtreeIterator* remote_iter,
                                       bool check_symlink, bool import_symlink_as_file,
                                       bool local_eof, bool remote_eof) {
    const int64_t start_us = base::cpuwide_time_us();
    uint64_t loop_nums = 0;
    DatasetJobManager* manager = DatasetJobManager::GetInstance();
    const uint64_t nsid = ns()->nsid();

    // An aborted job must not change the namespace any further: the walk stops at any final
    // status, the abort included.
    while (!(local_eof && remote_eof) && !stopped()) {
        std::string local_path;
        std::string remote_path;
        std::shared_ptr<InodeAttr> local_attr;
        std::shared_ptr<InodeAttr> remote_attr;
        int64_t local_timestamp = -1;
        int64_t remote_timestamp = -1;
        bool local_is_dir = false;
        bool remote_is_dir = false;
        if (!local_eof) {
            local_path = get_full_path(local_iter->full_path());
            local_attr = std::make_shared<InodeAttr>(local_iter->attr());
            local_timestamp = local_iter->timestamp();
            local_is_dir = local_iter->is_directory();
        }
        if (!remote_eof) {
            // The bucket listing already left out keys that cannot name an entry.
            remote_path = get_full_path(remote_iter->full_path());
            remote_attr = std::make_shared<InodeAttr>(remote_iter->attr());
            remote_timestamp = remote_iter->timestamp();
            remote_is_dir = remote_iter->is_directory();
        }

        bool double_check = FLAGS_tovrafs_meta_sync_enable_double_check_zobs;
        if (double_check && local_timestamp != -1 && remote_timestamp != -1) {
            // The timestamps are microseconds; the setting is seconds.
            const int64_t max_delay_us =
                int64_t(FLAGS_tovrafs_meta_sync_double_check_zobs_max_delay_s) *
                MICROSECONDS_PER_SECOND;
            if (local_timestamp + max_delay_us <= remote_timestamp) {
                double_check = false;
            }
        }
        if (FLAGS_tovrafs_meta_sync_force_double_check_zobs) {
            double_check = true;
        }

        int32_t cmp_rc = 0;
        if (local_eof) {
            cmp_rc = 1;
        } else if (remote_eof) {
            cmp_rc = -1;
        } else {
            cmp_rc = local_path.compare(remote_path);
        }
        VLOG(87) << "meta sync " << job_uuid() << " cmp idx:" << loop_nums << ", rc:" << cmp_rc
                 << " local_path:" << local_path << ", dir:" << (local_is_dir ? 1 : 0)
                 << ", attr:" << short_text(local_attr) << ", local_timestamp:" << local_timestamp
                 << "; remote_path:" << remote_path << ", dir:" << (remote_is_dir ? 1 : 0)
                 << ", attr:" << short_text(remote_attr)
                 << ", remote_timestamp:" << remote_timestamp;

        const int32_t batch_limit = FLAGS_tovrafs_meta_sync_double_check_zobs_batch_size;
        const bool remote_is_small =
            remote_attr && remote_attr->size() <=
                               uint64_t(int64_t(FLAGS_tovrafs_namespace_builder_max_size_to_check_symlink));
        if (cmp_rc == 0) {
            const bool local_is_regular = file_type(*local_attr) == S_IFREG;
            if (FLAGS_tovrafs_meta_sync_skip_writting_file && local_is_regular &&
                local_attr->etag().empty()) {
                LOG(NOTICE) << "meta sync skip update local empty etag file: " << local_path
                            << ", attr:" << local_attr->ShortDebugString();
            } else if (remote_is_dir && local_is_dir && exists_in_source(*local_attr)) {
                // S2: the directory is already known from the bucket.
            } else if (remote_is_dir && double_check) {
                _double_check_create_dir_context.append(
                    local_path + "/", local_attr.get(), remote_attr.get(),
                    new_update_dir_action(this, local_path, local_attr, remote_attr));
                if (_double_check_create_dir_context.size() >= size_t(batch_limit)) {
                    double_check_zobs(import_symlink_as_file);
                }
            } else if (remote_is_dir) {
                update_to_dir(local_path, local_attr, remote_attr);
            } else if (!FLAGS_tovrafs_meta_sync_force_double_check_zobs &&
                       local_attr->etag() == remote_attr->etag() &&
                       is_object_same_type(*local_attr, *remote_attr)) {
                // S5: the same version.
            } else if (check_symlink && remote_is_small) {
                _symlink_check_context.append(
                    local_path, local_attr.get(), remote_attr.get(),
                    new_update_file_action(this, local_path, local_attr, remote_attr));
                if (_symlink_check_context.size() >=
                    size_t(FLAGS_tovrafs_namespace_builder_symlink_checker_batch_size)) {
                    double_check_zobs(import_symlink_as_file);
                }
            } else if (double_check ||
                       local_attr->object_type() == OBJECT_TYPE_NORMAL_APPENDABLE) {
                _double_check_create_file_context.append(
                    local_path, local_attr.get(), remote_attr.get(),
                    new_update_file_action(this, local_path, local_attr, remote_attr));
                if (_double_check_create_file_context.size() >= size_t(batch_limit)) {
                    double_check_zobs(import_symlink_as_file);
                }
            } else {
                update_to_file(local_path, local_attr, remote_attr);
            }
        } else if (cmp_rc > 0) {
            if (manager->check_meta_sync_rename_records(nsid, job_uuid(), remote_path, false)) {
                VLOG(87) << "meta sync skip create zobs path:" << remote_path
                         << " existing in rename dest record, attr:"
                         << remote_attr->ShortDebugString();
            } else if (remote_is_dir && double_check) {
                _double_check_create_dir_context.append(
                    remote_path + "/", nullptr, remote_attr.get(),
                    new_create_dir_action(this, remote_path, remote_attr));
                if (_double_check_create_dir_context.size() >= size_t(batch_limit)) {
                    double_check_zobs(import_symlink_as_file);
                }
            } else if (remote_is_dir) {
                create_new_directory(remote_path, remote_attr);
            } else if (check_symlink && remote_is_small) {
                _symlink_check_context.append(remote_path, nullptr, remote_attr.get(),
                                              new_create_file_action(this, remote_path, remote_attr));
                if (_symlink_check_context.size() >=
                    size_t(FLAGS_tovrafs_namespace_builder_symlink_checker_batch_size)) {
                    double_check_symlink(import_symlink_as_file);
                }
            } else if (double_check) {
                _double_check_create_file_context.append(
                    remote_path, nullptr, remote_attr.get(),
                    new_create_file_action(this, remote_path, remote_attr));
                if (_double_check_create_file_context.size() >= size_t(batch_limit)) {
                    double_check_zobs(import_symlink_as_file);
                }
            } else {
                create_new_file(remote_path, remote_attr);
            }
        } else {
            const uint64_t type = file_type(*local_attr);
            if (manager->check_meta_sync_rename_records(nsid, job_uuid(), local_path, true)) {
                VLOG(87) << "meta sync skip delete local path:" << local_path
                         << " existing in rename src record, attr:"
                         << local_attr->ShortDebugString();
            } else if (local_is_dir && !exists_in_source(*local_attr)) {
                VLOG(87) << "meta sync skip delete local dir: " << local_path
                         << ", attr:" << local_attr->ShortDebugString();
            } else if (type == S_IFLNK && !exists_in_source(*local_attr)) {
                VLOG(87) << "meta sync skip delete local symlink: " << local_path
                         << ", attr:" << local_attr->ShortDebugString();
            } else if (!local_is_dir && type != S_IFLNK &&
                       FLAGS_tovrafs_meta_sync_skip_writting_file && local_attr->etag().empty()) {
                LOG(NOTICE) << "meta sync skip delete empty etag file: " << local_path
                            << ", attr:" << local_attr->ShortDebugString();
            } else if (double_check) {
                MetaSyncCheckCtx<PathDepthDecreaseOrder>& context =
                    local_is_dir ? _double_check_delete_dir_context
                                 : _double_check_delete_file_context;
                context.append(local_path, local_attr.get(), nullptr,
                               new_delete_action(this, local_path, local_attr));
                if (context.size() >= size_t(batch_limit)) {
                    double_check_zobs(import_symlink_as_file);
                }
            } else {
                delete_path(local_path, local_attr, true);
            }
        }

        if (cmp_rc <= 0 && !advance(local_iter, "local", &local_eof)) {
            return;
        }
        if (cmp_rc >= 0 && !advance(remote_iter, "remote", &remote_eof)) {
            return;
        }
        ++loop_nums;
    }

    double_check_zobs(import_symlink_as_file);
    // Deletions sent at once by the walk may still be on their way to the postponed context.
    wait_flying_requests_finish();
    check_postponed_deletions();
    // Whatever a stage skipped (the job stopped) is released, not applied.
    release_pending_actions();
    // The job's result covers every request it sent.
    wait_flying_requests_finish();
    LOG(NOTICE) << tag() << " finish, loop_nums: " << loop_nums
                << ", cost: " << base::cpuwide_time_us() - start_us << "us";
}

bool MetaSyncDatasetJob::advance(SubtreeIterator* iter, const char* side, bool* eof) {
    iter->next();
    if (!iter->status().ok()) {
        LOG(ERROR) << tag() << " fail to get next entry from " << side
                   << ", error: " << iter->status();
        set_status(iter->status());
        // The walk ends here: what it queued is released, not applied.
        release_pending_actions();
        return false;
    }
    *eof = !iter->valid();
    return true;
}

void MetaSyncDatasetJob::check_postponed_deletions() {
    // An aborted job changes nothing more; its postponed actions are released by the caller.
    if (must_stop_changes()) {
        return;
    }
    const size_t depth_count = _postpone_delete_non_empty_dir_context.size();
    if (depth_count == 0) {
        return;
    }
    LOG(INFO) << tag() << " check postpone del dir, total depth: " << depth_count;
    LayeredMetaSyncCheckCtx<PathDepthDecreaseOrder>::DepthMap layers;
    _postpone_delete_non_empty_dir_context.swap(layers);
    const ZobsCheckJob check_job = zobs_check_job();
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
        MetaSyncCheckCtx<PathDepthDecreaseOrder>& context = layer->second;
        VLOG(87) << tag() << " check postpone del dir, depth: " << layer->first
                 << ", check num:" << context.size();
        if (context.empty()) {
            continue;
        }
        CHECK(context.meta_sync_ctxes.size() == context.full_names.size())
            << "double_check_ctx.meta_sync_ctxes.size() == double_check_ctx.full_names.size()";
        while (!context.meta_sync_ctxes.empty()) {
            const size_t limit = size_t(FLAGS_tovrafs_meta_sync_double_check_zobs_batch_size);
            MetaSyncCheckCtx<PathDepthDecreaseOrder> slice;
            auto it = context.meta_sync_ctxes.begin();
            while (it != context.meta_sync_ctxes.end() && slice.full_names.size() < limit) {
                slice.full_names.push_back(it->first);
                slice.meta_sync_ctxes.emplace(it->first, std::move(it->second));
                it = context.meta_sync_ctxes.erase(it);
            }
            do_double_check_zobs(check_job, slice);
        }
        context.full_names.clear();
        wait_flying_requests_finish();
    }
}

}  // namespace tovrafs
