// ZOBSClient: server-side copies, renames and symlink objects.

#include <sstream>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/objectstore/namespace_config_source.h"
#include "common/objectstore/zobs_client.h"
#include "common/objectstore/zobs_client_call.h"
#include "common/text_helpers.h"

namespace tovrafs {

namespace sdk = zelno::zobs::cppsdk;

namespace {

const base::Status kInvalidPairs(22, "Invalid src object size or dst object size");

bool is_valid_pairs(const std::vector<std::string>& sources,
                    const std::vector<std::string>& destinations) {
    return !sources.empty() && sources.size() == destinations.size();
}

// The destination bucket of a copy into namespace dst_nsid; false when its configuration cannot
// be had.
bool destination_bucket(uint64_t dst_nsid, std::string* bucket) {
    NamespaceConfigSnapshot config;
    if (!query_namespace_config(dst_nsid, &config).ok()) {
        return false;
    }
    *bucket = config->zobs_config().bucket_name();
    return true;
}

// A stored symlink target without a leading source prefix.
std::string strip_prefix(const std::string& stored, const std::string& prefix) {
    if (!prefix.empty() && stored.compare(0, prefix.size(), prefix) == 0) {
        return stored.substr(prefix.size());
    }
    return stored;
}

const base::Status kEmptySymlinkTarget(400, "Empty symlink target");

void log_symlink_failure(const PooledCall& call, const std::string& key,
                         const sdk::ZceResponse& response, const base::Status& st) {
    LOG(WARNING) << "get symlink for bucket: " << call.bucket() << " object_name: " << key
                 << " zobs_request_id: " << response.request_id()
                 << " zobs_debug_id: " << response.debug_id() << " status: " << st;
}

void log_symlink_read(const PooledCall& call, const std::string& key, const std::string& target,
                      const sdk::ZceResponse& response) {
    LOG(INFO) << "get symlink from bucket: " << call.bucket() << " object_name: " << key
              << " target: " << call.prefix() << target
              << " zobs_request_id: " << response.request_id()
              << " zobs_debug_id: " << response.debug_id();
}

// The target a symlink of this namespace stores.
std::string stored_target(const PooledCall& call, const std::string& target,
                          bool fix_source_prefix) {
    return fix_source_prefix ? call.key(target) : target;
}

}  // namespace

base::Status ZOBSClient::copy_object(uint64_t nsid, uint64_t dst_nsid,
                                     const std::string& src_object_name,
                                     const std::string& dst_object_name, ObjectMetaData* meta,
                                     std::string* etag) const {
    PooledCall call;
    if (!call.open(nsid, src_object_name)) {
        return PooledCall::invalid_nsid();
    }
    std::string dst_bucket;
    if (!destination_bucket(dst_nsid, &dst_bucket)) {
        return base::Status(22, "Invalid dst nsid");
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string src_key = call.key(src_object_name);
    const std::string dst_key = call.key(dst_object_name);
    sdk::CopyObjectRequest request(dst_bucket, dst_key, call.bucket(), src_key);
    if (meta != nullptr) {
        request.set_meta(meta, false);
        request.set_directive("replace");
    }
    sdk::CopyObjectResponse response;
    const int ret = call.client()->copy_object(request, &response);
    outcome.status = sdk_status(ret, response);
    std::ostringstream line;
    line << "copy object from src bucket: " << call.bucket() << " src object_name: " << src_key
         << " to dst_bucket: " << dst_bucket << " dst_object_name: " << dst_key
         << " zobs_request_id: " << response.request_id()
         << " zobs_debug_id: " << response.debug_id();
    if (ret != 0) {
        LOG(WARNING) << line.str() << " status: " << outcome.status;
    } else {
        LOG(INFO) << line.str() << " etag: " << response.etag();
        if (etag != nullptr) {
            *etag = response.etag();
        }
    }
    return outcome.status;
}

base::Status ZOBSClient::copy_multi_objects(uint64_t nsid, uint64_t dst_nsid,
                                            const std::vector<std::string>& src_object_names,
                                            const std::vector<std::string>& dst_object_names,
                                            FailStatusMap* fail_statuses) const {
    if (!is_valid_pairs(src_object_names, dst_object_names)) {
        return kInvalidPairs;
    }
    PooledCall call;
    if (!call.open(nsid, src_object_names[0])) {
        return PooledCall::invalid_nsid();
    }
    std::string dst_bucket;
    if (!destination_bucket(dst_nsid, &dst_bucket)) {
        return base::Status(22, "Invalid dst nsid");
    }
    ZobsResponseStatus outcome(call.pooled());
    RequestBatch batch(src_object_names.size());
    for (size_t i = 0; i < src_object_names.size(); ++i) {
        const std::string dst_key = call.key(dst_object_names[i]);
        batch.add(new sdk::CopyObjectRequest(dst_bucket, dst_key, call.bucket(),
                                             call.key(src_object_names[i])),
                  new sdk::CopyObjectResponse, dst_key, static_cast<int>(i));
    }
    if (!batch.send(call.client(), "send multi copy request error",
                    "send multi copy request failed, ret: ", false, &outcome.status)) {
        return outcome.status;
    }
    batch.record_failures("copy object_key:", fail_statuses);
    LOG(INFO) << "copy_multi_object, object_size:" << src_object_names.size()
              << " first:" << call.key(src_object_names[0]) << " status: " << outcome.status;
    outcome.status = batch_verdict(*fail_statuses, "Fail to copy multi objects");
    return outcome.status;
}

base::Status ZOBSClient::rename_object(uint64_t nsid, const std::string& src_object_name,
                                       const std::string& dst_object_name) const {
    PooledCall call;
    if (!call.open(nsid, src_object_name)) {
        return PooledCall::invalid_nsid();
    }
    if (FLAGS_zobs_rename_by_copy_delete) {
        return rename_object_internal(nsid, src_object_name, dst_object_name);
    }
    switch (call.config().type()) {
    case NAMESPACE_TYPE_QELT_STORAGE:
        return rename_object_internal(nsid, src_object_name, dst_object_name);
    case NAMESPACE_TYPE_ZOBS:
        return rename_object_nocopy(nsid, src_object_name, dst_object_name);
    default:
        LOG(WARNING) << "rename failed, namespace type err"
                     << " namespace type: " << call.config().type();
        return base::Status(22, "namespace type error");
    }
}

base::Status ZOBSClient::rename_object_nocopy(uint64_t nsid, const std::string& src_object_name,
                                              const std::string& dst_object_name) const {
    PooledCall call;
    if (!call.open(nsid, src_object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string src_key = call.key(src_object_name);
    const std::string dst_key = call.key(dst_object_name);
    sdk::RenameObjectRequest request(call.bucket(), dst_key, src_key);
    sdk::RenameObjectResponse response;
    const int ret = call.client()->rename_object(request, &response);
    outcome.status = sdk_status(ret, response);
    std::ostringstream pieces;
    pieces << call.bucket() << " src object_name: " << src_key << " dst_object_name: " << dst_key
           << " zobs_request_id: " << response.request_id()
           << " zobs_debug_id: " << response.debug_id();
    if (ret != 0) {
        LOG(WARNING) << "rename object for bucket: " << pieces.str()
                     << " status: " << outcome.status;
    } else {
        LOG(INFO) << "rename object from bucket: " << pieces.str();
    }
    return outcome.status;
}

base::Status ZOBSClient::rename_object_internal(uint64_t nsid, const std::string& src_object_name,
                                                const std::string& dst_object_name) const {
    PooledCall call;
    if (!call.open(nsid, src_object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string raw_src_object_name = call.key(src_object_name);
    const std::string raw_dst_object_name = call.key(dst_object_name);
    sdk::CopyObjectRequest copy(call.bucket(), raw_dst_object_name, call.bucket(),
                                raw_src_object_name);
    sdk::CopyObjectResponse copied;
    int ret = call.client()->copy_object(copy, &copied);
    if (ret != 0) {
        LOG(WARNING) << "rename internal failed, copy src object failed";
        outcome.status = base::Status(ret, "rename failed due to copy object error");
        return outcome.status;
    }
    LOG(INFO) << "succ to copy object, rename continue"
              << " bucket_name: " << call.bucket() << " src_object_name: " << raw_src_object_name;
    sdk::DeleteObjectRequest remove(call.bucket(), raw_src_object_name);
    sdk::DeleteObjectResponse removed;
    ret = call.client()->delete_object(remove, &removed);
    if (ret != 0) {
        LOG(WARNING) << "rename internal failed, due to delete object failed"
                     << " bucket: " << call.bucket() << " src object_name: " << raw_src_object_name
                     << " dst_object_name: " << raw_dst_object_name;
        outcome.status = base::Status(ret, "rename failed due to delete object failed");
        return outcome.status;
    }
    LOG(INFO) << "rename internal succ"
              << " bucket: " << call.bucket() << " src_object_name: " << raw_src_object_name
              << " dst_object_name: " << raw_dst_object_name;
    return outcome.status;
}

base::Status ZOBSClient::rename_multi_objects(uint64_t nsid,
                                              const std::vector<std::string>& src_object_names,
                                              const std::vector<std::string>& dst_object_names,
                                              FailStatusMap* fail_statuses) const {
    if (!is_valid_pairs(src_object_names, dst_object_names)) {
        return kInvalidPairs;
    }
    PooledCall call;
    if (!call.open(nsid, src_object_names[0])) {
        return PooledCall::invalid_nsid();
    }
    if (FLAGS_zobs_rename_by_copy_delete || call.config().type() == NAMESPACE_TYPE_QELT_STORAGE) {
        return rename_multi_objects_internal(nsid, src_object_names, dst_object_names,
                                             fail_statuses);
    }
    ZobsResponseStatus outcome(call.pooled());
    RequestBatch batch(src_object_names.size());
    for (size_t i = 0; i < src_object_names.size(); ++i) {
        const std::string dst_key = call.key(dst_object_names[i]);
        batch.add(
            new sdk::RenameObjectRequest(call.bucket(), dst_key, call.key(src_object_names[i])),
            new sdk::RenameObjectResponse, dst_key, static_cast<int>(i));
    }
    if (!batch.send(call.client(), "send multi rename request error",
                    "send multi rename request failed, ret: ", true, &outcome.status)) {
        return outcome.status;
    }
    batch.record_failures("rename object_key:", fail_statuses);
    LOG(INFO) << "rename_multi_object, object_size:" << src_object_names.size()
              << " first:" << call.key(src_object_names[0]);
    outcome.status = batch_verdict(*fail_statuses, "Fail to rename multi objects");
    return outcome.status;
}

base::Status ZOBSClient::rename_multi_objects_internal(
    uint64_t nsid, const std::vector<std::string>& src_object_names,
    const std::vector<std::string>& dst_object_names, FailStatusMap* fail_statuses) const {
    if (src_object_names.empty()) {
        return base::Status();
    }
    PooledCall call;
    if (!call.open(nsid, src_object_names[0])) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    RequestBatch copies(src_object_names.size());
    for (size_t i = 0; i < src_object_names.size(); ++i) {
        const std::string dst_key = call.key(dst_object_names[i]);
        copies.add(new sdk::CopyObjectRequest(call.bucket(), dst_key, call.bucket(),
                                              call.key(src_object_names[i])),
                   new sdk::CopyObjectResponse, dst_key, static_cast<int>(i));
    }
    if (!copies.send(call.client(), "send multi copy request error in internal rename",
                     "send multi copy request failed in internal rename, ret: ", true,
                     &outcome.status)) {
        return outcome.status;
    }
    copies.record_failures("copy object key: ", fail_statuses);
    // Only the sources whose copy is in place may go.
    RequestBatch deletes(src_object_names.size());
    for (size_t i = 0; i < src_object_names.size(); ++i) {
        if (fail_statuses->count(static_cast<int>(i)) == 0) {
            const std::string src_key = call.key(src_object_names[i]);
            deletes.add(new sdk::DeleteObjectRequest(call.bucket(), src_key),
                        new sdk::DeleteObjectResponse, src_key, static_cast<int>(i));
        }
    }
    if (deletes.size() == 0) {
        outcome.status = base::Status(100007, "Fail to rename multi objects internal");
        return outcome.status;
    }
    if (!deletes.send(call.client(), "send multi delete requests error when internal rename",
                      "send multi delete request failed when internal rename, ret: ", true,
                      &outcome.status)) {
        return outcome.status;
    }
    deletes.record_failures("delete object_key:", fail_statuses);
    LOG(INFO) << "rename multi objects internal, object_size:" << src_object_names.size()
              << " first:" << call.key(src_object_names[0]);
    outcome.status = batch_verdict(*fail_statuses, "Fail to rename multi objects");
    return outcome.status;
}

base::Status ZOBSClient::get_symlink(uint64_t nsid, const std::string& object_name,
                                     std::string* target) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string key = call.key(object_name);
    sdk::GetSymlinkRequest request(call.bucket(), key);
    sdk::GetSymlinkResponse response;
    const int ret = call.client()->get_symlink(request, &response);
    outcome.status = sdk_status(ret, response);
    if (ret != 0) {
        log_symlink_failure(call, key, response, outcome.status);
        return outcome.status;
    }
    *target = strip_prefix(response.symlink(), call.prefix());
    if (target->empty()) {
        outcome.status = kEmptySymlinkTarget;
        log_symlink_failure(call, key, response, outcome.status);
    } else {
        log_symlink_read(call, key, *target, response);
    }
    return outcome.status;
}

base::Status ZOBSClient::get_multi_symlinks(uint64_t nsid,
                                            const std::vector<std::string>& object_names,
                                            std::map<std::string, std::string>* targets,
                                            FailStatusMap* fail_statuses) const {
    if (object_names.empty()) {
        return base::Status();
    }
    PooledCall call;
    if (!call.open(nsid, object_names[0])) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    RequestBatch batch(object_names.size());
    batch.add_per_name<sdk::GetSymlinkRequest, sdk::GetSymlinkResponse>(call, object_names);
    if (!batch.send(call.client(), "send multi get symlink request error",
                    "send multi get symlink request failed, ret: ", false, &outcome.status)) {
        return outcome.status;
    }
    batch.record_failures("get symlink object_key: ", fail_statuses);
    for (size_t i = 0; i < batch.size(); ++i) {
        sdk::GetSymlinkResponse& response =
            static_cast<sdk::GetSymlinkResponse&>(batch.response(i));
        if (response.is_fail()) {
            continue;
        }
        const std::string target = strip_prefix(response.symlink(), call.prefix());
        if (target.empty()) {
            (*fail_statuses)[static_cast<int>(i)] = kEmptySymlinkTarget;
            log_symlink_failure(call, batch.key(i), response, kEmptySymlinkTarget);
            continue;
        }
        (*targets)[object_names[i]] = target;
        log_symlink_read(call, batch.key(i), target, response);
    }
    LOG(INFO) << "get_multi_symlinks, object_size:" << object_names.size()
              << " first:" << call.key(object_names[0]) << " status: " << outcome.status;
    outcome.status = batch_verdict(*fail_statuses, "Fail to get symlinks");
    return outcome.status;
}

base::Status ZOBSClient::put_symlink(uint64_t nsid, const std::string& object_name,
                                     const std::string& target, bool fix_source_prefix) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string key = call.key(object_name);
    sdk::PutSymlinkRequest request(call.bucket(), key);
    request.set_symlink_target(stored_target(call, target, fix_source_prefix));
    sdk::ZceResponse response;
    const int ret = call.client()->put_symlink(request, &response);
    outcome.status = sdk_status(ret, response);
    if (ret != 0) {
        LOG(WARNING) << "put symlink for bucket: " << call.bucket() << " object_name: " << key
                     << " zobs_request_id: " << response.request_id()
                     << " zobs_debug_id: " << response.debug_id() << " status: " << outcome.status;
    } else {
        LOG(INFO) << "put symlink for bucket: " << call.bucket() << " object_name: " << key
                  << " target: " << call.prefix() << target
                  << " zobs_request_id: " << response.request_id()
                  << " zobs_debug_id: " << response.debug_id();
    }
    return outcome.status;
}

base::Status ZOBSClient::put_multi_symlinks(uint64_t nsid,
                                            const std::vector<std::string>& object_names,
                                            const std::vector<std::string>& targets,
                                            bool fix_source_prefix,
                                            FailStatusMap* fail_statuses) const {
    if (object_names.empty()) {
        return base::Status();
    }
    if (targets.size() != object_names.size()) {
        return base::Status(22, "Invalid object size or target size");
    }
    PooledCall call;
    if (!call.open(nsid, object_names[0])) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    RequestBatch batch(object_names.size());
    for (size_t i = 0; i < object_names.size(); ++i) {
        const std::string key = call.key(object_names[i]);
        sdk::PutSymlinkRequest* request = new sdk::PutSymlinkRequest(call.bucket(), key);
        request->set_symlink_target(stored_target(call, targets[i], fix_source_prefix));
        batch.add(request, new sdk::ZceResponse, key, static_cast<int>(i));
    }
    if (!batch.send(call.client(), "send multi put symlink request error",
                    "send multi put symlink request failed, ret: ", false, &outcome.status)) {
        return outcome.status;
    }
    batch.record_failures("put symlink object_key: ", fail_statuses);
    LOG(INFO) << "put_multi_symlinks, object_size:" << object_names.size()
              << " first:" << call.key(object_names[0]) << " status: " << outcome.status;
    outcome.status = batch_verdict(*fail_statuses, "Fail to put symlinks");
    return outcome.status;
}

}  // namespace tovrafs
