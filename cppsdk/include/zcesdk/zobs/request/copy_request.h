// Server-side copies: the copy-source mix-in and the copy of a whole object.

#pragma once

#include <stdint.h>

#include <string>

#include "cppsdk/include/zcesdk/http/http_request.h"
#include "cppsdk/include/zcesdk/zobs/request/object_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// The source of a copy and its conditions.
class CopyRequest {
public:
    void set_source_bucket_name(const std::string& value) { _source_bucket_name = value; }
    void set_source_object_name(const std::string& value) { _source_object_name = value; }
    void set_source_version_id(const std::string& value) { _source_version_id = value; }
    void set_if_match(const std::string& value) { _if_match = value; }
    void set_if_none_match(const std::string& value) { _if_none_match = value; }
    void set_if_unmodifed_since(const std::string& value) { _if_unmodifed_since = value; }
    void set_if_modified_since(const std::string& value) { _if_modified_since = value; }
    void set_traffic_limit(int64_t limit) { _traffic_limit = limit; }
    const std::string& source_bucket_name() const { return _source_bucket_name; }
    const std::string& source_object_name() const { return _source_object_name; }

    // "x-zce-copy-source" ("/<bucket>/<object>[?versionId=<id>]" percent-encoded with "/" kept),
    // then each condition header that is set and "x-zce-traffic-limit" when a limit is set.
    // Returns 0.
    int fill_http_request(HttpRequest* request) const;

private:
    std::string _source_bucket_name;
    std::string _source_object_name;
    std::string _source_version_id;
    std::string _if_match;
    std::string _if_none_match;
    std::string _if_unmodifed_since;
    std::string _if_modified_since;
    int64_t _traffic_limit = 0;
};

// PUT on the destination object with the copy source. The metadata directive ("replace" to take
// the request's metadata instead of the source's) is sent when set.
class CopyObjectRequest : public ObjectMetaRequest, public CopyRequest {
public:
    CopyObjectRequest(const std::string& bucket, const std::string& object,
                      const std::string& source_bucket, const std::string& source_object,
                      const std::string& source_version_id = std::string());

    void set_directive(const std::string& directive) { _directive = directive; }
    int build_command_specific(HttpRequest* request) override;

private:
    std::string _directive;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
