// ClientImpl: turns SDK requests into signed HTTP exchanges with the store, with retries and an
// optional switch to a backup endpoint, one at a time or as a parallel batch.
//
// Shared by every thread that uses one Client: the options and the signer are only read after
// construction, and the handle pool has its own lock.
//
// Repeat rules. A failed attempt is final when its status is at most 499 or is 501; for a copy
// sent alone, every failure but 500 "InternalError" is final. Any other failure is repeated at
// once while tries remain (retry + 1 tries, at least one), then, when enabled and not for a copy,
// once more as a series on the backup endpoint. A request that is not idempotent (every POST:
// append, rename, multipart start and completion) is repeated only when the failure proves that
// the store did not apply it: the transfer never reached the store (no connection could be
// made, or it never started), or the store answered 503, which it sends only for requests it
// turned away. Every attempt is built and signed anew with the same request id.

#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "cppsdk/include/zcesdk/auth/credential.h"
#include "cppsdk/include/zcesdk/auth/signer.h"
#include "cppsdk/include/zcesdk/client_options.h"
#include "cppsdk/include/zcesdk/http/curl_pool.h"
#include "cppsdk/include/zcesdk/http/http_request.h"
#include "cppsdk/include/zcesdk/http/http_response.h"
#include "cppsdk/include/zcesdk/model/request_context.h"
#include "cppsdk/include/zcesdk/model/zce_request.h"
#include "cppsdk/include/zcesdk/model/zce_response.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class ClientImpl {
public:
    // Copies both; an empty user agent becomes sdk_package_string(); makes and fills the handle
    // pool (at least 1024 handles) when the options ask for one.
    ClientImpl(const Credential& credential, const ClientOptions& options);
    ~ClientImpl();
    ClientImpl(const ClientImpl&) = delete;
    ClientImpl& operator=(const ClientImpl&) = delete;

    const ClientOptions* options() const { return &_options; }
    std::string get_access_key() { return _signer->get_ak(); }
    std::string get_secret_key() { return _signer->get_sk(); }

    // Fills one attempt: the endpoint (the backup one after a switch; "zns://" names resolved),
    // time limits, "Host", "User-Agent", the request's own part, "x-zce-date", the signature.
    // 0, 1001 when no endpoint could be formed, or the request's build code.
    int build_http_request(ZceRequest& request, HttpRequest* http_request, bool switch_endpoint);
    // Hands the response's progress callback to the HTTP response.
    void build_http_response(ZceResponse* response, HttpResponse* http_response);

    // One request with retries: 0, the last HTTP status, 1001 when no reply came, or a build
    // code. The response holds the last attempt's outcome.
    int send_request(ZceRequest& request, ZceResponse* response);
    // n requests, at most max_parallel in flight (the options' max_parallel when below 1, 10
    // when that is below 1 too). 0 once all finished (each response tells its own outcome), 1011
    // when *cancel became true, or the code of a request that could not be built or started.
    int send_request(int n, ZceRequestContext* contexts, int max_parallel,
                     const std::atomic<bool>* cancel);
    // A presigned URL for the request, valid for expire_seconds; empty on failure.
    std::string generate_url(ZceRequest& request, int expire_seconds);

    // For a "zns://" endpoint, appends " ZNS:" and the endpoint to the user agent.
    static void gen_zns_ua(ClientOptions& options);

private:
    ClientOptions _options;
    std::unique_ptr<EasyCurlPool> _pool;
    std::unique_ptr<Signer> _signer;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
