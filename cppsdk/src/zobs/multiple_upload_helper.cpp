#include "cppsdk/include/zcesdk/zobs/multiple_upload_helper.h"

#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

const int64_t kDefaultPartBytes = 10485760;
const int64_t kMaxParts = 10000;
const int64_t kPartAlignmentBytes = 1048576;

}  // namespace

MultipleUploadHelper::MultipleUploadHelper(Client* client)
    : _client(client), _init_request(std::string(), std::string()) {}

MultipleUploadHelper::~MultipleUploadHelper() {
    if (_complete_request == nullptr) {
        return;
    }
    AbortMultipartUploadRequest request(_complete_request->bucket_name(),
                                        _complete_request->object_name(),
                                        _complete_request->upload_id());
    AbortMultipartUploadResponse response;
    _client->abort_multipart_upload(request, &response);
}

int MultipleUploadHelper::init(const std::string& bucket, const std::string& object,
                               ObjectMetaData* meta) {
    _init_request.set_bucket_name(bucket);
    _init_request.set_object_name(object);
    if (meta != nullptr) {
        _init_request.set_meta(meta);
    }
    InitMultiUploadResponse response;
    _client->init_multipart_upload(_init_request, &response);
    if (response.is_fail()) {
        SDK_LOG(SDK_LOG_WARN) << "init multi upload server error:(" << response.status_code()
                              << ")" << response.error().message();
        return RET_SERVICE_ERROR;
    }
    _complete_request.reset(new CompleteMultipartUploadRequest(bucket, object,
                                                               response.upload_id()));
    if (_init_request.has_meta()) {
        _complete_request->set_meta(_init_request.mutable_meta());
    }
    return 0;
}

std::string MultipleUploadHelper::upload_id() const {
    return _complete_request == nullptr ? std::string() : _complete_request->upload_id();
}

int MultipleUploadHelper::add_part(int32_t part_number, const std::string& etag) {
    if (_complete_request == nullptr) {
        return RET_CLIENT_ERROR;
    }
    return _complete_request->add_part(part_number, etag);
}

int MultipleUploadHelper::complete() {
    if (_complete_request == nullptr) {
        return RET_CLIENT_ERROR;
    }
    CompleteMultipartUploadResponse response;
    if (_client->complete_multipart_upload(*_complete_request, &response) != 0) {
        SDK_LOG(SDK_LOG_WARN) << "complete multi upload " << _complete_request->upload_id()
                              << " failed, error:(" << response.status_code() << ")"
                              << response.error().message();
        return RET_SERVICE_ERROR;
    }
    _complete_request.reset();
    return 0;
}

int64_t MultipleUploadHelper::calc_part_size(int64_t size, int64_t block_size) {
    if (block_size <= 0) {
        block_size = kDefaultPartBytes;
    }
    int64_t part_size = block_size;
    if ((size + block_size - 1) / block_size > kMaxParts) {
        part_size = (size + kMaxParts - 1) / kMaxParts;
    }
    return (part_size + kPartAlignmentBytes - 1) / kPartAlignmentBytes * kPartAlignmentBytes;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
