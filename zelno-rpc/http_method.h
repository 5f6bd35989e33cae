// HTTP request methods: the enumeration shared by the HTTP/1.x and HTTP/2 code, its text forms
// and a case-insensitive lookup from text.
//
// The values are the method numbers of the HTTP/1.x parser (http-parser), so a parsed request's
// method number converts to HttpMethod unchanged. The lookup tables are built once, on first use,
// and only read afterwards: every function here may be called from any thread.

#pragma once

#include <stdint.h>

namespace zelno {
namespace rpc {

// 32 bits wide: any 32-bit value may be held (and named "UNKNOWN").
enum HttpMethod : int32_t {
    HTTP_METHOD_DELETE = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_POST = 3,
    HTTP_METHOD_PUT = 4,
    HTTP_METHOD_CONNECT = 5,
    HTTP_METHOD_OPTIONS = 6,
    HTTP_METHOD_TRACE = 7,
    HTTP_METHOD_COPY = 8,
    HTTP_METHOD_LOCK = 9,
    HTTP_METHOD_MKCOL = 10,
    HTTP_METHOD_MOVE = 11,
    HTTP_METHOD_PROPFIND = 12,
    HTTP_METHOD_PROPPATCH = 13,
    HTTP_METHOD_SEARCH = 14,
    HTTP_METHOD_UNLOCK = 15,
    HTTP_METHOD_REPORT = 16,
    HTTP_METHOD_MKACTIVITY = 17,
    HTTP_METHOD_CHECKOUT = 18,
    HTTP_METHOD_MERGE = 19,
    HTTP_METHOD_MSEARCH = 20,
    HTTP_METHOD_NOTIFY = 21,
    HTTP_METHOD_SUBSCRIBE = 22,
    HTTP_METHOD_UNSUBSCRIBE = 23,
    HTTP_METHOD_PATCH = 24,
    HTTP_METHOD_PURGE = 25,
    HTTP_METHOD_MKCALENDAR = 26,
};

// The text of a method ("M-SEARCH" for HTTP_METHOD_MSEARCH), or "UNKNOWN" for a value that names
// no method (negative values included). Never null; the text lives as long as the process.
const char* HttpMethod2Str(HttpMethod method);

// Parses a method name without regard to case ("get", "m-search"). On success stores the method
// and returns true; otherwise returns false and leaves *method unchanged. method_str must not be
// null.
bool Str2HttpMethod(const char* method_str, HttpMethod* method);

}  // namespace rpc
}  // namespace zelno
