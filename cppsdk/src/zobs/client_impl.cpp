#include "cppsdk/src/zobs/client_impl.h"

#include <algorithm>
#include <vector>

#include "cppsdk/include/zcesdk/http/http_client.h"
#include "cppsdk/include/zcesdk/http/http_reactor.h"
#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/include/zcesdk/util/time_util.h"
#include "cppsdk/naming_service/naming_service.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

// The store answers 503 only for requests it turned away without applying them.
const int kTurnedAwayStatus = 503;

bool is_copy(const HttpRequest& request) {
    return request.has_header_line_containing("x-zce-copy-source");
}

// Whether the failed attempt proves that the store did not apply the request.
bool proves_not_applied(const ZceResponse& response, const HttpResponse& http_response) {
    if (response.status_code() == kTurnedAwayStatus) {
        return true;
    }
    return response.status_code() == RET_CLIENT_ERROR &&
           (http_response.transport_code() == 0 ||
            transfer_never_connected(http_response.transport_code()));
}

// Whether a failed attempt may be repeated (see client_impl.h). apply_copy_rule is false for a
// batch, where copies are treated like every other request.
bool may_repeat(const HttpRequest& request, const ZceResponse& response,
                const HttpResponse& http_response, bool apply_copy_rule) {
    int status = response.status_code();
    bool is_repeatable;
    if (apply_copy_rule && is_copy(request)) {
        is_repeatable = status == 500 && response.error().code() == "InternalError";
    } else {
        is_repeatable = status > 499 && status != 501;
    }
    if (!is_repeatable || request.method() != HTTP_METHOD_POST ||
        proves_not_applied(response, http_response)) {
        return is_repeatable;
    }
    SDK_LOG(SDK_LOG_WARN) << "send_request does not repeat " << request.to_string()
                          << ": the store may have applied it, last ret status:" << status;
    return false;
}

void rewind(InputStream* stream) {
    if (stream != nullptr) {
        stream->seek(0);
    }
}

}  // namespace

ClientImpl::ClientImpl(const Credential& credential, const ClientOptions& options)
    : _options(options) {
    DefaultSigner* signer = new DefaultSigner(_options);
    signer->set_credential(credential);
    _signer.reset(signer);
    if (_options.user_agent.empty()) {
        _options.user_agent = sdk_package_string();
    }
    if (_options.auto_append_zns_to_ua) {
        gen_zns_ua(_options);
    }
    if (_options.is_use_curl_pool) {
        _pool.reset(new EasyCurlPool(std::max<int64_t>(_options.curl_pool_size,
                                                       g_curl_pool_min_size)));
        _pool->fillin();
    }
}

ClientImpl::~ClientImpl() {
    _signer.reset();
    _pool.reset();
}

void ClientImpl::gen_zns_ua(ClientOptions& options) {
    size_t scheme_end = options.endpoint.find("://");
    if (scheme_end != std::string::npos && options.endpoint.compare(0, scheme_end, "zns") == 0) {
        options.user_agent.append(" ZNS:").append(options.endpoint);
    }
}

int ClientImpl::build_http_request(ZceRequest& request, HttpRequest* http_request,
                                   bool switch_endpoint) {
    std::string endpoint = NamingService::convert(
        switch_endpoint ? _options.backup_endpoint : _options.endpoint, false);
    if (endpoint.empty()) {
        return RET_CLIENT_ERROR;
    }
    bool is_bucket_in_host = http_request->set_endpoint(endpoint, _options, request.bucket_name());
    http_request->set_timeout(_options.timeout);
    http_request->set_connect_timeout_ms(_options.connect_timeout_ms);
    http_request->append_header("Host", http_request->host());
    http_request->append_header("User-Agent", _options.user_agent);
    int rc = request.build_http_request(http_request, is_bucket_in_host);
    if (rc != 0) {
        return rc;
    }
    http_request->append_header("x-zce-date", TimeUtil::now_utctime());
    if (_options.auto_append_zns_to_ua && !_options.endpoint.empty()) {
        http_request->append_header("x-zce-sdk-endpoint", _options.endpoint);
    }
    if (!http_request->is_post_object_request()) {
        _signer->sign(http_request);
    }
    if (request.get_request_iscancelable()) {
        if (_options.client_enable_cancel) {
            http_request->set_is_cancelable(true);
            http_request->set_father_zcerequest(&request);
        } else {
            SDK_LOG(SDK_LOG_WARN) << "Client disabled cancel but request is setted to be cancelble";
        }
    }
    return 0;
}

void ClientImpl::build_http_response(ZceResponse* response, HttpResponse* http_response) {
    if (response->transfer_progress_cb() != nullptr) {
        http_response->trans_progress_cb = response->transfer_progress_cb();
        http_response->trans_progress_data = response->transfer_progress_data();
        http_response->transferred_size = 0;
        http_response->total_size = 0;
    }
}

