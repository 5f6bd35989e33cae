#include "common/objectstore/zobs_client.h"

#include <errno.h>

#include <memory>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "common/objectstore/iobuf_streams.h"
#include "common/objectstore/zobs_client_call.h"
#include "common/text_helpers.h"
#include "cppsdk/include/zcesdk/io/file_stream.h"

DECLARE_int32(zobs_op_timeout_s);

DEFINE_bool(zobs_rename_by_copy_delete, false, "whether use copy-and-delete for rename");
DEFINE_bool(zobs_client_mock_not_found_if_upload_failed, false,
            "if zobs client upload fail, we just mock not found in order to close file "
            "gracefully");

namespace tovrafs {

namespace sdk = zelno::zobs::cppsdk;

namespace {

// The body of a put or an append: size bytes of fd from off (a negative signed size: the rest of
// the file), or data when there is no file or no size.
std::unique_ptr<sdk::InputStream> make_body(const base::IOBuf& data, int fd, off_t off,
                                            uint64_t size) {
    if (fd >= 0 && size != 0) {
        return std::unique_ptr<sdk::InputStream>(
            new sdk::FileInputStream(fd, off, static_cast<int64_t>(size), false));
    }
    return std::unique_ptr<sdk::InputStream>(new IOBufInputStream(&data));
}

}  // namespace

base::Status ZOBSClient::head_bucket(const ZobsConfig& zobs_config,
                                     const std::string& source_endpoint) const {
    sdk::ClientOptions options;
    options.endpoint = source_endpoint;
    options.timeout = FLAGS_zobs_op_timeout_s;
    options.user_agent = "tovrafs";
    sdk::Client client(sdk::Credential(zobs_config.access_key_id(), zobs_config.access_key_secret(),
                                       zobs_config.sts_token()),
                       options);
    sdk::HeadBucketRequest request(zobs_config.bucket_name());
    sdk::HeadBucketResponse response;
    const base::Status st = sdk_status(client.head_bucket(request, &response), response);
    if (!st.ok()) {
        LOG(WARNING) << "head bucket for bucket: " << zobs_config.bucket_name()
                     << " zobs_request_id: " << response.request_id()
                     << " zobs_debug_id: " << response.debug_id() << " status: " << st;
    } else {
        LOG(INFO) << "head bucket for bucket: " << zobs_config.bucket_name()
                  << " zobs_request_id: " << response.request_id()
                  << " zobs_debug_id: " << response.debug_id();
    }
    return st;
}

base::Status ZOBSClient::get_bucket_stats(uint64_t nsid, ZOBSBucketStats* bucket_stats) const {
    return ObjectClient::get_bucket_stats(nsid, bucket_stats);
}

base::Status ZOBSClient::head_object_from_bucket(sdk::Client* client,
                                                 const std::string& bucket_name,
                                                 const std::string& raw_object_name,
                                                 ObjectMetaData* meta) {
    sdk::HeadObjectRequest request(bucket_name, raw_object_name);
    sdk::HeadObjectResponse response;
    const int ret = client->head_object(request, &response);
    const base::Status st = sdk_status(ret, response);
    if (response.status_code() == 404) {
        LOG(WARNING) << "head object from bucket: " << bucket_name << ", ret: " << ret
                     << ", response error code: " << response.error().message()
                     << ", trying to get: " << raw_object_name;
    } else if (ret == 0) {
        LOG(INFO) << "head object from bucket, object_name: " << raw_object_name
                  << " bucket_name: " << bucket_name << " md5: " << response.meta().content_md5()
                  << " etag: " << response.meta().etag()
                  << " storage class: " << response.meta().storage_class();
        if (meta != nullptr) {
            meta->clear();
            meta->move_from(*response.mutable_meta());
        }
    } else {
        LOG(WARNING) << "head object " << raw_object_name << " from primary bucket " << bucket_name
                     << " zobs_request_id: " << response.request_id()
                     << " zobs_debug_id: " << response.debug_id() << " ret: " << ret
                     << ", status_code: " << response.status_code()
                     << ", response error code: " << response.error().message();
    }
    return st;
}

base::Status ZOBSClient::get_object_from_bucket(sdk::Client* client, const std::string& bucket_name,
                                                const std::string& raw_object_name,
                                                base::IOBuf* object_value, int64_t offset,
                                                uint64_t size, ObjectMetaData* meta) {
    object_value->clear();
    IOBufOutputStream body(object_value);
    sdk::GetObjectRequest request(bucket_name, raw_object_name);
    if (size != 0) {
        request.set_range(offset, offset + static_cast<int64_t>(size) - 1);
    }
    sdk::GetObjectResponse response(&body, false);
    const int ret = client->get_object(request, &response);
    const base::Status st = mock_not_found_if_set(sdk_status(ret, response));

    if (response.status_code() == 404) {
        LOG(WARNING) << "get object from primary bucket " << bucket_name << " ret: " << ret
                     << ", response error code: " << response.error().message()
                     << " zobs_debug_id: " << response.debug_id()
                     << ", trying to get: " << raw_object_name << " offset: " << offset
                     << " size: " << size << ", residual size: " << object_value->length();
    } else if (ret == 0) {
        if (meta != nullptr) {
            meta->clear();
            meta->move_from(*response.mutable_meta());
        }
        LOG(INFO) << "get object " << raw_object_name << " from primary bucket " << bucket_name
                  << " offset: " << offset << " size: " << size << " succ";
    } else {
        bool is_head_ok = false;
        if (ret == 416 && meta != nullptr) {
            ObjectMetaData head_meta;
            is_head_ok =
                head_object_from_bucket(client, bucket_name, raw_object_name, &head_meta).ok();
            if (is_head_ok) {
                meta->copy_from(head_meta);
            }
        }
        LOG(WARNING) << "get object " << raw_object_name << " from primary bucket " << bucket_name
                     << " zobs_request_id: " << response.request_id() << " offset: " << offset
                     << " size: " << size << " zobs_debug_id: " << response.debug_id()
                     << " ret: " << ret << ", status_code: " << response.status_code()
                     << ", response error code: " << response.error().message()
                     << (ret == 416 ? (is_head_ok ? ", head ok:1" : ", head ok:0") : "");
    }
    return st;
}

base::Status ZOBSClient::get_object(uint64_t nsid, const std::string& object_name,
                                    base::IOBuf* object_value, off_t offset, uint64_t size,
                                    ObjectMetaData* meta) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    outcome.status = get_object_from_bucket(call.client(), call.bucket(), call.key(object_name),
                                            object_value, offset, size, meta);
    return outcome.status;
}

