// Responses to server-side copies of an object or into a part.
//
// The store may answer a copy with status 200 and an error document in the body: a body without
// "eTag" is read as an error reply with status 500 (its "code", often "InternalError", is what
// decides whether the copy is repeated).

#pragma once

#include <time.h>

#include <string>

#include "cppsdk/include/zcesdk/model/json_response.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class CopyPartResponse : public JsonResponse {
public:
    time_t last_modified() const { return _last_modified; }
    const std::string& etag() const { return _etag; }

protected:
    int deserialize(Json::Value& root) override;

private:
    time_t _last_modified = 0;
    std::string _etag;
};

class CopyObjectResponse : public CopyPartResponse {
public:
    // "x-zce-version-id" of the new object.
    const std::string& dest_version_id() const { return _dest_version_id; }

protected:
    int deserialize_header(HttpResponse& response) override;

private:
    std::string _dest_version_id;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
