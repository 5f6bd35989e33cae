// HttpClient: runs one HTTP request synchronously over a libcurl easy handle, created for the call
// or taken from a pool. The client of the SDK builds one per send; it only borrows the pool and
// the options. Many threads run transfers at once, each with its own HttpClient and handle.

#pragma once

#include <stdint.h>

#include "cppsdk/include/zcesdk/client_options.h"
#include "cppsdk/include/zcesdk/http/curl_pool.h"
#include "cppsdk/include/zcesdk/http/http_request.h"
#include "cppsdk/include/zcesdk/http/http_response.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class HttpClient {
public:
    HttpClient() {}

    // Both borrowed; either may stay null (no pool; default transfer settings).
    void set_curl_pool(EasyCurlPool* pool) { _easy_pool = pool; }
    void set_options(const ClientOptions* options) { _options = options; }

    // A handle configured for the transfer (from the pool, or new), or null.
    void* prepare_curl(HttpRequest& request, HttpResponse* response);
    // Sets every option of the transfer on handle: URL, time limits, TLS verification, proxy,
    // method and body, the callbacks that feed the response, cancellation. Returns handle.
    void* prepare_curl(void* handle, HttpRequest& request, HttpResponse* response);

    // Runs the transfer: 0 when a reply came (whatever its HTTP status), 1001 (RET_CLIENT_ERROR)
    // when the transfer failed (the libcurl code is then the response's transport_code()), 1003
    // (RET_INIT_CURL_FAIL) when no handle could be had.
    int execute(HttpRequest& request, HttpResponse* response);

    // The callbacks handed to libcurl.
    static size_t write_stream(void* data, size_t size, size_t count, void* response);
    static size_t read_stream(void* buffer, size_t size, size_t count, void* request);
    static size_t recv_header_line(void* data, size_t size, size_t count, void* response);
    static int progress_callback(void* cancel_code, int64_t download_total,
                                 int64_t download_now, int64_t upload_total, int64_t upload_now);

private:
    EasyCurlPool* _easy_pool = nullptr;
    const ClientOptions* _options = nullptr;
};

// True when a failed transfer with this libcurl code never got a connection to the peer, so that
// no byte of the request can have reached it.
bool transfer_never_connected(int transport_code);

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
