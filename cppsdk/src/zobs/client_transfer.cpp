// Whole-file and parallel transfers of Client: ranged downloads into files, uploads of files,
// multipart uploads, parallel ranged downloads and parallel server-side copies.

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/include/zcesdk/zobs/client.h"
#include "cppsdk/include/zcesdk/zobs/multiple_upload_helper.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

// Below this a parallel download is one ranged get.
const int64_t kParallelDownloadThresholdBytes = 10485760;

int64_t part_count(int64_t size, int64_t part_size) { return (size + part_size - 1) / part_size; }

// First and last byte of a "bytes <first>-<last>/<total>" text.
void parse_content_range(const std::string& range, int64_t* first, int64_t* last) {
    size_t digits = range.find_first_of("0123456789");
    size_t dash = range.find('-', digits == std::string::npos ? 0 : digits);
    *first = digits == std::string::npos ? 0 : strtoll(range.c_str() + digits, nullptr, 10);
    *last = dash == std::string::npos ? -1 : strtoll(range.c_str() + dash + 1, nullptr, 10);
}

// Sends the parts of a multipart upload as one batch, adds every successful part's etag to the
// upload and completes it when no part failed. 0, the batch's code, 1000 when a part failed (each
// failure is logged), or the completion's code.
template <typename PartResponse>
int send_parts(Client* client, MultipleUploadHelper* helper, ZceRequestContext* entries,
               int64_t count, const char* action) {
    int rc = client->send_request(static_cast<int>(count), entries, 0, nullptr);
    if (rc != 0) {
        return rc;
    }
    int result = 0;
    for (int64_t index = 0; index < count; ++index) {
        const PartResponse* response = static_cast<const PartResponse*>(entries[index].response);
        if (response->is_fail()) {
            SDK_LOG(SDK_LOG_WARN) << action << " " << helper->upload_id() << ", part " << index + 1
                                  << " failed, error:(" << response->status_code() << ")"
                                  << response->error().message();
            result = RET_SERVICE_ERROR;
            continue;
        }
        helper->add_part(static_cast<int32_t>(index + 1), response->etag());
    }
    return result != 0 ? result : helper->complete();
}

}  // namespace

int Client::download_file(const std::string& bucket, const std::string& object,
                          FileOutputStream& file, int64_t start, int64_t length,
                          ObjectMetaData* meta, std::string* etag, int64_t* content_length,
                          std::string* range) {
    if (start == -1 || length == -1) {
        return RET_ILLEGAL_ARGUMENT;
    }
    GetObjectRequest request(bucket, object);
    request.set_range(start, start + length - 1);
    GetObjectResponse response(&file, false);
    int rc = get_object(request, &response);
    if (rc != 0 || response.is_fail()) {
        SDK_LOGF(SDK_LOG_WARN, "download file error client code:%d, server message:%s", rc,
                 response.error().message().c_str());
        return rc;
    }
    if (etag != nullptr) {
        *etag = response.meta().etag();
    }
    if (content_length != nullptr) {
        *content_length = response.meta().content_length();
    }
    if (range != nullptr) {
        *range = response.meta().content_range();
    }
    if (meta != nullptr) {
        meta->move_from(*response.mutable_meta());
    }
    return 0;
}

int Client::download_file(const std::string& bucket, const std::string& object,
                          const std::string& path, int64_t start, int64_t length,
                          ObjectMetaData* meta, std::string* etag, int64_t* content_length,
                          std::string* range) {
    FileOutputStream file(path, start);
    if (file.fd() < 0) {
        SDK_LOGF(SDK_LOG_WARN, "open output file %s failed: %d", path.c_str(), file.last_error());
        return file.last_error();
    }
    return download_file(bucket, object, file, start, length, meta, etag, content_length, range);
}

int Client::download_file(const std::string& bucket, const std::string& object, int fd,
                          int64_t start, int64_t length, ObjectMetaData* meta, std::string* etag,
                          int64_t* content_length, std::string* range) {
    FileOutputStream file(fd, start, false);
    if (file.last_error() != 0) {
        SDK_LOGF(SDK_LOG_WARN, "open output fd %d failed: %d", fd, file.last_error());
        return file.last_error();
    }
    return download_file(bucket, object, file, start, length, meta, etag, content_length, range);
}

int Client::upload_file(const std::string& bucket, const std::string& object,
                        FileInputStream& file, ObjectMetaData* meta) {
    PutObjectRequest request(bucket, object, &file);
    if (meta != nullptr) {
        request.set_meta(meta);
    }
    PutObjectResponse response;
    int rc = put_object(request, &response);
    if (rc != 0) {
        SDK_LOG(SDK_LOG_WARN) << "upload file failed due to client side error, ret:" << rc;
    }
    return rc;
}