base::Status ZOBSClient::put_object(uint64_t nsid, const std::string& object_name,
                                    const base::IOBuf& data, int fd, off_t off, uint64_t size,
                                    std::string* etag, ObjectMetaData* meta) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string key = call.key(object_name);
    std::unique_ptr<sdk::InputStream> body = make_body(data, fd, off, size);
    sdk::PutObjectRequest request(call.bucket(), key, body.get());
    if (meta != nullptr) {
        request.set_meta(meta);
    }
    sdk::PutObjectResponse response;
    const int ret = call.client()->put_object(request, &response);
    outcome.status = mock_not_found_if_set(sdk_status(ret, response));
    if (ret != 0) {
        LOG(WARNING) << "put object:" << key << " bucket_name:" << call.bucket()
                     << " zobs_request_id: " << response.request_id()
                     << " zobs_debug_id: " << response.debug_id()
                     << " fail, error_code:" << response.error().message() << " ret:" << ret;
    } else {
        *etag = response.etag();
        LOG(INFO) << "put object:" << key << " bucket_name:" << call.bucket()
                  << " zobs_request_id: " << response.request_id()
                  << " zobs_debug_id: " << response.debug_id() << " success";
    }
    return outcome.status;
}

base::Status ZOBSClient::append_object(uint64_t nsid, const std::string& object_name,
                                       const base::IOBuf& data, int fd, off_t off, uint64_t size,
                                       std::string* etag, int64_t* next_append_offset,
                                       ObjectMetaData* meta) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string key = call.key(object_name);
    std::unique_ptr<sdk::InputStream> body = make_body(data, fd, off, size);
    sdk::AppendObjectRequest request(call.bucket(), key, body.get());
    // Sent whenever known, 0 included: an append without an offset lands at whatever end the
    // object has, so a first append could add this file's bytes behind another writer's.
    if (*next_append_offset >= 0) {
        request.set_offset(*next_append_offset);
    }
    if (meta != nullptr) {
        request.set_meta(meta);
    }
    sdk::AppendObjectResponse response;
    const int ret = call.client()->append_object(request, &response);
    outcome.status = mock_not_found_if_set(sdk_status(ret, response));
    if (ret == 0) {
        *etag = response.etag();
        *next_append_offset = static_cast<int64_t>(response.next_append_offset());
        LOG(INFO) << "append object:" << key << " bucket_name:" << call.bucket()
                  << " zobs_request_id: " << response.request_id()
                  << " zobs_debug_id: " << response.debug_id() << " success";
        return outcome.status;
    }
    if (ret == 409) {
        ObjectMetaData head_meta;
        base::Status head = head_object_from_bucket(call.client(), call.bucket(), key, &head_meta);
        if (head.ok()) {
            *next_append_offset = static_cast<int64_t>(head_meta.next_append_offset());
            *etag = head_meta.etag();
        } else {
            if (head.error_code() == 409) {
                head = base::Status(403, head.error_str());
            }
            outcome.status = mock_not_found_if_set(head);
        }
    }
    LOG(WARNING) << "append object:" << key << " bucket_name:" << call.bucket()
                 << " zobs_request_id: " << response.request_id()
                 << " zobs_debug_id: " << response.debug_id()
                 << " fail, error_code:" << response.error().message() << " ret:" << ret;
    return outcome.status;
}

