#include "cppsdk/include/zcesdk/zobs/request/upload_request.h"

#include <memory>
#include <vector>

#include "cppsdk/include/zcesdk/io/memory_stream.h"
#include "cppsdk/include/zcesdk/util/digest.h"
#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/include/zcesdk/util/string_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

const int64_t kDigestBlockBytes = 65536;

// Feeds the whole stream from its position into update(data, length) and seeks it back; 0 or 1001.
template <typename Update>
int digest_stream(InputStream* stream, Update update) {
    int64_t position = stream->tell();
    std::vector<char> block(kDigestBlockBytes);
    while (true) {
        int64_t count = stream->read(block.data(), kDigestBlockBytes);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            SDK_LOGF(SDK_LOG_ERROR, "read from stream failed: (%d)%s", stream->last_error(),
                     stream->last_error_msg().c_str());
            return RET_CLIENT_ERROR;
        }
        update(block.data(), static_cast<size_t>(count));
    }
    if (stream->seek(position) < 0) {
        SDK_LOGF(SDK_LOG_ERROR, "seek stream to %ld failed: (%d)%s", static_cast<long>(position),
                 stream->last_error(), stream->last_error_msg().c_str());
        return RET_CLIENT_ERROR;
    }
    return 0;
}

}  // namespace

void UploadRequest::set_stream(InputStream* stream, bool own) {
    release_stream();
    _stream = stream;
    _is_stream_owner = own;
}

void UploadRequest::set_data(const std::string& data) {
    set_allocated_stream(new MemoryInputStream(data.data(), static_cast<int64_t>(data.size())));
}

void UploadRequest::release_stream() {
    if (_is_stream_owner) {
        delete _stream;
    }
    _stream = nullptr;
    _is_stream_owner = false;
}

int UploadRequest::fill_http_request(HttpRequest* request) {
    if (_calc_md5_on) {
        std::string digest;
        int rc = calculate_md5(&digest);
        if (rc != 0) {
            SDK_LOGF(SDK_LOG_ERROR, "upload request calculate_md5 fail");
            return rc;
        }
        request->append_header("Content-MD5", StringUtil::base64_encode(digest));
    }
    if (_traffic_limit != 0) {
        request->append_header("x-zce-traffic-limit", static_cast<long long>(_traffic_limit));
    }
    request->set_input_stream(_stream);
    return ServiceRequest::fill_http_request(request);
}

int UploadRequest::calculate_md5(std::string* digest) {
    if (_stream == nullptr) {
        return 0;
    }
    std::unique_ptr<MD5Util, void (*)(MD5Util*)> md5(create_md5_util(), &destroy_md5_util);
    int rc = digest_stream(_stream, [&md5](char* data, size_t length) { md5->Update(data, length); });
    if (rc != 0) {
        return rc;
    }
    unsigned char bytes[16];
    md5->Final(bytes);
    digest->assign(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    return 0;
}

int UploadRequest::calculate_sha256(std::string* digest) {
    if (_stream == nullptr) {
        return 0;
    }
    std::unique_ptr<SHA256Util, void (*)(SHA256Util*)> sha256(create_sha256_util(),
                                                              &destroy_sha256_uitl);
    int rc = digest_stream(_stream,
                           [&sha256](char* data, size_t length) { sha256->Update(data, length); });
    if (rc != 0) {
        return rc;
    }
    unsigned char bytes[32];
    sha256->Final(bytes);
    *digest = StringUtil::hex(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
