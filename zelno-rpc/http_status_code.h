// HTTP response status codes with their reason phrases.
//
// The phrase table is built once, on first use, and only read afterwards; HttpReasonPhrase may be
// called from any thread.

#pragma once

namespace zelno {
namespace rpc {

const int HTTP_STATUS_CONTINUE = 100;
const int HTTP_STATUS_SWITCHING_PROTOCOLS = 101;
const int HTTP_STATUS_OK = 200;
const int HTTP_STATUS_CREATED = 201;
const int HTTP_STATUS_ACCEPTED = 202;
const int HTTP_STATUS_NON_AUTHORITATIVE_INFORMATION = 203;
const int HTTP_STATUS_NO_CONTENT = 204;
const int HTTP_STATUS_RESET_CONTENT = 205;
const int HTTP_STATUS_PARTIAL_CONTENT = 206;
const int HTTP_STATUS_MULTIPLE_CHOICES = 300;
const int HTTP_STATUS_MOVE_PERMANENTLY = 301;
const int HTTP_STATUS_FOUND = 302;
const int HTTP_STATUS_SEE_OTHER = 303;
const int HTTP_STATUS_NOT_MODIFIED = 304;
const int HTTP_STATUS_USE_PROXY = 305;
const int HTTP_STATUS_TEMPORARY_REDIRECT = 307;
const int HTTP_STATUS_BAD_REQUEST = 400;
const int HTTP_STATUS_UNAUTHORIZED = 401;
const int HTTP_STATUS_PAYMENT_REQUIRED = 402;
const int HTTP_STATUS_FORBIDDEN = 403;
const int HTTP_STATUS_NOT_FOUND = 404;
const int HTTP_STATUS_METHOD_NOT_ALLOWED = 405;
const int HTTP_STATUS_NOT_ACCEPTABLE = 406;
const int HTTP_STATUS_PROXY_AUTHENTICATION_REQUIRED = 407;
const int HTTP_STATUS_REQUEST_TIMEOUT = 408;
const int HTTP_STATUS_CONFLICT = 409;
const int HTTP_STATUS_GONE = 410;
const int HTTP_STATUS_LENGTH_REQUIRED = 411;
const int HTTP_STATUS_PRECONDITION_FAILED = 412;
const int HTTP_STATUS_REQUEST_ENTITY_TOO_LARGE = 413;
const int HTTP_STATUS_REQUEST_URI_TOO_LARG = 414;
const int HTTP_STATUS_UNSUPPORTED_MEDIA_TYPE = 415;
const int HTTP_STATUS_REQUEST_RANGE_NOT_SATISFIABLE = 416;
const int HTTP_STATUS_EXPECTATION_FAILED = 417;
const int HTTP_STATUS_INTERNAL_SERVER_ERROR = 500;
const int HTTP_STATUS_NOT_IMPLEMENTED = 501;
const int HTTP_STATUS_BAD_GATEWAY = 502;
const int HTTP_STATUS_SERVICE_UNAVAILABLE = 503;
const int HTTP_STATUS_GATEWAY_TIMEOUT = 504;
const int HTTP_STATUS_VERSION_NOT_SUPPORTED = 505;

// The reason phrase of a status code ("OK" for 200). A code without a phrase gives
// "Unknown status code (<code>)" in a buffer of the calling thread, valid until the same thread
// asks again for a code without a phrase. Never null.
const char* HttpReasonPhrase(int status_code);

}  // namespace rpc
}  // namespace zelno
