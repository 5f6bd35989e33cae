// Responses to whole-object puts and appends.

#pragma once

#include <stdint.h>

#include <string>

#include "cppsdk/include/zcesdk/model/zce_response.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// The stored object's etag, from the "etag" header without its enclosing double quotes.
class PutObjectResponse : public ZceResponse {
public:
    const std::string& etag() const { return _etag; }
    const std::string& version_id() const { return _version_id; }

protected:
    void do_handle_chain(HttpResponse& response) override;

private:
    std::string _etag;
    std::string _version_id;
};

// The offset the next append must start at ("x-zce-next-append-offset"; 0 when absent or not a
// number) and the object's etag.
class AppendObjectResponse : public ZceResponse {
public:
    uint64_t next_append_offset() const { return _next_append_offset; }
    const std::string& etag() const { return _etag; }

protected:
    void do_handle_chain(HttpResponse& response) override;

private:
    uint64_t _next_append_offset = 0;
    std::string _etag;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
