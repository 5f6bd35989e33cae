#include "cppsdk/include/zcesdk/zobs/request/object_read_requests.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

std::string range_header_value(int64_t start, int64_t end) {
    if (start < 0 && end < 0) {
        return std::string();
    }
    std::string value = "bytes=";
    if (start >= 0) {
        value.append(std::to_string(start));
    }
    value.append("-");
    if (end >= 0) {
        value.append(std::to_string(end));
    }
    return value;
}

int GetObjectRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_GET);
    if (!_version_id.empty()) {
        request->add_parameter("versionId", _version_id);
    }
    std::string range = range_header_value(_range_start, _range_end);
    if (!range.empty()) {
        request->append_header("Range", range);
    }
    if (_traffic_limit != 0) {
        request->append_header("x-zce-traffic-limit", static_cast<long long>(_traffic_limit));
    }
    return 0;
}

int HeadObjectRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_HEAD);
    if (!_version_id.empty()) {
        request->add_parameter("versionId", _version_id);
    }
    if (_support_head_prefix) {
        request->append_header("x-zce-head-prefix", "true");
    }
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
