// Requests on symlink objects: write one, read its target.

#pragma once

#include <string>

#include "cppsdk/include/zcesdk/zobs/request/object_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// PUT with "symlink": the object becomes a link to its target.
class PutSymlinkRequest : public ObjectMetaRequest {
public:
    PutSymlinkRequest(const std::string& bucket, const std::string& object)
        : ObjectMetaRequest(bucket, object) {}

    void set_symlink_target(const std::string& target) { _symlink_target = target; }
    // Sent unchanged ("true" refuses to replace an existing object).
    void set_forbid_overwrite(const std::string& forbid) { _forbid_overwrite = forbid; }
    void set_symlink_bucket(const std::string& bucket) { _symlink_bucket = bucket; }

    int build_command_specific(HttpRequest* request) override;

private:
    std::string _symlink_target;
    std::string _forbid_overwrite;
    std::string _symlink_bucket;
};

// GET with "symlink": the reply's "x-zce-symlink-target" names the target.
class GetSymlinkRequest : public ObjectRequest {
public:
    GetSymlinkRequest(const std::string& bucket, const std::string& object)
        : ObjectRequest(bucket, object) {}

    int build_command_specific(HttpRequest* request) override;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
