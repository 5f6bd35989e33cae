// zelno::rpc::URI: one parsed URL of an HTTP request (scheme, user information, host, port, path,
// query and fragment) with a lazily built map of the query's key/value pairs that can be changed
// and printed back. Every HttpHeader holds one.
//
// Beside it: the light parsers of channel and server addresses given as URLs (ParseURL,
// ParseHostAndPortFromURL), iterators over query strings (QuerySplitter, QueryRemover) and percent
// encoding (UrlEncode). All parsing here is our own; none of it goes through http-parser.
//
// A URI is a value owned by one thread at a time; the const accessors of the query map build it
// on first use, so even reading a URI from two threads at once is not safe. The free functions are
// reentrant. The flag uri_allow_backslash is read at every SetHttpURL and ParseHostAndPortFromURL.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <ostream>
#include <string>

#include <gflags/gflags_declare.h>

#include "base/containers/flat_map.h"
#include "base/status.h"
#include "base/strings/string_piece.h"
#include "base/strings/string_splitter.h"

namespace zelno {
namespace rpc {

DECLARE_bool(uri_allow_backslash);  // a backslash ends the authority and may start the path

class URI {
public:
    // Query key to value, both the raw text of the query (never decoded); keys compare exactly.
    typedef base::FlatMap<std::string, std::string> QueryMap;
    typedef QueryMap::const_iterator QueryIterator;

    static const size_t QUERY_MAP_INITIAL_BUCKET = 16;

    // Empty, port -1, status success.
    URI();

    void Swap(URI& rhs);

    // Back to the initial state; the query map keeps its buckets.
    void Clear();

    // Parses `url` ("[scheme://][user@]host[:port][/path][?query][#fragment]", leading spaces
    // skipped, trailing spaces allowed) into every field. 0 on success; -1 with status() holding
    // EINVAL and the reason ("Invalid space in url", "... in path", "... in query", "... in
    // fragment"), leaving the fields parsed before the failure in place.
    int SetHttpURL(const char* url);
    int SetHttpURL(const std::string& url) { return SetHttpURL(url.c_str()); }

    // The result of the last SetHttpURL.
    const base::Status& status() const { return _st; }

    const std::string& scheme() const { return _scheme; }
    void set_scheme(const std::string& scheme) { _scheme = scheme; }
    // The same field as scheme().
    const std::string& schema() const { return _scheme; }
    void set_schema(const std::string& scheme) { _scheme = scheme; }
    const std::string& host() const { return _host; }
    void set_host(const std::string& host) { _host = host; }
    // -1 when the URL has none.
    int port() const { return _port; }
    void set_port(int port) { _port = port; }
    const std::string& path() const { return _path; }
    void set_path(const std::string& path) { _path = path; }
    const std::string& user_info() const { return _user_info; }
    const std::string& fragment() const { return _fragment; }
    // The query as received; a changed query map is printed from the map instead.
    const std::string& query() const { return _query; }

    // Splits "host[:port]": the digits after the last ':' are the port (none gives 0), unless the
    // ':' is the first character; without such a ':' the port is -1 and the host the whole text.
    void SetHostAndPort(const std::string& host);

    // Sets path, query and fragment from an HTTP/2 ":path" value; host, port, scheme, user
    // information and status stay.
    void SetH2Path(const char* h2_path);
    void SetH2Path(const std::string& h2_path) { SetH2Path(h2_path.c_str()); }
    // The ":path" form (the request-target form below) into *h2_path, replacing its content.
    void GenerateH2Path(std::string* h2_path) const;

    // The raw value of a query key, or null. The pointer is valid until the query changes.
    const std::string* GetQuery(const char* key) const;
    const std::string* GetQuery(const std::string& key) const;
    // UrlEncode::Decode of the value, or null when the key is absent.
    std::unique_ptr<std::string> GetDecodedQuery(const char* key) const;
    std::unique_ptr<std::string> GetDecodedQuery(const std::string& key) const;
    // Sets key to value (replacing) and marks the query changed.
    void SetQuery(const std::string& key, const std::string& value);
    // Removes key; the number of entries removed (0 or 1). A removal marks the query changed.
    size_t RemoveQuery(const char* key);
    size_t RemoveQuery(const std::string& key);

    QueryIterator QueryBegin() const { return get_query_map().begin(); }
    QueryIterator QueryEnd() const { return get_query_map().end(); }
    size_t QueryCount() const { return get_query_map().size(); }
    // The query map, built from query() first if it was not yet.
    QueryMap& get_query_map() const {
        if (!_initialized_query_map) {
            InitializeQueryMap();
        }
        return _query_map;
    }
    // (Re)builds the query map from query(): pieces split on '&', each at its first '=' (no '='
    // gives an empty value); empty keys skipped; a repeated key keeps its last value.
    void InitializeQueryMap() const;

