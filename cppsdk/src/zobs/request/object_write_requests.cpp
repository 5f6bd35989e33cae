#include "cppsdk/include/zcesdk/zobs/request/object_write_requests.h"

#include "cppsdk/include/zcesdk/util/string_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

PutObjectRequest::PutObjectRequest(const std::string& bucket, const std::string& object,
                                   InputStream* stream)
    : ObjectMetaRequest(bucket, object) {
    set_stream(stream);
}

PutObjectRequest::PutObjectRequest(const std::string& bucket, const std::string& object,
                                   const std::string& data)
    : ObjectMetaRequest(bucket, object) {
    set_data(data);
}

int PutObjectRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_PUT);
    append_all_meta_to(request);
    if (!_special_header.first.empty()) {
        request->append_header(_special_header.first, _special_header.second);
    }
    if (!_tag_list.empty()) {
        std::string tagging;
        for (const TagInfo& tag : _tag_list) {
            tagging.append(StringUtil::url_encode(tag.key, false))
                .append("=")
                .append(StringUtil::url_encode(tag.value, false))
                .append("&");
        }
        request->append_header("x-zce-tagging", tagging);
    }
    if (!_object_acl.empty()) {
        request->append_header("x-zce-acl", _object_acl);
    } else if (!_object_grant_read.empty()) {
        request->append_header("x-zce-grant-read", _object_grant_read);
    } else if (!_object_grant_full_control.empty()) {
        request->append_header("x-zce-grant-full-control", _object_grant_full_control);
    }
    return UploadRequest::fill_http_request(request);
}

AppendObjectRequest::AppendObjectRequest(const std::string& bucket, const std::string& object,
                                         InputStream* stream)
    : ObjectMetaRequest(bucket, object) {
    set_stream(stream);
}

int AppendObjectRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_POST);
    request->add_parameter("append", "");
    if (_offset >= 0) {
        request->add_parameter("offset", static_cast<long>(_offset));
    }
    append_all_meta_to(request);
    return UploadRequest::fill_http_request(request);
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
