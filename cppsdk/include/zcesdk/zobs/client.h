// Client: the object-storage SDK's synchronous client of the zobs store.
//
// One call per store operation, each taking its request by reference and its response by
// pointer; a generic send of one prepared request; a batch send that runs many prepared requests
// side by side; convenience forms by name; presigned URLs; whole-file and parallel transfers.
// Every call blocks its thread until the exchange is over.
//
// Results: 0 when the reply is a success; otherwise the HTTP status of the last attempt (404,
// 503, ...), 1001 when no reply came (the response then carries "HttpExecuteFailure"), or another
// SDK code (ret_code.h). The response always carries the detail. How failures are repeated and
// when the backup endpoint takes over: cppsdk/src/zobs/client_impl.h.
//
// Thread-safe: many threads may call one Client at once. A request or response must not be used
// by two calls at the same time; the client keeps no reference to them after a call returns.

#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "cppsdk/include/zcesdk/auth/credential.h"
#include "cppsdk/include/zcesdk/client_options.h"
#include "cppsdk/include/zcesdk/io/file_stream.h"
#include "cppsdk/include/zcesdk/model/request_context.h"
#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"
#include "cppsdk/include/zcesdk/zobs/request/bucket_requests.h"
#include "cppsdk/include/zcesdk/zobs/request/copy_request.h"
#include "cppsdk/include/zcesdk/zobs/request/multipart_requests.h"
#include "cppsdk/include/zcesdk/zobs/request/object_change_requests.h"
#include "cppsdk/include/zcesdk/zobs/request/object_read_requests.h"
#include "cppsdk/include/zcesdk/zobs/request/object_write_requests.h"
#include "cppsdk/include/zcesdk/zobs/request/symlink_requests.h"
#include "cppsdk/include/zcesdk/zobs/response/bucket_responses.h"
#include "cppsdk/include/zcesdk/zobs/response/copy_responses.h"
#include "cppsdk/include/zcesdk/zobs/response/multipart_responses.h"
#include "cppsdk/include/zcesdk/zobs/response/object_change_responses.h"
#include "cppsdk/include/zcesdk/zobs/response/object_read_responses.h"
#include "cppsdk/include/zcesdk/zobs/response/object_write_responses.h"
#include "cppsdk/include/zcesdk/zobs/response/symlink_responses.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class ClientImpl;

