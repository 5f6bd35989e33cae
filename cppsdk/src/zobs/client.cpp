#include "cppsdk/include/zcesdk/zobs/client.h"

#include "cppsdk/include/zcesdk/common.h"
#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/src/zobs/client_impl.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

ClientOptions options_with_default_host() {
    ClientOptions options;
    options.endpoint = g_default_endpoint_host;
    return options;
}

}  // namespace

Client::Client(const Credential& credential, const ClientOptions& options)
    : _impl(new ClientImpl(credential, options)) {}

Client::Client(const std::string& ak, const std::string& sk)
    : _impl(new ClientImpl(Credential(ak, sk), options_with_default_host())) {}

Client::Client(const std::string& ak, const std::string& sk, const ClientOptions& options)
    : _impl(new ClientImpl(Credential(ak, sk), options)) {}

Client::~Client() {}

const ClientOptions* Client::options() const { return _impl->options(); }

int Client::send_request(ZceRequest& request, ZceResponse* response) {
    return _impl->send_request(request, response);
}

int Client::send_request(int n, ZceRequestContext* contexts, int max_parallel,
                         const std::atomic<bool>* cancel) {
    return _impl->send_request(n, contexts, max_parallel, cancel);
}

void Client::cancel_request(ZceRequest& request) { request.set_cancel_code(1); }

int Client::put_object(PutObjectRequest& request, PutObjectResponse* response) {
    request.set_calc_md5_on(_impl->options()->calc_md5_on);
    return _impl->send_request(request, response);
}

int Client::get_object(GetObjectRequest& request, GetObjectResponse* response) {
    if (request.object_name().find_first_not_of('/') == std::string::npos) {
        return RET_ILLEGAL_ARGUMENT;
    }
    return _impl->send_request(request, response);
}

int Client::delete_object(DeleteObjectRequest& request, DeleteObjectResponse* response) {
    return _impl->send_request(request, response);
}

int Client::rename_object(RenameObjectRequest& request, RenameObjectResponse* response) {
    return _impl->send_request(request, response);
}

int Client::head_object(HeadObjectRequest& request, HeadObjectResponse* response) {
    return _impl->send_request(request, response);
}

int Client::copy_object(CopyObjectRequest& request, CopyObjectResponse* response) {
    return _impl->send_request(request, response);
}

int Client::append_object(AppendObjectRequest& request, AppendObjectResponse* response) {
    request.set_calc_md5_on(_impl->options()->calc_md5_on);
    return _impl->send_request(request, response);
}

int Client::put_symlink(PutSymlinkRequest& request, ZceResponse* response) {
    return _impl->send_request(request, response);
}

int Client::get_symlink(GetSymlinkRequest& request, GetSymlinkResponse* response) {
    return _impl->send_request(request, response);
}

int Client::init_multipart_upload(InitMultiUploadRequest& request,
                                  InitMultiUploadResponse* response) {
    return _impl->send_request(request, response);
}

int Client::upload_part(UploadPartRequest& request, UploadPartResponse* response) {
    request.set_calc_md5_on(_impl->options()->calc_md5_on);
    return _impl->send_request(request, response);
}

int Client::copy_part(CopyPartRequest& request, CopyPartResponse* response) {
    return _impl->send_request(request, response);
}

int Client::complete_multipart_upload(CompleteMultipartUploadRequest& request,
                                      CompleteMultipartUploadResponse* response) {
    return _impl->send_request(request, response);
}

int Client::abort_multipart_upload(AbortMultipartUploadRequest& request,
                                   AbortMultipartUploadResponse* response) {
    return _impl->send_request(request, response);
}

int Client::list_parts(ListPartsRequest& request, ListPartsResponse* response) {
    return _impl->send_request(request, response);
}

int Client::list_objects(ListObjectsRequest& request, ListObjectsResponse* response) {
    return _impl->send_request(request, response);
}

int Client::head_bucket(HeadBucketRequest& request, HeadBucketResponse* response) {
    return _impl->send_request(request, response);
}

int Client::put_object(const std::string& bucket, const std::string& object,
                       const std::string& data) {
    PutObjectRequest request(bucket, object, data);
    PutObjectResponse response;
    return put_object(request, &response);
}

int Client::get_object(const std::string& bucket, const std::string& object, std::string* data) {
    GetObjectRequest request(bucket, object);
    GetObjectResponse response(data);
    return _impl->send_request(request, &response);
}

int Client::delete_object(const std::string& bucket, const std::string& object) {
    DeleteObjectRequest request(bucket, object);
    DeleteObjectResponse response;
    return delete_object(request, &response);
}

int Client::copy_object(const std::string& source_bucket, const std::string& source_object,
                        const std::string& bucket, const std::string& object,
                        const std::string& storage_class, ObjectMetaData* meta) {
    CopyObjectRequest request(bucket, object, source_bucket, source_object);
    if (meta != nullptr) {
        request.set_directive("replace");
        request.set_meta(meta);
    }
    if (!storage_class.empty()) {
        request.mutable_meta()->set_storage_class(storage_class);
    }
    CopyObjectResponse response;
    if (copy_object(request, &response) == 0) {
        return RET_OK;
    }
    SDK_LOG(SDK_LOG_WARN) << "copy object(/" << source_bucket << "/" << source_object << "->/"
                          << bucket << "/" << object << ") failed, error:("
                          << response.status_code() << ")" << response.error().message();
    return response.status_code() == 404 ? RET_KEY_NOT_EXIST : RET_SERVICE_ERROR;
}

std::string Client::generate_url(const std::string& bucket, const std::string& object,
                                 int expire_seconds) {
    GetObjectRequest request(bucket, object);
    return _impl->generate_url(request, expire_seconds);
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
