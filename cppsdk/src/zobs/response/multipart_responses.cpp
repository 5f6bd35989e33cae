#include "cppsdk/include/zcesdk/zobs/response/multipart_responses.h"

#include <json/json.h>

#include "cppsdk/include/zcesdk/util/time_util.h"
#include "cppsdk/include/zcesdk/zobs/model/object_metadata.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

int InitMultiUploadResponse::deserialize(Json::Value& root) {
    _bucket = root["bucket"].asString();
    _key = root["key"].asString();
    _upload_id = root["uploadId"].asString();
    return 0;
}

void UploadPartResponse::do_handle_chain(HttpResponse& response) {
    _etag = unquote_etag(response.header("etag"));
}

int ListPartsResponse::deserialize(Json::Value& root) {
    _bucket = root["bucket"].asString();
    _key = root["key"].asString();
    _upload_id = root["uploadId"].asString();
    _initiated = DateUtil::parse_iso8601_date(root["initiated"].asString());
    const Json::Value& owner = root["owner"];
    _owner_id = owner["id"].asString();
    _owner_display_name = owner["displayName"].asString();
    _marker = root["partNumberMarker"].asInt();
    _next_marker = root["nextPartNumberMarker"].asInt();
    _max_parts = root["maxParts"].asInt();
    _is_truncated = root["isTruncated"].asBool();
    _storage_class = root["storageClass"].asString();
    const Json::Value& parts = root["parts"];
    _parts.resize(parts.size());
    for (Json::ArrayIndex i = 0; i < parts.size(); ++i) {
        const Json::Value& part = parts[i];
        _parts[i].part_number = part["partNumber"].asInt();
        _parts[i].last_modified = DateUtil::parse_iso8601_date(part["lastModified"].asString());
        _parts[i].etag = part["eTag"].asString();
        _parts[i].size = part["size"].asInt();
    }
    return 0;
}

int CompleteMultipartUploadResponse::deserialize(Json::Value& root) {
    _bucket = root["bucket"].asString();
    _key = root["key"].asString();
    _location = root["location"].asString();
    _etag = root["eTag"].asString();
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
