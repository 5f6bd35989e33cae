#include "zelno-rpc/http_method.h"

#include <pthread.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>

#include "base/logging.h"

namespace zelno {
namespace rpc {

namespace {

struct HttpMethodPair {
    HttpMethod method;
    const char* str;
};

// In value order; the first build sorts it by name.
HttpMethodPair g_method_pairs[] = {
    {HTTP_METHOD_DELETE, "DELETE"},
    {HTTP_METHOD_GET, "GET"},
    {HTTP_METHOD_HEAD, "HEAD"},
    {HTTP_METHOD_POST, "POST"},
    {HTTP_METHOD_PUT, "PUT"},
    {HTTP_METHOD_CONNECT, "CONNECT"},
    {HTTP_METHOD_OPTIONS, "OPTIONS"},
    {HTTP_METHOD_TRACE, "TRACE"},
    {HTTP_METHOD_COPY, "COPY"},
    {HTTP_METHOD_LOCK, "LOCK"},
    {HTTP_METHOD_MKCOL, "MKCOL"},
    {HTTP_METHOD_MOVE, "MOVE"},
    {HTTP_METHOD_PROPFIND, "PROPFIND"},
    {HTTP_METHOD_PROPPATCH, "PROPPATCH"},
    {HTTP_METHOD_SEARCH, "SEARCH"},
    {HTTP_METHOD_UNLOCK, "UNLOCK"},
    {HTTP_METHOD_REPORT, "REPORT"},
    {HTTP_METHOD_MKACTIVITY, "MKACTIVITY"},
    {HTTP_METHOD_CHECKOUT, "CHECKOUT"},
    {HTTP_METHOD_MERGE, "MERGE"},
    {HTTP_METHOD_MSEARCH, "M-SEARCH"},
    {HTTP_METHOD_NOTIFY, "NOTIFY"},
    {HTTP_METHOD_SUBSCRIBE, "SUBSCRIBE"},
    {HTTP_METHOD_UNSUBSCRIBE, "UNSUBSCRIBE"},
    {HTTP_METHOD_PATCH, "PATCH"},
    {HTTP_METHOD_PURGE, "PURGE"},
    {HTTP_METHOD_MKCALENDAR, "MKCALENDAR"},
};

const size_t METHOD_SLOTS = 64;
const char* g_method2str_map[METHOD_SLOTS];
// For each letter 'A'..'Z': 1 + the position in the sorted pairs of the first name that begins
// with it, 0 when none does.
unsigned char g_first_char_index[26];
pthread_once_t g_init_maps_once = PTHREAD_ONCE_INIT;

bool LessThanByName(const HttpMethodPair& a, const HttpMethodPair& b) {
    return strcasecmp(a.str, b.str) < 0;
}

void BuildHttpMethodMaps() {
    for (const HttpMethodPair& pair : g_method_pairs) {
        if (static_cast<size_t>(pair.method) >= METHOD_SLOTS) {
            abort();
        }
        g_method2str_map[pair.method] = pair.str;
    }
    std::sort(std::begin(g_method_pairs), std::end(g_method_pairs), LessThanByName);
    char last_char = '\0';
    for (size_t i = 0; i < sizeof(g_method_pairs) / sizeof(g_method_pairs[0]); ++i) {
        const char first_char = g_method_pairs[i].str[0];
        if (first_char < 'A' || first_char > 'Z') {
            LOG(ERROR) << "Invalid method_name=" << g_method_pairs[i].str;
            abort();
        }
        if (first_char != last_char) {
            last_char = first_char;
            g_first_char_index[first_char - 'A'] = static_cast<unsigned char>(i + 1);
        }
    }
}

void EnsureHttpMethodMaps() { pthread_once(&g_init_maps_once, BuildHttpMethodMaps); }

char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

const char* HttpMethod2Str(HttpMethod method) {
    EnsureHttpMethodMaps();
    const unsigned int index = static_cast<unsigned int>(method);
    if (index >= METHOD_SLOTS || g_method2str_map[index] == nullptr) {
        return "UNKNOWN";
    }
    return g_method2str_map[index];
}

bool Str2HttpMethod(const char* method_str, HttpMethod* method) {
    const char first_char = ToUpper(method_str[0]);
    // The common methods are answered without the tables.
    if (first_char == 'G') {
        if (strcasecmp(method_str + 1, "ET") == 0) {
            *method = HTTP_METHOD_GET;
            return true;
        }
    } else if (first_char == 'P') {
        if (strcasecmp(method_str + 1, "OST") == 0) {
            *method = HTTP_METHOD_POST;
            return true;
        }
        if (strcasecmp(method_str + 1, "UT") == 0) {
            *method = HTTP_METHOD_PUT;
            return true;
        }
    }
    EnsureHttpMethodMaps();
    if (first_char < 'A' || first_char > 'Z') {
        return false;
    }
    const size_t start = g_first_char_index[first_char - 'A'];
    if (start == 0) {
        return false;
    }
    const size_t npairs = sizeof(g_method_pairs) / sizeof(g_method_pairs[0]);
    for (size_t i = start - 1; i < npairs && g_method_pairs[i].str[0] == first_char; ++i) {
        if (strcasecmp(method_str, g_method_pairs[i].str) == 0) {
            *method = g_method_pairs[i].method;
            return true;
        }
    }
    return false;
}

}  // namespace rpc
}  // namespace zelno