class Client {
public:
    Client(const Credential& credential, const ClientOptions& options);
    // Default options, with the store's default public host (no scheme) as endpoint.
    Client(const std::string& ak, const std::string& sk);
    Client(const std::string& ak, const std::string& sk, const ClientOptions& options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientOptions* options() const;

    // One prepared request, with retries.
    int send_request(ZceRequest& request, ZceResponse* response);
    // n prepared entries, at most max_parallel in flight (below 1: the options' max_parallel).
    // 0 once all finished (each response tells its own outcome); 1011 as soon as *cancel (may be
    // null) is seen true; or the code of an entry that could not be built or started, the later
    // entries then unsent.
    int send_request(int n, ZceRequestContext* contexts, int max_parallel,
                     const std::atomic<bool>* cancel);
    // Stores 1 in the request's cancel code: a cancelable request sent by a client whose
    // client_enable_cancel is set stops its transfer (and every retry), ending with 1001.
    void cancel_request(ZceRequest& request);

    // Sets the request's MD5 switch from the options' calc_md5_on.
    int put_object(PutObjectRequest& request, PutObjectResponse* response);
    // 1007 without sending when the object name is empty or only "/" characters.
    int get_object(GetObjectRequest& request, GetObjectResponse* response);
    int delete_object(DeleteObjectRequest& request, DeleteObjectResponse* response);
    int rename_object(RenameObjectRequest& request, RenameObjectResponse* response);
    int head_object(HeadObjectRequest& request, HeadObjectResponse* response);
    int copy_object(CopyObjectRequest& request, CopyObjectResponse* response);
    // Sets the request's MD5 switch from the options' calc_md5_on.
    int append_object(AppendObjectRequest& request, AppendObjectResponse* response);
    int put_symlink(PutSymlinkRequest& request, ZceResponse* response);
    int get_symlink(GetSymlinkRequest& request, GetSymlinkResponse* response);
    int init_multipart_upload(InitMultiUploadRequest& request, InitMultiUploadResponse* response);
    // Sets the request's MD5 switch from the options' calc_md5_on.
    int upload_part(UploadPartRequest& request, UploadPartResponse* response);
    int copy_part(CopyPartRequest& request, CopyPartResponse* response);
    int complete_multipart_upload(CompleteMultipartUploadRequest& request,
                                  CompleteMultipartUploadResponse* response);
    int abort_multipart_upload(AbortMultipartUploadRequest& request,
                               AbortMultipartUploadResponse* response);
    int list_parts(ListPartsRequest& request, ListPartsResponse* response);
    int list_objects(ListObjectsRequest& request, ListObjectsResponse* response);
    int head_bucket(HeadBucketRequest& request, HeadBucketResponse* response);

    // Convenience forms by name; their responses are not given back.
    int put_object(const std::string& bucket, const std::string& object, const std::string& data);
    // The body into *data; sent without the empty-name check.
    int get_object(const std::string& bucket, const std::string& object, std::string* data);
    int delete_object(const std::string& bucket, const std::string& object);
    // Copies with meta (borrowed, directive "replace") when given, else the source's metadata; a
    // non-empty storage class is stored into the metadata sent. 0, 1002 (RET_KEY_NOT_EXIST) on a
    // 404, 1000 on any other failure.
    int copy_object(const std::string& source_bucket, const std::string& source_object,
                    const std::string& bucket, const std::string& object,
                    const std::string& storage_class, ObjectMetaData* meta);
    // A presigned GET URL for the object; empty on failure.
    std::string generate_url(const std::string& bucket, const std::string& object,
                             int expire_seconds);

    // Whole-file and parallel transfers (client_transfer.cpp). Outputs that are null are not
    // filled. Ranges are [start, start + length - 1].

    // 1007 when start or length is -1; otherwise the object's range into file (borrowed).
    int download_file(const std::string& bucket, const std::string& object,
                      FileOutputStream& file, int64_t start, int64_t length, ObjectMetaData* meta,
                      std::string* etag, int64_t* content_length, std::string* range);
    // Opens path (without truncating it) and writes the range at offset start.
    int download_file(const std::string& bucket, const std::string& object,
                      const std::string& path, int64_t start, int64_t length,
                      ObjectMetaData* meta, std::string* etag, int64_t* content_length,
                      std::string* range);
    int download_file(const std::string& bucket, const std::string& object, int fd,
                      int64_t start, int64_t length, ObjectMetaData* meta, std::string* etag,
                      int64_t* content_length, std::string* range);
    // One put of the whole stream; meta borrowed, may be null.
    int upload_file(const std::string& bucket, const std::string& object, FileInputStream& file,
                    ObjectMetaData* meta);
    int upload_file(const std::string& bucket, const std::string& object,
                    const std::string& path, ObjectMetaData* meta);
    int upload_file(const std::string& bucket, const std::string& object, int fd,
                    ObjectMetaData* meta);
    // A multipart upload of the whole file, its parts sent side by side.
    int upload_super_file(const std::string& bucket, const std::string& object, int fd,
                          ObjectMetaData* meta);
    int upload_super_file(const std::string& bucket, const std::string& object,
                          const std::string& path, ObjectMetaData* meta);
    // Parts of MultipleUploadHelper::calc_part_size(); a failed part fails the upload with 1000
    // and the upload is aborted.
    int parallel_upload(const std::string& bucket, const std::string& object,
                        FileInputStream& file, ObjectMetaData* meta);
    // size bytes from start (a negative size: up to the object's end) written into fd at start,
    // in parts of multi_part_size when at least 10 MiB; success_cb and fail_cb (may be empty)
    // get each part's first byte and length.
    int parallel_download(const std::string& bucket, const std::string& object, int fd,
                          int64_t start, int64_t size, ObjectMetaData* meta,
                          std::function<void(int64_t, uint64_t)> success_cb,
                          std::function<void(int64_t, uint64_t)> fail_cb);
    int parallel_download(const std::string& bucket, const std::string& object,
                          FileOutputStream& file, int64_t start, int64_t size,
                          ObjectMetaData* meta, std::function<void(int64_t, uint64_t)> success_cb,
                          std::function<void(int64_t, uint64_t)> fail_cb);
    // A server-side copy, by copied parts when the object is at least one part long; the parts
    // require the source's etag, so that a source changed meanwhile fails the copy.
    int parallel_copy(const std::string& source_bucket, const std::string& source_object,
                      const std::string& bucket, const std::string& object,
                      const std::string& storage_class);

private:
    std::unique_ptr<ClientImpl> _impl;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
