// zelno::rpc::HttpHeader: the header of one HTTP request or response as the framework sees it,
// whatever the wire version: protocol version, method, status code, the parsed URI, the content
// type and every other field in a map whose names compare without regard to ASCII case.
//
// The HTTP/1.x message parser and the HTTP/2 stream code fill one; every call's controller owns
// one for its request and one for its response. A header is a value owned by one thread at a
// time. The reason phrase of a response is never stored: it follows from the status code.

#pragma once

#include <stddef.h>

#include <string>
#include <utility>

#include "base/containers/case_ignored_flat_map.h"
#include "base/strings/string_piece.h"
#include "zelno-rpc/http_method.h"
#include "zelno-rpc/http_status_code.h"
#include "zelno-rpc/uri.h"

namespace zelno {
namespace rpc {

class HttpHeader {
public:
    // Field name to value. The map keeps a name as it was written when its entry was created.
    // Iteration follows the map's bucket order, neither insertion nor alphabetical order.
    typedef base::CaseIgnoredFlatMap<std::string> HeaderMap;
    typedef HeaderMap::const_iterator HeaderIterator;

    // HTTP/1.1, GET, status 200, no fields, empty URI and content type.
    HttpHeader();

    void Swap(HttpHeader& rhs);

    // Back to the initial state; the field map keeps its buckets.
    void Clear();

    int major_version() const { return _version.first; }
    int minor_version() const { return _version.second; }
    void set_version(int major, int minor) { _version = std::make_pair(major, minor); }
    // HTTP/1.0 and older.
    bool before_http_1_1() const { return _version.first * 10000 + _version.second <= 10000; }
    bool is_http2() const { return _version.first == 2; }

    // The Content-Type field, held apart from the map.
    const std::string& content_type() const { return _content_type; }
    void set_content_type(const std::string& type) { _content_type = type; }
    void set_content_type(const char* type) { _content_type = type; }
    std::string& mutable_content_type() { return _content_type; }

    // The value of a field, or null. Valid until the map changes.
    const std::string* GetHeader(const char* key) const { return _headers.seek(key); }
    const std::string* GetHeader(const std::string& key) const { return _headers.seek(key); }

    // Sets a field, replacing the value of a field of the same name in any case.
    void SetHeader(const std::string& key, const std::string& value) {
        GetOrAddHeader(key) = value;
    }

    void RemoveHeader(const char* key) { _headers.erase(key); }
    void RemoveHeader(const std::string& key) { _headers.erase(key); }

    // Adds a value to a field: an absent or empty field takes `value`; otherwise "," and `value`
    // are appended.
    void AppendHeader(const std::string& key, const base::StringPiece& value);

    // The fields; the content type is not among them.
    HeaderIterator HeaderBegin() const { return _headers.begin(); }
    HeaderIterator HeaderEnd() const { return _headers.end(); }
    size_t HeaderCount() const { return _headers.size(); }

    const URI& uri() const { return _uri; }
    URI& uri() { return _uri; }

    HttpMethod method() const { return _method; }
    void set_method(HttpMethod method) { _method = method; }

    // Any value is stored unchanged.
    int status_code() const { return _status_code; }
    void set_status_code(int status_code) { _status_code = status_code; }
    const char* reason_phrase() const { return HttpReasonPhrase(_status_code); }

    // What a RESTful mapping left over of the request path; written by the server's method lookup.
    const std::string& unresolved_path() const { return _unresolved_path; }
    std::string& mutable_unresolved_path() { return _unresolved_path; }

    // The flat form: every field, then the pseudo-keys ":uri" (the full printed URI),
    // ":status_code", ":method", ":content_type", ":major_version" and ":minor_version". A field
    // spelled like a pseudo-key is overwritten by it.
    HeaderMap SerializeHeader() const;

    // Applies a flat form. Every entry that can be applied is; returns false when some entry could
    // not be: a number that is not a whole decimal 32-bit integer, a method name that is not
    // recognised, or a ":uri" that does not parse (the URI then carries the failure in its
    // status). Never throws.
    bool DeserializeHeader(const HeaderMap& map);

private:
    // The message parser fills value slots piece by piece.
    friend class HttpMessage;

    // The value slot of `key`, created empty when absent.
    std::string& GetOrAddHeader(const std::string& key);

    HeaderMap _headers;
    URI _uri;
    int _status_code;
    HttpMethod _method;
    std::string _content_type;
    std::string _unresolved_path;
    std::pair<int, int> _version;
};

// A header in its initial state, shared by readers that have none; never changed.
const HttpHeader& DefaultHttpHeader();

// Whether a field carries a credential (Authorization, Proxy-Authorization, Cookie, Set-Cookie):
// printouts and dumps of messages show RedactedHttpHeaderValue() in place of its value.
bool IsCredentialHttpHeader(const base::StringPiece& name);

// The text that stands for a credential in printouts: the one request dumps use.
const char* RedactedHttpHeaderValue();

// `text` (raw message bytes, one or many lines) with the value of every line that sets a
// credential field replaced by RedactedHttpHeaderValue(); line ends are kept. For logging bytes
// that may not even parse.
std::string RedactCredentialLines(const base::StringPiece& text);

}  // namespace rpc
}  // namespace zelno
