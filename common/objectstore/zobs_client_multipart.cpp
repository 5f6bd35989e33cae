// ZOBSClient: multipart uploads, part by part from local files or by copied ranges.

#include <memory>
#include <sstream>

#include "base/logging.h"
#include "common/objectstore/namespace_config_source.h"
#include "common/objectstore/zobs_client.h"
#include "common/objectstore/zobs_client_call.h"
#include "common/text_helpers.h"
#include "cppsdk/include/zcesdk/io/file_stream.h"

namespace tovrafs {

namespace sdk = zelno::zobs::cppsdk;

base::Status ZOBSClient::init_multipart(uint64_t nsid, const std::string& object_name,
                                        std::string* upload_id) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string key = call.key(object_name);
    sdk::InitMultiUploadRequest request(call.bucket(), key);
    sdk::InitMultiUploadResponse response;
    const int ret = call.client()->init_multipart_upload(request, &response);
    outcome.status = sdk_status(ret, response);
    if (ret == 0) {
        *upload_id = response.upload_id();
    }
    LOG_IF(WARNING, ret != 0) << "init_multipart bucket: " << call.bucket()
                              << " object_name: " << key
                              << " zobs_debug_id: " << response.debug_id()
                              << " status: " << outcome.status;
    LOG_IF(INFO, ret == 0) << "init_multipart bucket: " << call.bucket() << " object_name: " << key
                           << " zobs_debug_id: " << response.debug_id()
                           << " status: " << outcome.status;
    return outcome.status;
}

base::Status ZOBSClient::upload_part(uint64_t nsid, const std::string& object_name,
                                     const std::string& upload_id, int part_number, int fd,
                                     off_t off, uint64_t size, std::string* etag) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string key = call.key(object_name);
    sdk::FileInputStream body(fd, off, static_cast<int64_t>(size), false);
    sdk::UploadPartRequest request(call.bucket(), key, &body, part_number, upload_id);
    sdk::UploadPartResponse response;
    const int ret = call.client()->upload_part(request, &response);
    outcome.status = sdk_status(ret, response);
    if (ret != 0) {
        LOG(WARNING) << "upload_part bucket: " << call.bucket() << " object_name: " << key
                     << " zobs_debug_id: " << response.debug_id() << " status: " << outcome.status;
        return outcome.status;
    }
    *etag = response.etag();
    LOG(INFO) << "upload_part bucket: " << call.bucket() << " object_name: " << key
              << " etag: " << *etag << " zobs_debug_id: " << response.debug_id()
              << " status: " << outcome.status;
    return outcome.status;
}

