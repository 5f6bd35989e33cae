#include "cppsdk/include/zcesdk/zobs/response/object_change_responses.h"

#include <json/json.h>

namespace zelno {
namespace zobs {
namespace cppsdk {

int DeleteObjectResponse::deserialize(Json::Value& root) {
    _next_delete_token = root["nextDeleteToken"].asString();
    _is_truncated = root["isTruncated"].asBool();
    _delete_number = root["deleteNumber"].asInt();
    return 0;
}

int DeleteObjectResponse::deserialize_header(HttpResponse& response) {
    _deleted_version_id = response.header("x-zce-version-id");
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