int ClientImpl::send_request(ZceRequest& request, ZceResponse* response) {
    HttpClient client;
    client.set_options(&_options);
    client.set_curl_pool(_pool.get());
    HttpResponse* http_response = response->mutable_http_response();
    // A response object may be handed to a new send; none of an earlier reply may stay.
    http_response->reset();
    const int tries = std::max(_options.retry, 0) + 1;
    int tries_left = tries;
    bool is_switched = false;
    while (true) {
        HttpRequest http_request;
        int rc = build_http_request(request, &http_request, is_switched);
        if (rc != 0) {
            SDK_LOG(SDK_LOG_ERROR) << "build http request failed, ret:" << rc;
            return rc;
        }
        build_http_response(response, http_response);
        rc = client.execute(http_request, http_response);
        if (rc != 0) {
            response->set_error(RET_CLIENT_ERROR, "HttpExecuteFailure", "");
            SDK_LOG(SDK_LOG_WARN) << "http execute error: (" << rc << ")" << stringfy_ret_code(rc);
        } else {
            response->handle_response(*http_response);
        }
        if (response->is_ok()) {
            return 0;
        }
        int status = response->status_code();
        --tries_left;
        if (!may_repeat(http_request, *response, *http_response, true)) {
            return status;
        }
        if (tries_left > 0) {
            SDK_LOG(SDK_LOG_WARN) << "send_request do retry. last ret status:" << status
                                  << " retry count:" << tries_left;
        } else if (_options.enable_auto_switch_endpoint && !is_switched && !is_copy(http_request)) {
            tries_left = tries;
            is_switched = true;
            SDK_LOG(SDK_LOG_WARN) << "send_request do switch endpoint retry. last ret status:"
                                  << status << " retry count:" << tries_left;
        } else {
            return status;
        }
        rewind(http_request.get_input_stream());
        http_response->reset();
    }
}

int ClientImpl::send_request(int n, ZceRequestContext* contexts, int max_parallel,
                             const std::atomic<bool>* cancel) {
    if (n <= 0) {
        return 0;
    }
    int parallel = max_parallel > 0 ? max_parallel
                                    : (_options.max_parallel > 0 ? _options.max_parallel : 10);
    parallel = std::min(parallel, n);

    std::vector<std::unique_ptr<HttpRequest>> http_requests(n);
    std::vector<HttpRequestContext> http_contexts(n);
    for (int i = 0; i < n; ++i) {
        http_requests[i].reset(new HttpRequest());
        http_contexts[i].request = http_requests[i].get();
        http_contexts[i].response = contexts[i].response->mutable_http_response();
        http_contexts[i].response->reset();
        http_contexts[i].retry = _options.retry;
        http_contexts[i].data = &contexts[i];
    }
    // Declared after the contexts so that it is destroyed (and lets go of transfers still in
    // flight) before them.
    HttpReactor reactor;
    reactor.set_options(&_options);
    auto start = [&](int index) -> int {
        HttpRequestContext& context = http_contexts[index];
        int rc = build_http_request(*contexts[index].request, context.request, false);
        if (rc != 0) {
            SDK_LOG(SDK_LOG_ERROR) << "build http request failed: " << rc;
            return rc;
        }
        build_http_response(contexts[index].response, context.response);
        context.rc = 0;
        return reactor.execute(&context);
    };

    int next = 0;
    for (; next < parallel; ++next) {
        int rc = start(next);
        if (rc != 0) {
            return rc;
        }
    }
    int finished = 0;
    while (finished < n) {
        if (cancel != nullptr && cancel->load()) {
            return RET_PARALLEL_COPY_EXIT;
        }
        HttpRequestContext* done = reactor.perform();
        if (done == nullptr) {
            reactor.wait();
            continue;
        }
        int index = static_cast<int>(done - http_contexts.data());
        ZceResponse* response = contexts[index].response;
        if (done->rc != 0) {
            response->set_error(RET_CLIENT_ERROR, "HttpExecuteFailure", "");
        } else {
            response->handle_response(*done->response);
        }
        if (response->is_fail() && done->retry > 0 &&
            may_repeat(*done->request, *response, *done->response, false)) {
            --done->retry;
            done->request->reset();
            done->response->reset();
            SDK_LOG(SDK_LOG_WARN) << "send_request do retry. last ret status:"
                                  << response->status_code() << " retry count:" << done->retry;
            int rc = start(index);
            if (rc != 0) {
                return rc;
            }
            continue;
        }
        ++finished;
        if (next < n) {
            int rc = start(next++);
            if (rc != 0) {
                return rc;
            }
        }
    }
    return 0;
}

std::string ClientImpl::generate_url(ZceRequest& request, int expire_seconds) {
    std::string endpoint = NamingService::convert(_options.endpoint, false);
    if (endpoint.empty()) {
        return std::string();
    }
    HttpRequest http_request;
    bool is_bucket_in_host = http_request.set_endpoint(endpoint, _options, request.bucket_name());
    http_request.append_header("Host", http_request.host());
    int rc = request.build_http_request(&http_request, is_bucket_in_host);
    if (rc != 0) {
        SDK_LOG(SDK_LOG_ERROR) << "generate url failed due to build http request failed, ret:"
                               << rc;
        return std::string();
    }
    http_request.add_parameter("authorization", _signer->generate_auth(&http_request,
                                                                       expire_seconds));
    return http_request.generate_url();
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
