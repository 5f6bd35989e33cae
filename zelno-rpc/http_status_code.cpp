#include "zelno-rpc/http_status_code.h"

#include <pthread.h>
#include <stdio.h>

#include "base/logging.h"

namespace zelno {
namespace rpc {

namespace {

struct status_pair {
    int status_code;
    const char* reason_phrase;
};

const status_pair status_pairs[] = {
    {HTTP_STATUS_CONTINUE, "Continue"},
    {HTTP_STATUS_SWITCHING_PROTOCOLS, "Switching Protocols"},
    {HTTP_STATUS_OK, "OK"},
    {HTTP_STATUS_CREATED, "Created"},
    {HTTP_STATUS_ACCEPTED, "Accepted"},
    {HTTP_STATUS_NON_AUTHORITATIVE_INFORMATION, "Non-Authoritative Informational"},
    {HTTP_STATUS_NO_CONTENT, "No Content"},
    {HTTP_STATUS_RESET_CONTENT, "Reset Content"},
    {HTTP_STATUS_PARTIAL_CONTENT, "Partial Content"},
    {HTTP_STATUS_MULTIPLE_CHOICES, "Multiple Choices"},
    {HTTP_STATUS_MOVE_PERMANENTLY, "Move Permanently"},
    {HTTP_STATUS_FOUND, "Found"},
    {HTTP_STATUS_SEE_OTHER, "See Other"},
    {HTTP_STATUS_NOT_MODIFIED, "Not Modified"},
    {HTTP_STATUS_USE_PROXY, "Use Proxy"},
    {HTTP_STATUS_TEMPORARY_REDIRECT, "Temporary Redirect"},
    {HTTP_STATUS_BAD_REQUEST, "Bad Request"},
    {HTTP_STATUS_UNAUTHORIZED, "Unauthorized"},
    {HTTP_STATUS_PAYMENT_REQUIRED, "Payment Required"},
    {HTTP_STATUS_FORBIDDEN, "Forbidden"},
    {HTTP_STATUS_NOT_FOUND, "Not Found"},
    {HTTP_STATUS_METHOD_NOT_ALLOWED, "Method Not Allowed"},
    {HTTP_STATUS_NOT_ACCEPTABLE, "Not Acceptable"},
    {HTTP_STATUS_PROXY_AUTHENTICATION_REQUIRED, "Proxy Authentication Required"},
    {HTTP_STATUS_REQUEST_TIMEOUT, "Request Timeout"},
    {HTTP_STATUS_CONFLICT, "Conflict"},
    {HTTP_STATUS_GONE, "Gone"},
    {HTTP_STATUS_LENGTH_REQUIRED, "Length Required"},
    {HTTP_STATUS_PRECONDITION_FAILED, "Precondition Failed"},
    {HTTP_STATUS_REQUEST_ENTITY_TOO_LARGE, "Request Entity Too Large"},
    {HTTP_STATUS_REQUEST_URI_TOO_LARG, "Request-URI Too Long"},
    {HTTP_STATUS_UNSUPPORTED_MEDIA_TYPE, "Unsupported Media Type"},
    {HTTP_STATUS_REQUEST_RANGE_NOT_SATISFIABLE, "Requested Range Not Satisfiable"},
    {HTTP_STATUS_EXPECTATION_FAILED, "Expectation Failed"},
    {HTTP_STATUS_INTERNAL_SERVER_ERROR, "Internal Server Error"},
    {HTTP_STATUS_NOT_IMPLEMENTED, "Not Implemented"},
    {HTTP_STATUS_BAD_GATEWAY, "Bad Gateway"},
    {HTTP_STATUS_SERVICE_UNAVAILABLE, "Service Unavailable"},
    {HTTP_STATUS_GATEWAY_TIMEOUT, "Gateway Timeout"},
    {HTTP_STATUS_VERSION_NOT_SUPPORTED, "HTTP Version Not Supported"},
};

const int PHRASE_SLOTS = 1024;
const char* phrases[PHRASE_SLOTS];
pthread_once_t init_reason_phrases_once = PTHREAD_ONCE_INIT;
thread_local char tls_phrase_cache[64];

void InitReasonPhrases() {
    for (const char*& phrase : phrases) {
        phrase = nullptr;
    }
    for (size_t i = 0; i < sizeof(status_pairs) / sizeof(status_pairs[0]); ++i) {
        const status_pair& pair = status_pairs[i];
        if (pair.status_code < 0 || pair.status_code >= PHRASE_SLOTS) {
            LOG(FATAL) << "The status_pairs[" << i << "] is invalid"
                       << " status_code=" << pair.status_code << " reason_phrase=`"
                       << pair.reason_phrase << '\'';
            continue;
        }
        phrases[pair.status_code] = pair.reason_phrase;
    }
}

}  // namespace

const char* HttpReasonPhrase(int status_code) {
    pthread_once(&init_reason_phrases_once, InitReasonPhrases);
    if (status_code >= 0 && status_code < PHRASE_SLOTS && phrases[status_code] != nullptr) {
        return phrases[status_code];
    }
    snprintf(tls_phrase_cache, sizeof(tls_phrase_cache), "Unknown status code (%d)", status_code);
    return tls_phrase_cache;
}

}  // namespace rpc
}  // namespace zelno