base::Status ZOBSClient::copy_part(uint64_t nsid, uint64_t dst_nsid,
                                   const std::string& src_object_name,
                                   const std::string& dst_object_name, const std::string& upload_id,
                                   int part_number, off_t off, uint64_t size,
                                   std::string* etag) const {
    PooledCall call;
    if (!call.open(nsid, src_object_name)) {
        return PooledCall::invalid_nsid();
    }
    NamespaceConfigSnapshot dst_config;
    if (!query_namespace_config(dst_nsid, &dst_config).ok()) {
        return base::Status(22, "Invalid dst nsid");
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string& dst_bucket = dst_config->zobs_config().bucket_name();
    const std::string src_key = call.key(src_object_name);
    const std::string dst_key = call.key(dst_object_name);
    sdk::CopyPartRequest request;
    request.set_bucket_name(dst_bucket);
    request.set_object_name(dst_key);
    request.set_source_bucket_name(call.bucket());
    request.set_source_object_name(src_key);
    request.set_upload_id(upload_id);
    request.set_part_number(part_number);
    request.set_range(off, off + static_cast<int64_t>(size) - 1);
    sdk::CopyPartResponse response;
    const int ret = call.client()->copy_part(request, &response);
    outcome.status = mock_not_found_if_set(sdk_status(ret, response));
    if (ret == 0) {
        *etag = response.etag();
    }
    std::ostringstream line;
    line << "copy_part src_bucket: " << call.bucket() << " src_object_name: " << src_key
         << " dst_bucket: " << dst_bucket << " dst_object_name: " << dst_key
         << " zobs_debug_id: " << response.debug_id() << " status: " << status2str(outcome.status);
    LOG_IF(WARNING, ret != 0) << line.str();
    LOG_IF(INFO, ret == 0) << line.str();
    return outcome.status;
}

base::Status ZOBSClient::list_parts(uint64_t nsid, int marker, int* next_marker, int max_parts,
                                    std::vector<PartSummary>* part_summaries, bool* is_truncated,
                                    const std::string& object_name,
                                    const std::string& upload_id) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string key = call.key(object_name);
    sdk::ListPartsRequest request(call.bucket(), key, upload_id);
    request.set_max_parts(max_parts);
    request.set_marker(std::to_string(marker));
    sdk::ListPartsResponse response;
    const int ret = call.client()->list_parts(request, &response);
    outcome.status = sdk_status(ret, response);
    if (ret != 0) {
        LOG(WARNING) << "list parts bucket: " << call.bucket() << " object_name: " << key
                     << " upload_id: " << upload_id << " zobs_debug_id: " << response.debug_id()
                     << " status: " << outcome.status;
        return outcome.status;
    }
    *part_summaries = response.parts();
    *is_truncated = response.is_truncated();
    *next_marker = response.next_marker();
    LOG(INFO) << "list parts, bucket: " << call.bucket() << " object_name:" << key
              << " upload_id: " << upload_id << " zobs_debug_id: " << response.debug_id()
              << " parts number: " << part_summaries->size() << " next_marker: " << *next_marker
              << " is_truncated: " << (*is_truncated ? 1 : 0) << " status: " << outcome.status;
    return outcome.status;
}

base::Status ZOBSClient::complete_multipart(uint64_t nsid, const std::string& object_name,
                                            const std::string& upload_id,
                                            std::vector<std::pair<int, std::string>> part_list,
                                            std::string* etag) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    const std::string key = call.key(object_name);
    sdk::CompleteMultipartUploadRequest request(call.bucket(), key, upload_id);
    for (const std::pair<int, std::string>& part : part_list) {
        if (request.add_part(part.first, part.second) != 0) {
            return base::Status(1007, "add multiparts over limit");
        }
    }
    ZobsResponseStatus outcome(call.pooled());
    sdk::CompleteMultipartUploadResponse response;
    const int ret = call.client()->complete_multipart_upload(request, &response);
    outcome.status = mock_not_found_if_set(sdk_status(ret, response));
    if (ret != 0) {
        LOG(WARNING) << "complete_multipart bucket: " << call.bucket() << " object_name: " << key
                     << " upload_id: " << upload_id << " zobs_debug_id: " << response.debug_id()
                     << " status: " << outcome.status;
        return outcome.status;
    }
    *etag = response.etag();
    LOG(INFO) << "complete_multipart bucket: " << call.bucket() << " object_name: " << key
              << " upload_id: " << upload_id << " etag: " << *etag
              << " zobs_debug_id: " << response.debug_id() << " status: " << outcome.status;
    return outcome.status;
}

base::Status ZOBSClient::abort_multipart(uint64_t nsid, const std::string& object_name,
                                         const std::string& upload_id) const {
    PooledCall call;
    if (!call.open(nsid, object_name)) {
        return PooledCall::invalid_nsid();
    }
    ZobsResponseStatus outcome(call.pooled());
    const std::string key = call.key(object_name);
    sdk::AbortMultipartUploadRequest request(call.bucket(), key, upload_id);
    sdk::AbortMultipartUploadResponse response;
    const int ret = call.client()->abort_multipart_upload(request, &response);
    outcome.status = sdk_status(ret, response);
    std::ostringstream line;
    line << "abort_multipart bucket: " << call.bucket() << " object_name: " << key
         << " upload_id: " << upload_id << " zobs_debug_id: " << response.debug_id()
         << " status: " << status2str(outcome.status);
    LOG_IF(WARNING, ret != 0) << line.str();
    LOG_IF(INFO, ret == 0) << line.str();
    return outcome.status;
}

}  // namespace tovrafs
