#include "cppsdk/include/zcesdk/zobs/request/multipart_requests.h"

#include <json/json.h>

#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/include/zcesdk/zobs/request/object_read_requests.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

int InitMultiUploadRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_POST);
    request->add_parameter("uploads", "");
    append_basic_meta_to(request);
    return 0;
}

UploadPartRequest::UploadPartRequest(const std::string& bucket, const std::string& object,
                                     InputStream* stream, int32_t part_number,
                                     const std::string& upload_id)
    : ObjectRequest(bucket, object), _upload_id(upload_id), _part_number(part_number) {
    set_stream(stream);
}

UploadPartRequest::UploadPartRequest(const std::string& bucket, const std::string& object,
                                     int32_t part_number, const std::string& upload_id)
    : ObjectRequest(bucket, object), _upload_id(upload_id), _part_number(part_number) {}

int UploadPartRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_PUT);
    request->add_parameter("partNumber", static_cast<long>(_part_number));
    request->add_parameter("uploadId", _upload_id);
    return UploadRequest::fill_http_request(request);
}

int CopyPartRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_PUT);
    request->add_parameter("partNumber", static_cast<long>(_part_number));
    request->add_parameter("uploadId", _upload_id);
    std::string range = range_header_value(_range_start, _range_end);
    if (!range.empty()) {
        request->append_header("x-zce-copy-source-range", range);
    }
    return CopyRequest::fill_http_request(request);
}

int ListPartsRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_GET);
    request->add_parameter("uploadId", _upload_id);
    if (!_marker.empty()) {
        request->add_parameter("partNumberMarker", _marker);
    }
    if (_max_parts >= 0) {
        request->add_parameter("maxParts", static_cast<long>(_max_parts));
    }
    return 0;
}

int CompleteMultipartUploadRequest::add_part(int32_t part_number, const std::string& etag) {
    if (part_number < 1 || part_number > 10000) {
        return RET_ILLEGAL_ARGUMENT;
    }
    _parts.push_back(part_t{part_number, etag});
    return 0;
}

int CompleteMultipartUploadRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_POST);
    request->add_parameter("uploadId", _upload_id);
    append_user_meta_to(request);

    Json::Value root;
    for (const part_t& part : _parts) {
        Json::Value entry;
        entry["partNumber"] = part.part_number;
        entry["eTag"] = part.etag;
        root["parts"].append(entry);
    }
    std::string body;
    if (!_parts.empty()) {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        body = Json::writeString(writer, root);
        if (!body.empty() && body.back() == '\n') {
            body.pop_back();
        }
    }
    _content.reset(new std::string(body));
    _content_stream.reset(
        new MemoryInputStream(_content->data(), static_cast<int64_t>(_content->size())));
    SDK_LOGF(SDK_LOG_DEBUG, "request body:%s", _content->c_str());
    request->set_input_stream(_content_stream.get());
    return 0;
}

int AbortMultipartUploadRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_DELETE);
    request->add_parameter("uploadId", _upload_id);
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
