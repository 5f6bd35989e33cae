// ZceRequestContext: one entry of a batch send, a request and the response its reply goes into.

#pragma once

#include "cppsdk/include/zcesdk/model/zce_request.h"
#include "cppsdk/include/zcesdk/model/zce_response.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

struct ZceRequestContext {
    ZceRequestContext() {}
    // An entry that owns its request and response deletes them.
    ~ZceRequestContext() {
        if (is_own) {
            delete request;
            delete response;
        }
    }
    ZceRequestContext(const ZceRequestContext&) = delete;
    ZceRequestContext& operator=(const ZceRequestContext&) = delete;

    ZceRequest* request = nullptr;
    ZceResponse* response = nullptr;
    bool is_own = false;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
