// Constants and the map type that every unit of the object-storage SDK shares.

#pragma once

#include <stdint.h>

#include <map>
#include <string>

namespace zelno {
namespace zobs {
namespace cppsdk {

// Ordered map from text to text (byte-wise order of the keys): header maps, query parameters and
// user metadata.
typedef std::map<std::string, std::string> StringMap;

// The least connection-cache size of a pooled transfer handle, and the least size of a client's
// handle pool.
const int64_t g_curl_pool_min_size = 1024;

// The bucket name that marks a service-level command (one addressed to the store, not to a bucket).
extern const char* const g_service_bucket_mock;

// The domain suffix of the store's public endpoints, with its leading dot: a host of three labels
// that ends with it is addressed with the bucket in front of the host name.
extern const char* const g_official_doamin_end;

// The store's default public endpoint host, without a scheme.
extern const char* const g_default_endpoint_host;

// The texts of a bucket's type: flat, hierarchical, and hierarchical of the XH kind.
extern const char* const bucket_type_flat_str;
extern const char* const bucket_type_hierarchy_str;
extern const char* const bucket_type_hierarchy_xh_str;

// The texts of an object's file type in a hierarchical bucket.
extern const char* const g_object_file_type_file;
extern const char* const g_object_file_type_dir;

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