    // "scheme://host[:port]" ("http://" for an empty scheme) when the host is not empty, then the
    // request-target form. The user information is never printed.
    void Print(std::ostream& os) const;
    // The request-target form: the path ("/" when empty), the query ("?" and the map entries as
    // key or key=value joined by '&' when the map was changed, else "?" and query() as received
    // when not empty), then "#" and the fragment when not empty.
    void PrintWithoutHost(std::ostream& os) const;
    // Appends the query map ("?" first when asked) as in the request-target form; nothing at all
    // when the map holds no entry.
    void AppendQueryString(std::string* query, bool append_question_mark) const;

private:
    template <typename Out>
    void AppendRequestTarget(Out* out) const;
    // Takes the text from *position up to the first of `stops` or the end into *out and moves
    // *position there. A space followed only by spaces ends the URL (*at_end); any other space
    // fails with EINVAL and `space_error` in _st.
    bool ScanComponent(const char** position, const char* stops, std::string* out,
                       const char* space_error, bool* at_end);

    base::Status _st;
    int _port;
    mutable bool _query_was_modified;
    mutable bool _initialized_query_map;
    std::string _host;
    std::string _path;
    std::string _user_info;
    std::string _fragment;
    std::string _scheme;
    std::string _query;
    mutable QueryMap _query_map;
};

inline std::ostream& operator<<(std::ostream& os, const URI& uri) {
    uri.Print(os);
    return os;
}

// Scheme, host and port of a server URL ("[scheme://][user@]host[:port][/...]"); a missing port is
// -1 and a missing scheme leaves *scheme_out as it was. Any output may be null. 0, or -1 (logged at ERROR) for a space inside the URL.
int ParseURL(const char* url, std::string* scheme_out, std::string* host_out, int* port_out);

// Host and port of a channel URL. Without a port the scheme decides: 80 with no scheme or "http",
// 443 with "https" (case-sensitive), -1 for any other scheme. A port that does not fit a
// non-negative 32-bit integer counts as none. 0, or -1 (logged at ERROR) for a space inside the
// URL. host_out and port_out must not be null.
int ParseHostAndPortFromURL(const char* url, std::string* host_out, int* port_out);

// Appends "key=value" to a query string, after '&' unless the string is empty or ends in '?'.
void append_query(std::string* query_string, const base::StringPiece& key,
                  const base::StringPiece& value);

// Percent encoding of query components.
class UrlEncode {
public:
    enum EncodeOptions {
        SPACE_TO_PLUS = 1,  // a space becomes '+' instead of "%20"
        KEEP_TILDE = 2,     // '~' stays instead of "%7E"
    };

    // ASCII letters, digits, '-', '.' and '_' stay; every other byte becomes '%' and two
    // upper-case hexadecimal digits, but for the options above.
    static std::string Encode(base::StringPiece value, uint64_t options);
    // '+' becomes a space; '%' and two hexadecimal digits (0-9, A-F, a-f) become their byte; a
    // '%' without two such digits after it, and every other byte, is copied.
    static std::string Decode(base::StringPiece encoded);
};

// Walks the '&'-separated pieces of a query, skipping empty ones, and splits each at its first
// '=' on demand. The pieces point into the query, which must outlive the splitter.
class QuerySplitter {
public:
    explicit QuerySplitter(const char* str) : _sp(str, '&'), _is_split(false) {}
    QuerySplitter(const char* begin, const char* end) : _sp(begin, end, '&'), _is_split(false) {}
    explicit QuerySplitter(const base::StringPiece& sp) : _sp(sp, '&'), _is_split(false) {}

    explicit operator bool() const { return static_cast<bool>(_sp); }
    QuerySplitter& operator++() {
        ++_sp;
        _is_split = false;
        return *this;
    }

    const base::StringPiece& key() {
        split();
        return _key;
    }
    const base::StringPiece& value() {
        split();
        return _value;
    }
    // The whole piece, "key=value".
    base::StringPiece key_and_value() const { return _sp.piece(); }

private:
    void split();

    base::StringSplitter _sp;
    base::StringPiece _key;
    base::StringPiece _value;
    bool _is_split;
};

// A QuerySplitter that can drop pieces: modified_query() is the query without the pieces removed
// (separators between kept pieces collapse to one '&'). The query must outlive the remover.
class QueryRemover {
public:
    explicit QueryRemover(const std::string* query);

    explicit operator bool() const { return static_cast<bool>(_qs); }
    QueryRemover& operator++();

    const base::StringPiece& key() { return _qs.key(); }
    const base::StringPiece& value() { return _qs.value(); }
    base::StringPiece key_and_value() const { return _qs.key_and_value(); }

    // Drops the current piece; a second call for the same piece does nothing.
    void remove_current_key_and_value();
    // The query without the removed pieces.
    std::string modified_query();

private:
    const std::string* _query;
    QuerySplitter _qs;
    std::string _modified_query;
    size_t _iterated_len;
    bool _removed_current_key_value;
    bool _ever_removed;
};

}  // namespace rpc
}  // namespace zelno
