#include "metaserver/zobs_double_check.h"

#include <errno.h>
#include <string.h>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "metaserver/zobs_executor.h"
#include "metaserver/zobs_object_attr.h"
#include "proto/error_codes.h"

namespace {

bool validate_batch_size(const char*, int32_t value) { return value > 0; }

}  // namespace

DEFINE_int32(tovrafs_meta_sync_double_check_zobs_batch_size, 100,
             "the batch size to double check zobs version in meta sync");
DEFINE_validator(tovrafs_meta_sync_double_check_zobs_batch_size, validate_batch_size);

namespace tovrafs {
namespace {

bool is_directory_name(const std::string& name) { return !name.empty() && name.back() == '/'; }

// The status of one candidate of a name the bucket returned; refreshes its remote record.
base::Status decide_found(const std::string& name, const ObjectMetaData& meta, InodeAttr* local,
                          InodeAttr* remote) {
    const std::string& etag = meta.etag();
    if (remote == nullptr || name.empty()) {
        if (local != nullptr) {
            return base::Status(EEXIST, "meta sync zobs exist same name object, etag:%s, size:%lld",
                                etag.c_str(), static_cast<long long>(meta.content_length()));
        }
        return base::Status();
    }
    if (!is_directory_name(name) && remote->etag() != etag && LOG_IS_ON(NOTICE)) {
        LOG(NOTICE) << "meta sync zobs version change, sync the new one, path:" << name
                    << ", local attr:" << (local ? local->ShortDebugString() : "null")
                    << ", remote attr:" << remote->ShortDebugString()
                    << ", old etag:" << remote->etag() << ", new etag:" << etag;
    }
    update_attr_from_zobs_objectmetadata(name, meta, remote);
    if (local != nullptr && local->etag() == etag && is_object_same_type(*local, *remote)) {
        return base::Status(EEXIST, "meta sync zobs version change and match local");
    }
    return base::Status();
}

// The status of one candidate of a name the bucket did not return.
base::Status decide_missing(const std::string& name, InodeAttr* local, InodeAttr* remote) {
    if (remote != nullptr && !name.empty()) {
        return base::Status(EEXPIRE, "meta sync zobs version change and not found");
    }
    if (local != nullptr) {
        return base::Status();
    }
    return base::Status(EEXPIRE, "meta sync zobs not found");
}

template <typename Decide>
void run_candidates(MetaSyncCtx* ctx, Decide decide) {
    for (size_t i = 0; i < ctx->size(); ++i) {
        raft::Closure* done = ctx->done[i];
        done->status() = decide(ctx->local_attr[i], ctx->remote_attr[i]);
        done->Run();
    }
}

}  // namespace

uint32_t path_depth(const std::string& full_name) {
    uint32_t depth = 0;
    for (char c : full_name) {
        depth += c == '/' ? 1 : 0;
    }
    return depth;
}

bool PathDepthIncreaseOrder::operator()(const std::string& a, const std::string& b) const {
    const uint32_t depth_a = path_depth(a);
    const uint32_t depth_b = path_depth(b);
    if (depth_a != depth_b) {
        return depth_a < depth_b;
    }
    return a < b;
}

bool PathDepthDecreaseOrder::operator()(const std::string& a, const std::string& b) const {
    const uint32_t depth_a = path_depth(a);
    const uint32_t depth_b = path_depth(b);
    if (depth_a != depth_b) {
        return depth_a > depth_b;
    }
    return a > b;
}

base::Status meta_sync_released_status() {
    return base::Status(ECANCELED, "meta sync job stopped before the check");
}

template <typename CmpFunc>
void do_double_check_zobs(const ZobsCheckJob& job, MetaSyncCheckCtx<CmpFunc>& check_context) {
    CHECK_EQ(check_context.meta_sync_ctxes.size(), check_context.full_names.size());
    CHECK_GT(check_context.full_names.size(), 0u);
    LOG(INFO) << job.tag << " begin double check zobs, check num:"
              << check_context.full_names.size();

    std::map<std::string, ObjectMetaData> answers;
    std::map<std::string, base::Status> refused;
    raft::SynchronizedClosure done;
    if (!check_context.full_names.empty()) {
        head_objects(job.tid, job.nsid, check_context.full_names, &answers, &refused, &done);
        // Bounded by the job: its cancel and abort destroy the task, which ends the request.
        done.wait();
    }
    for (auto& answer : answers) {
        check_context.metas[answer.first].move_from(answer.second);
    }

    const base::Status& st = done.status();
    if (!st.ok() && st.error_code() != EPARTIALSUCCESS) {
        if (job.set_status) {
            job.set_status(st);
        }
        run_meta_sync_ctxes(&check_context.meta_sync_ctxes, st);
        return;
    }

    auto& ctxes = check_context.meta_sync_ctxes;
    for (const auto& entry : check_context.metas) {
        auto found = ctxes.find(entry.first);
        if (found == ctxes.end()) {
            continue;
        }
        const std::string& name = entry.first;
        const ObjectMetaData& meta = entry.second;
        run_candidates(&found->second, [&](InodeAttr* local, InodeAttr* remote) {
            return decide_found(name, meta, local, remote);
        });
        ctxes.erase(found);
    }
    for (auto& entry : ctxes) {
        const std::string& name = entry.first;
        auto refusal = refused.find(name);
        run_candidates(&entry.second, [&](InodeAttr* local, InodeAttr* remote) {
            if (refusal != refused.end()) {
                return base::Status(refusal->second.error_code(),
                                    "meta sync zobs head of %s failed, %s", name.c_str(),
                                    refusal->second.error_cstr());
            }
            return decide_missing(name, local, remote);
        });
    }
    ctxes.clear();
}

template void do_double_check_zobs<PathDepthIncreaseOrder>(
    const ZobsCheckJob&, MetaSyncCheckCtx<PathDepthIncreaseOrder>&);
template void do_double_check_zobs<PathDepthDecreaseOrder>(
    const ZobsCheckJob&, MetaSyncCheckCtx<PathDepthDecreaseOrder>&);

}  // namespace tovrafs
