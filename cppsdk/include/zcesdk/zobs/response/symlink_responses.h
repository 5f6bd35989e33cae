// Responses to symlink reads and writes.

#pragma once

#include <string>

#include "cppsdk/include/zcesdk/model/zce_response.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class GetSymlinkResponse : public ZceResponse {
public:
    // The reply's "x-zce-symlink-target", empty without it.
    std::string symlink() { return mutable_http_response()->header("x-zce-symlink-target"); }
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