base::Status ZOBSClient::delete_object(uint64_t nsid, const std::string& object_name) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string key = call.key(object_name);
    sdk::DeleteObjectRequest request(call.bucket(), key);
    sdk::DeleteObjectResponse response;
    const int ret = call.client()->delete_object(request, &response);
    outcome.status = ret == 0 ? base::Status() : base::Status(ret, base::StringPiece());
    LOG(INFO) << "delete_object, object_name:" << key << " ret: " << ret;
    return outcome.status;
}

base::Status ZOBSClient::delete_multi_objects(uint64_t nsid,
                                              const std::vector<std::string>& object_names,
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
    batch.add_per_name<sdk::DeleteObjectRequest, sdk::DeleteObjectResponse>(call, object_names);
    if (!batch.send(call.client(), "send multi delete request error",
                    "send multi delete request failed, ret: ", false, &outcome.status)) {
        return outcome.status;
    }
    batch.record_failures("delete object_key:", fail_statuses);
    LOG(INFO) << "delete_multi_object, object_size:" << object_names.size()
              << " first:" << call.key(object_names[0]) << " status: " << outcome.status;
    outcome.status = batch_verdict(*fail_statuses, "Fail to delete multi objects");
    return outcome.status;
}

base::Status ZOBSClient::head_object(uint64_t nsid, const std::string& object_name,
                                     ObjectMetaData* meta) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    outcome.status =
        head_object_from_bucket(call.client(), call.bucket(), call.key(object_name), meta);
    return outcome.status;
}

base::Status ZOBSClient::head_multi_objects(uint64_t nsid,
                                            const std::vector<std::string>& object_names,
                                            std::map<std::string, ObjectMetaData>* metas,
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
    batch.add_per_name<sdk::HeadObjectRequest, sdk::HeadObjectResponse>(call, object_names);
    if (!batch.send(call.client(), "send multi head request error",
                    "send multi head request failed, ret: ", false, &outcome.status)) {
        return outcome.status;
    }
    batch.record_failures("head object_key:", fail_statuses);
    for (size_t i = 0; i < batch.size(); ++i) {
        sdk::HeadObjectResponse& response =
            static_cast<sdk::HeadObjectResponse&>(batch.response(i));
        if (!response.is_fail()) {
            ObjectMetaData& entry = (*metas)[object_names[i]];
            entry.clear();
            entry.move_from(*response.mutable_meta());
        }
    }
    LOG(INFO) << "head_multi_object, object_size:" << object_names.size()
              << " first:" << call.key(object_names[0]) << " status: " << outcome.status;
    outcome.status = batch_verdict(*fail_statuses, "Fail to head multi objects");
    return outcome.status;
}

base::Status ZOBSClient::list_objects(uint64_t nsid, const std::string& prefix,
                                      const std::string& marker, const std::string& delimiter,
                                      uint64_t max_count,
                                      std::vector<ObjectSummary>* object_summaries,
                                      std::vector<std::string>* common_prefixes, bool* is_truncated,
                                      std::string* next_marker) const {
    PooledCall call;
    if (!call.open(nsid, prefix)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string full_prefix = call.key(prefix);
    sdk::ListObjectsRequest request(call.bucket());
    request.set_prefix(full_prefix);
    request.set_marker(marker);
    if (!delimiter.empty()) {
        request.set_delimiter(delimiter);
    }
    request.set_max_keys(static_cast<int32_t>(max_count));
    sdk::ListObjectsResponse response;
    const int ret = call.client()->list_objects(request, &response);
    outcome.status = sdk_status(ret, response);
    if (ret != 0) {
        LOG(WARNING) << "list objects failed, bucket_name: " << call.bucket() << ", ret: " << ret;
        return outcome.status;
    }
    const size_t prefix_length = call.prefix().size();
    object_summaries->clear();
    for (const ObjectSummary& summary : response.contents()) {
        if (prefix_length == 0) {
            object_summaries->push_back(summary);
            continue;
        }
        if (summary.key.size() <= prefix_length) {
            continue;  // the object named by the source prefix itself
        }
        object_summaries->push_back(summary);
        object_summaries->back().key.erase(0, prefix_length);
    }
    *common_prefixes = response.common_prefixes();
    *is_truncated = response.is_truncated();
    *next_marker = response.next_marker();
    LOG(INFO) << "list objects, prefix:" << full_prefix << " marker:" << marker
              << " object size:" << object_summaries->size()
              << " is_truncated:" << (*is_truncated ? 1 : 0) << " next_marker:" << *next_marker
              << " status: " << outcome.status;
    return outcome.status;
}

}  // namespace tovrafs
