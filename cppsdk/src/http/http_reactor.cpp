#include "cppsdk/include/zcesdk/http/http_reactor.h"

#include <errno.h>

#include <curl/curl.h>

#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/include/zcesdk/util/time_util.h"
#include "cppsdk/src/http/curl_global.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

HttpReactor::HttpReactor() {
    ensure_curl_global();
    _mcurl = curl_multi_init();
}

HttpReactor::~HttpReactor() {
    if (_mcurl == nullptr) {
        return;
    }
    for (auto& entry : _handle_ctx) {
        if (entry.second != nullptr) {
            curl_multi_remove_handle(_mcurl, entry.first);
            if (_detach_context_callback != nullptr) {
                _detach_context_callback(entry.second);
            }
        }
        curl_easy_cleanup(entry.first);
    }
    _handle_ctx.clear();
    curl_multi_cleanup(_mcurl);
}

void HttpReactor::set_options(const ClientOptions* options) {
    _options = options;
    _client.set_options(options);
}

int HttpReactor::execute(HttpRequestContext* ctx) {
    ctx->timestamp_ms = TimeUtil::now_ms();
    void* handle = nullptr;
    if (_idle_handles.empty()) {
        handle = _client.prepare_curl(*ctx->request, ctx->response);
        if (handle == nullptr) {
            SDK_LOG(SDK_LOG_ERROR) << "init curl failed";
            return RET_INIT_CURL_FAIL;
        }
    } else {
        handle = _client.prepare_curl(_idle_handles.front(), *ctx->request, ctx->response);
        _idle_handles.pop_front();
    }
    _handle_ctx[handle] = ctx;
    CURLMcode code = curl_multi_add_handle(_mcurl, handle);
    if (code != CURLM_OK) {
        SDK_LOG(SDK_LOG_ERROR) << "multi curl add handle failed, ret:(" << code << ")"
                               << curl_multi_strerror(code);
        // The handle stays the reactor's, idle, so that it is reused or cleaned up later.
        _handle_ctx[handle] = nullptr;
        curl_easy_reset(handle);
        _idle_handles.push_back(handle);
    }
    return code;
}

HttpRequestContext* HttpReactor::perform() {
    int running = 0;
    while (curl_multi_perform(_mcurl, &running) == CURLM_CALL_MULTI_PERFORM) {
    }
    int queued = 0;
    CURLMsg* message = curl_multi_info_read(_mcurl, &queued);
    if (message == nullptr) {
        return nullptr;
    }
    if (message->msg != CURLMSG_DONE) {
        SDK_LOG(SDK_LOG_ERROR) << "unexpected curl msg type: " << message->msg;
        return nullptr;
    }
    CURL* handle = message->easy_handle;
    CURLcode code = message->data.result;
    if (code != CURLE_OK) {
        SDK_LOG(SDK_LOG_WARN) << "curl " << static_cast<void*>(handle) << " failed, code: ("
                              << code << ")" << curl_easy_strerror(code) << " errno:" << errno;
    }
    curl_multi_remove_handle(_mcurl, handle);
    auto found = _handle_ctx.find(handle);
    if (found == _handle_ctx.end() || found->second == nullptr) {
        SDK_LOG(SDK_LOG_ERROR) << "unexpected curl handle finished: " << static_cast<void*>(handle);
        if (found != _handle_ctx.end()) {
            _handle_ctx.erase(found);
        }
        curl_easy_cleanup(handle);
        return nullptr;
    }
    HttpRequestContext* ctx = found->second;
    found->second = nullptr;
    curl_easy_reset(handle);
    _idle_handles.push_back(handle);
    ctx->rc = code;
    if (code != CURLE_OK) {
        ctx->response->set_transport_code(code);
    } else {
        SDK_LOG(SDK_LOG_INFO) << "curl:" << static_cast<void*>(handle) << " request finished, "
                              << ctx->request->to_string()
                              << " status:" << ctx->response->status_code()
                              << " cost:" << TimeUtil::now_ms() - ctx->timestamp_ms << "ms";
    }
    return ctx;
}

int HttpReactor::wait() {
    long timeout_ms = -1;
    curl_multi_timeout(_mcurl, &timeout_ms);
    if (timeout_ms < 0) {
        timeout_ms = 1000;
    }
    // curl_multi_poll() has no limit on descriptor numbers and sleeps the whole time when no
    // transfer runs.
    CURLMcode code = curl_multi_poll(_mcurl, nullptr, 0, static_cast<int>(timeout_ms), nullptr);
    if (code != CURLM_OK) {
        SDK_LOG(SDK_LOG_WARN) << "curl multi poll failed: " << code;
        return -1;
    }
    return 0;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