int Client::upload_file(const std::string& bucket, const std::string& object,
                        const std::string& path, ObjectMetaData* meta) {
    FileInputStream file(path, 0, -1);
    if (file.fd() < 0 || file.last_error() != 0) {
        SDK_LOGF(SDK_LOG_WARN, "open input file %s failed: %d", path.c_str(), file.last_error());
        return file.last_error();
    }
    return upload_file(bucket, object, file, meta);
}

int Client::upload_file(const std::string& bucket, const std::string& object, int fd,
                        ObjectMetaData* meta) {
    FileInputStream file(fd, 0, -1, false);
    if (file.last_error() != 0) {
        SDK_LOGF(SDK_LOG_WARN, "open input file fd:%d failed: %d", fd, file.last_error());
        return file.last_error();
    }
    return upload_file(bucket, object, file, meta);
}

int Client::upload_super_file(const std::string& bucket, const std::string& object, int fd,
                              ObjectMetaData* meta) {
    FileInputStream file(fd, 0, -1, false);
    if (file.last_error() != 0) {
        SDK_LOGF(SDK_LOG_WARN, "Multiupload : open fd %d failed: %d", fd, file.last_error());
        return RET_CLIENT_ERROR;
    }
    return parallel_upload(bucket, object, file, meta);
}

int Client::upload_super_file(const std::string& bucket, const std::string& object,
                              const std::string& path, ObjectMetaData* meta) {
    FileInputStream file(path, 0, -1);
    if (file.fd() < 0 || file.last_error() != 0) {
        SDK_LOGF(SDK_LOG_WARN, "Multiupload : open file %s failed: %d", path.c_str(),
                 file.last_error());
        return RET_CLIENT_ERROR;
    }
    return parallel_upload(bucket, object, file, meta);
}

int Client::parallel_upload(const std::string& bucket, const std::string& object,
                            FileInputStream& file, ObjectMetaData* meta) {
    MultipleUploadHelper helper(this);
    int rc = helper.init(bucket, object, meta);
    if (rc != 0) {
        return rc;
    }
    const std::string upload_id = helper.upload_id();
    int64_t size = file.get_size();
    int64_t part_size = MultipleUploadHelper::calc_part_size(size, options()->multi_part_size);
    // An empty file still travels as one (empty) part: a completion needs at least one.
    int64_t count = std::max<int64_t>(part_count(size, part_size), 1);
    SDK_LOG(SDK_LOG_INFO) << "upload " << upload_id << ", size:" << size
                          << " part_size:" << part_size << " part_num:" << count;

    std::unique_ptr<ZceRequestContext[]> entries(new ZceRequestContext[count]);
    for (int64_t index = 0; index < count; ++index) {
        int64_t offset = index * part_size;
        int64_t length = std::min(part_size, size - offset);
        UploadPartRequest* request = new UploadPartRequest(bucket, object,
                                                           static_cast<int32_t>(index + 1),
                                                           upload_id);
        request->set_allocated_stream(
            new FileInputStream(file.fd(), file.start_offset() + offset, length, false));
        request->set_calc_md5_on(options()->calc_md5_on);
        entries[index].request = request;
        entries[index].response = new UploadPartResponse();
        entries[index].is_own = true;
        SDK_LOG(SDK_LOG_DEBUG) << "upload " << upload_id << ", add new part: " << index + 1
                               << " (" << offset << "," << length << ")";
    }
    return send_parts<UploadPartResponse>(this, &helper, entries.get(), count, "upload");
}

int Client::parallel_download(const std::string& bucket, const std::string& object, int fd,
                              int64_t start, int64_t size, ObjectMetaData* meta,
                              std::function<void(int64_t, uint64_t)> success_cb,
                              std::function<void(int64_t, uint64_t)> fail_cb) {
    FileOutputStream file(fd, start, false);
    if (file.last_error() != 0) {
        SDK_LOGF(SDK_LOG_WARN, "Multiupload : open fd %d failed: %d", fd, file.last_error());
        return RET_CLIENT_ERROR;
    }
    return parallel_download(bucket, object, file, start, size, meta, success_cb, fail_cb);
}

