#include "cppsdk/include/zcesdk/zobs/request/bucket_requests.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

int HeadBucketRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_HEAD);
    return 0;
}

int ListObjectsRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_GET);
    if (!_prefix.empty()) {
        request->add_parameter("prefix", _prefix);
    }
    if (!_marker.empty()) {
        request->add_parameter("marker", _marker);
    }
    if (!_delimiter.empty()) {
        request->add_parameter("delimiter", _delimiter);
    }
    if (_max_keys >= 0) {
        request->add_parameter("maxKeys", static_cast<long>(_max_keys));
    }
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
