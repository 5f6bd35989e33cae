// Requests addressed to a bucket: head it, list its objects.

#pragma once

#include <stdint.h>

#include <string>

#include "cppsdk/include/zcesdk/model/zce_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class BucketRequest : public ZceRequest {
public:
    explicit BucketRequest(const std::string& bucket) { set_bucket_name(bucket); }

    // "/" and the bucket name.
    std::string get_uri() const override { return "/" + bucket_name(); }
    // "/" when the host names the bucket, else "/" and the bucket name.
    std::string get_uri(bool cname_enabled) const override {
        return cname_enabled ? std::string("/") : get_uri();
    }
};

// HEAD on the bucket.
class HeadBucketRequest : public BucketRequest {
public:
    explicit HeadBucketRequest(const std::string& bucket) : BucketRequest(bucket) {}
    int build_command_specific(HttpRequest* request) override;
};

// GET on the bucket with "prefix", "marker", "delimiter" (each when not empty) and "maxKeys"
// (when 0 or more).
class ListObjectsRequest : public BucketRequest {
public:
    explicit ListObjectsRequest(const std::string& bucket) : BucketRequest(bucket) {}

    void set_prefix(const std::string& prefix) { _prefix = prefix; }
    void set_marker(const std::string& marker) { _marker = marker; }
    void set_delimiter(const std::string& delimiter) { _delimiter = delimiter; }
    void set_max_keys(int32_t max_keys) { _max_keys = max_keys; }
    const std::string& prefix() const { return _prefix; }
    const std::string& marker() const { return _marker; }
    const std::string& delimiter() const { return _delimiter; }
    int32_t max_keys() const { return _max_keys; }

    int build_command_specific(HttpRequest* request) override;

private:
    int32_t _max_keys = -1;
    std::string _prefix;
    std::string _marker;
    std::string _delimiter;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
