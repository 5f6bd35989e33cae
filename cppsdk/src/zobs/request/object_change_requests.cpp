#include "cppsdk/include/zcesdk/zobs/request/object_change_requests.h"

#include "cppsdk/include/zcesdk/util/string_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

int DeleteObjectRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_DELETE);
    if (!_version_id.empty()) {
        request->add_parameter("versionId", _version_id);
    }
    if (_delete_recursive) {
        request->append_header("x-zce-delete-recursive", "true");
    }
    if (!_delete_token.empty()) {
        request->append_header("x-zce-delete-token", StringUtil::url_encode(_delete_token, true));
    }
    return 0;
}

int RenameObjectRequest::build_command_specific(HttpRequest* request) {
    request->set_method(HTTP_METHOD_POST);
    request->append_header("x-zce-rename-key", StringUtil::url_encode(_src_key, false));
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
