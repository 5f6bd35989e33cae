#include "cppsdk/include/zcesdk/zobs/response/bucket_responses.h"

#include <json/json.h>

#include "cppsdk/include/zcesdk/util/time_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

int ListObjectsResponse::deserialize(Json::Value& root) {
    _name = root["name"].asString();
    _prefix = root["prefix"].asString();
    _delimiter = root["delimiter"].asString();
    _marker = root["marker"].asString();
    _next_marker = root["nextMarker"].asString();
    _max_keys = root["maxKeys"].asInt();
    _is_truncated = root["isTruncated"].asBool();
    const Json::Value& prefixes = root["commonPrefixes"];
    _common_prefixes.clear();
    for (Json::ArrayIndex i = 0; i < prefixes.size(); ++i) {
        _common_prefixes.push_back(prefixes[i]["prefix"].asString());
    }
    const Json::Value& contents = root["contents"];
    _contents.resize(contents.size());
    for (Json::ArrayIndex i = 0; i < contents.size(); ++i) {
        const Json::Value& entry = contents[i];
        ObjectSummary& summary = _contents[i];
        summary.key = entry["key"].asString();
        summary.last_modified = DateUtil::parse_iso8601_date(entry["lastModified"].asString());
        summary.etag = entry["eTag"].asString();
        summary.size = entry["size"].asInt64();
        summary.storage_class = entry["storageClass"].asString();
        const Json::Value& owner = entry["owner"];
        summary.owner_id = owner["id"].asString();
        summary.owner_display_name = owner["displayName"].asString();
    }
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
