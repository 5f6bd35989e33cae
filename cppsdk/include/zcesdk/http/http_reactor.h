// HttpReactor: runs a batch of HTTP requests side by side on one libcurl multi handle.
//
// The client builds one reactor per batch on the calling thread: it starts transfers with
// execute(), collects finished ones with perform() and, while none is ready, blocks in wait().
// A reactor and its contexts belong to that one thread; the contexts belong to the caller and
// must outlive their transfers. Finished handles are reset and reused by later execute() calls.

#pragma once

#include <stdint.h>

#include <deque>
#include <map>

#include "cppsdk/include/zcesdk/client_options.h"
#include "cppsdk/include/zcesdk/http/http_client.h"
#include "cppsdk/include/zcesdk/http/http_request.h"
#include "cppsdk/include/zcesdk/http/http_response.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

// One request of a batch.
struct HttpRequestContext {
    HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    int rc = 0;          // libcurl's code of the finished transfer, 0 for success
    int retry = 0;       // repeats left; kept by the caller
    int64_t timestamp_ms = 0;  // wall clock when the transfer started
    void* data = nullptr;      // the caller's own pointer
};

class HttpReactor {
public:
    // Called with the context of every transfer still in flight when the reactor is destroyed.
    typedef void (*DetachContextCallback)(HttpRequestContext*);

    HttpReactor();
    ~HttpReactor();
    HttpReactor(const HttpReactor&) = delete;
    HttpReactor& operator=(const HttpReactor&) = delete;

    void set_options(const ClientOptions* options);
    void set_detach_context_callback(DetachContextCallback callback) {
        _detach_context_callback = callback;
    }

    // Starts the transfer: 0, 1003 (RET_INIT_CURL_FAIL) when no handle could be had, else
    // libcurl's multi code of the failed add.
    int execute(HttpRequestContext* ctx);
    // The context of one finished transfer with its rc set (a failed one also in the response's
    // transport_code()), or null when none has finished.
    HttpRequestContext* perform();
    // Blocks until a transfer has activity or libcurl's next timer is due (at most about one
    // second without transfers): 0, or -1 when waiting failed.
    int wait();

private:
    HttpClient _client;
    void* _mcurl;
    // Every handle the reactor owns, with the context running on it (null while idle).
    std::map<void*, HttpRequestContext*> _handle_ctx;
    std::deque<void*> _idle_handles;
    DetachContextCallback _detach_context_callback = nullptr;
    const ClientOptions* _options = nullptr;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
