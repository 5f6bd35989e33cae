#include "cppsdk/include/zcesdk/zobs/request/symlink_requests.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

int PutSymlinkRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_PUT);
    request->add_parameter("symlink", "");
    if (!_symlink_target.empty()) {
        request->append_header("x-zce-symlink-target", _symlink_target);
    }
    if (!_forbid_overwrite.empty()) {
        request->append_header("x-zce-forbid-overwrite", _forbid_overwrite);
    }
    if (!_symlink_bucket.empty()) {
        request->append_header("x-zce-symlink-bucket", _symlink_bucket);
    }
    append_all_meta_to(request);
    return 0;
}

int GetSymlinkRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_GET);
    request->add_parameter("symlink", "");
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
