// Requests that read an object: its content (whole or a byte range) or its metadata.

#pragma once

#include <stdint.h>

#include <string>

#include "cppsdk/include/zcesdk/zobs/request/object_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// GET of the object; "Range" when either bound of the range is 0 or more ("bytes=", the start
// when 0 or more, "-", the end when 0 or more: (0, 99), (100, -1) and (-1, 500) read bytes 0 to
// 99, from 100 on, and the last 500).
class GetObjectRequest : public ObjectRequest {
public:
    GetObjectRequest(const std::string& bucket, const std::string& object,
                     const std::string& version_id = std::string())
        : ObjectRequest(bucket, object), _version_id(version_id) {}

    // Both bounds included.
    void set_range(int64_t start, int64_t end) {
        _range_start = start;
        _range_end = end;
    }
    void set_traffic_limit(int64_t limit) { _traffic_limit = limit; }

    int build_command_specific(HttpRequest* request) override;

private:
    int64_t _range_start = -1;
    int64_t _range_end = -1;
    int64_t _traffic_limit = 0;
    std::string _version_id;
};

// HEAD of the object. With head-prefix support the store also answers for a name that only
// prefixes other objects.
class HeadObjectRequest : public ObjectRequest {
public:
    HeadObjectRequest(const std::string& bucket, const std::string& object,
                      const std::string& version_id = std::string())
        : ObjectRequest(bucket, object), _version_id(version_id) {}

    void set_support_head_prefix(bool support) { _support_head_prefix = support; }

    int build_command_specific(HttpRequest* request) override;

private:
    std::string _version_id;
    bool _support_head_prefix = false;
};

// "bytes=" with each bound that is 0 or more; empty when neither is.
std::string range_header_value(int64_t start, int64_t end);

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
