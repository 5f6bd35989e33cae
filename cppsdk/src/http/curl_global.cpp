#include "cppsdk/src/http/curl_global.h"

#include <stdlib.h>

#include <curl/curl.h>

#include "cppsdk/include/zcesdk/util/log_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

CurlGlobal& curl_global() {
    static CurlGlobal global(CURL_GLOBAL_ALL);
    return global;
}

}  // namespace

CurlGlobal::CurlGlobal(long flags) {
    CURLcode code = curl_global_init(flags);
    if (code != CURLE_OK) {
        LogUtil::logging(SDK_LOG_FATAL, "%s:%d curl_global_init failed with flags: %d, code: %d",
                         __FILE__, __LINE__, static_cast<int>(flags), static_cast<int>(code));
        exit(code);
    }
    pthread_key_create(&_s_share_key, nullptr);
    pthread_mutex_init(&_mutex, nullptr);
}

CurlGlobal::~CurlGlobal() {
    curl_global_cleanup();
    for (void* share : _share_list) {
        curl_share_cleanup(static_cast<CURLSH*>(share));
    }
    pthread_mutex_destroy(&_mutex);
}

void* CurlGlobal::thread_local_share() {
    void* share = pthread_getspecific(_s_share_key);
    if (share != nullptr) {
        return share;
    }
    CURLSH* created = curl_share_init();
    if (created == nullptr) {
        SDK_LOG(SDK_LOG_ERROR) << "curl init share failed!";
        return nullptr;
    }
    curl_share_setopt(created, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(created, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    pthread_setspecific(_s_share_key, created);
    pthread_mutex_lock(&_mutex);
    _share_list.push_back(created);
    pthread_mutex_unlock(&_mutex);
    return created;
}

void ensure_curl_global() { curl_global(); }

void* thread_local_share() {
    CurlGlobal& global = curl_global();
    SDK_LOG(SDK_LOG_DEBUG) << "libcurl version:" << curl_version();
    return global.thread_local_share();
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
