#include "cppsdk/include/zcesdk/zobs/response/copy_responses.h"

#include <json/json.h>

#include "cppsdk/include/zcesdk/util/time_util.h"
#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

int CopyPartResponse::deserialize(Json::Value& root) {
    if (root["eTag"].isNull()) {
        set_error_by_json(500, body());
        return 0;
    }
    _etag = unquote_etag(root["eTag"].asString());
    _last_modified = DateUtil::parse_iso8601_date(root["lastModified"].asString());
    return 0;
}

int CopyObjectResponse::deserialize_header(HttpResponse& response) {
    _dest_version_id = response.header("x-zce-version-id");
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
