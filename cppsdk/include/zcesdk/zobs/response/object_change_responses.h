// Responses to deletes and renames.

#pragma once

#include <stdint.h>

#include <string>

#include "cppsdk/include/zcesdk/model/json_response.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// A recursive delete answers with a JSON body: how many objects went, and a token to continue
// when the store stopped early. A plain delete answers with an empty body.
class DeleteObjectResponse : public JsonResponse {
public:
    const std::string& next_delete_token() const { return _next_delete_token; }
    bool is_truncated() const { return _is_truncated; }
    int32_t delete_number() const { return _delete_number; }
    // "x-zce-version-id", read only with a non-empty body.
    const std::string& deleted_version_id() const { return _deleted_version_id; }

protected:
    int deserialize(Json::Value& root) override;
    int deserialize_header(HttpResponse& response) override;

private:
    std::string _next_delete_token;
    bool _is_truncated = false;
    int32_t _delete_number = -1;
    std::string _deleted_version_id;
};

class RenameObjectResponse : public ZceResponse {};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
