// What the HTTP request and response records share: the method codes and the progress record of
// a transfer.

#pragma once

#include <stdint.h>

namespace zelno {
namespace zobs {
namespace cppsdk {

// Called after each chunk moved: (bytes of this chunk, bytes moved so far, bytes expected, data).
typedef void (*TransferProgressCb)(int64_t, int64_t, int64_t, void*);

enum HttpMethod {
    HTTP_METHOD_INVALID = 0,
    HTTP_METHOD_PUT = 1,
    HTTP_METHOD_GET = 2,
    HTTP_METHOD_POST = 3,
    HTTP_METHOD_HEAD = 4,
    HTTP_METHOD_DELETE = 5,
};

// "PUT", "GET", "POST", "HEAD", "DELETE", or "UNKNOWN" for any other value.
const char* method_str(HttpMethod method);

// Progress of one transfer direction.
struct HttpServiceData {
    TransferProgressCb trans_progress_cb = nullptr;  // may be null
    void* trans_progress_data = nullptr;              // handed back to the callback
    int64_t transferred_size = 0;                     // bytes moved so far
    // Bytes expected: the body size of a request, the Content-Length of a response.
    int64_t total_size = 0;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
