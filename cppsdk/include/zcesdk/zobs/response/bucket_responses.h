// Responses to bucket requests: head a bucket, list its objects.

#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cppsdk/include/zcesdk/model/json_response.h"
#include "cppsdk/include/zcesdk/zobs/model/summaries.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

enum BucketType {
    UNKNOWN = 0,
    FLAT = 1,
    HIERARCHY = 2,
    HIERARCHY_XH = 3,
};

class HeadBucketResponse : public ZceResponse {
public:
    // Not sent by the store: always UNKNOWN.
    BucketType bucket_type() const { return _bucket_type; }

private:
    BucketType _bucket_type = UNKNOWN;
};

// One page of a listing: objects, and the common prefixes that a delimiter rolled up.
class ListObjectsResponse : public JsonResponse {
public:
    const std::string& prefix() const { return _prefix; }
    const std::string& next_marker() const { return _next_marker; }
    const std::string& name() const { return _name; }
    const std::string& marker() const { return _marker; }
    int32_t max_keys() const { return _max_keys; }
    bool is_truncated() const { return _is_truncated; }
    const std::string& delimiter() const { return _delimiter; }
    const std::vector<std::string>& common_prefixes() const { return _common_prefixes; }
    std::vector<std::string>* mutable_common_prefixes() { return &_common_prefixes; }
    const std::vector<ObjectSummary>& contents() const { return _contents; }
    std::vector<ObjectSummary>* mutable_contents() { return &_contents; }

protected:
    int deserialize(Json::Value& root) override;

private:
    std::string _prefix;
    std::string _next_marker;
    std::string _name;
    std::string _marker;
    int32_t _max_keys = 0;
    bool _is_truncated = false;
    std::string _delimiter;
    std::vector<std::string> _common_prefixes;
    std::vector<ObjectSummary> _contents;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