int Client::parallel_download(const std::string& bucket, const std::string& object,
                              FileOutputStream& file, int64_t start, int64_t size,
                              ObjectMetaData* meta,
                              std::function<void(int64_t, uint64_t)> success_cb,
                              std::function<void(int64_t, uint64_t)> fail_cb) {
    SDK_LOG(SDK_LOG_DEBUG) << "parallel_download, fd: " << file.fd() << ", start: " << start
                           << ", size: " << size;
    if (size < 0) {
        HeadObjectRequest request(bucket, object);
        HeadObjectResponse response;
        if (head_object(request, &response) != 0) {
            SDK_LOG(SDK_LOG_WARN) << "get size of zobs:/" << bucket << "/" << object
                                  << " failed, error:(" << response.status_code() << ")"
                                  << response.error().message();
            return RET_SERVICE_ERROR;
        }
        size = response.meta().content_length();
    }
    if (size == 0) {
        return 0;
    }
    if (size < kParallelDownloadThresholdBytes) {
        return download_file(bucket, object, file, start, size, meta, nullptr, nullptr, nullptr);
    }
    int64_t part_size = options()->multi_part_size;
    int64_t count = part_count(size, part_size);
    std::unique_ptr<ZceRequestContext[]> entries(new ZceRequestContext[count]);
    for (int64_t index = 0; index < count; ++index) {
        int64_t first = start + index * part_size;
        int64_t last = std::min(first + part_size, start + size) - 1;
        GetObjectRequest* request = new GetObjectRequest(bucket, object);
        request->set_range(first, last);
        entries[index].request = request;
        entries[index].response =
            new GetObjectResponse(new FileOutputStream(file.fd(), first, false), true);
        entries[index].is_own = true;
    }
    int rc = send_request(static_cast<int>(count), entries.get(), 0, nullptr);
    if (rc != 0) {
        return rc;
    }
    int result = 0;
    for (int64_t index = 0; index < count; ++index) {
        int64_t first = start + index * part_size;
        int64_t last = std::min(first + part_size, start + size) - 1;
        GetObjectResponse* response = static_cast<GetObjectResponse*>(entries[index].response);
        if (response->is_fail()) {
            SDK_LOG(SDK_LOG_ERROR) << "parallel download zobs:/" << bucket << "/" << object
                                   << ":[" << first << "," << last << "] failed, error:("
                                   << response->status_code() << ")"
                                   << response->error().message();
            if (fail_cb) {
                fail_cb(first, static_cast<uint64_t>(last - first + 1));
            }
            result = RET_SERVICE_ERROR;
            continue;
        }
        if (success_cb) {
            int64_t range_first = 0;
            int64_t range_last = 0;
            parse_content_range(response->meta().content_range(), &range_first, &range_last);
            success_cb(range_first, static_cast<uint64_t>(range_last - range_first + 1));
        }
    }
    if (result == 0 && meta != nullptr) {
        meta->copy_from(static_cast<GetObjectResponse*>(entries[0].response)->meta());
    }
    return result;
}

int Client::parallel_copy(const std::string& source_bucket, const std::string& source_object,
                          const std::string& bucket, const std::string& object,
                          const std::string& storage_class) {
    HeadObjectRequest head_request(source_bucket, source_object);
    HeadObjectResponse head_response;
    if (head_object(head_request, &head_response) != 0 || head_response.is_fail()) {
        SDK_LOG(SDK_LOG_WARN) << "get meta of zobs:/" << source_bucket << "/" << source_object
                              << " failed, error: " << head_response.error().message();
        return RET_SERVICE_ERROR;
    }
    ObjectMetaData* source_meta = head_response.mutable_meta();
    if (!storage_class.empty()) {
        source_meta->set_storage_class(storage_class);
    }
    int64_t size = source_meta->content_length();
    int64_t part_size = MultipleUploadHelper::calc_part_size(size, options()->multi_part_size);
    if (size < part_size) {
        return copy_object(source_bucket, source_object, bucket, object, storage_class, nullptr);
    }
    MultipleUploadHelper helper(this);
    int rc = helper.init(bucket, object, source_meta);
    if (rc != 0) {
        return rc;
    }
    const std::string upload_id = helper.upload_id();
    int64_t count = part_count(size, part_size);
    SDK_LOG(SDK_LOG_INFO) << "upload " << upload_id << ", size:" << size
                          << " part_size:" << part_size << " part_num:" << count;
    std::unique_ptr<ZceRequestContext[]> entries(new ZceRequestContext[count]);
    for (int64_t index = 0; index < count; ++index) {
        int64_t offset = index * part_size;
        int64_t length = std::min(part_size, size - offset);
        CopyPartRequest* request = new CopyPartRequest();
        request->set_bucket_name(bucket);
        request->set_object_name(object);
        request->set_upload_id(upload_id);
        request->set_part_number(static_cast<int32_t>(index + 1));
        request->set_source_bucket_name(source_bucket);
        request->set_source_object_name(source_object);
        request->set_range(offset, offset + length - 1);
        request->set_if_match(source_meta->etag());
        entries[index].request = request;
        entries[index].response = new CopyPartResponse();
        entries[index].is_own = true;
        SDK_LOG(SDK_LOG_DEBUG) << "upload " << upload_id << ", add new part: " << index + 1
                               << " (" << offset << "," << length << ")";
    }
    return send_parts<CopyPartResponse>(this, &helper, entries.get(), count, "copy");
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
