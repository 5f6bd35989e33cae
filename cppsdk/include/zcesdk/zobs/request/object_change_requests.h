// Requests that remove or move an object.

#pragma once

#include <string>

#include "cppsdk/include/zcesdk/zobs/request/object_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// DELETE of the object; recursively (everything under the name) when asked, continuing from a
// delete token when one is given.
class DeleteObjectRequest : public ObjectRequest {
public:
    DeleteObjectRequest(const std::string& bucket, const std::string& object,
                        const std::string& version_id = std::string())
        : ObjectRequest(bucket, object), _version_id(version_id) {}

    void set_delete_recursive(bool recursive) { _delete_recursive = recursive; }
    void set_delete_token(const std::string& token) { _delete_token = token; }

    int build_command_specific(HttpRequest* request) override;

private:
    bool _delete_recursive = false;
    std::string _delete_token;
    std::string _version_id;
};

// POST on the new name with "x-zce-rename-key" naming the object's current name: the store moves
// the object.
class RenameObjectRequest : public ObjectRequest {
public:
    RenameObjectRequest(const std::string& bucket, const std::string& new_key,
                        const std::string& old_key)
        : ObjectRequest(bucket, new_key), _src_key(old_key) {}

    int build_command_specific(HttpRequest* request) override;

private:
    std::string _src_key;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
