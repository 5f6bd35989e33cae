#include "zelno-rpc/uri.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <algorithm>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/strings/percent_encoding.h"
#include "zelno-rpc/reloadable_flags.h"

namespace zelno {
namespace rpc {

DEFINE_bool(uri_allow_backslash, false,
            "Allows backslash in uri and treat it as slash, compatible with browsers.");
static const bool g_uri_allow_backslash_is_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_uri_allow_backslash, PassValidate);

namespace {

// Classes of the bytes met while scanning the authority of a URL.
enum UrlCharClass : unsigned char {
    URL_ORDINARY = 0,
    URL_END_OF_AUTHORITY = 1,  // string end, '#', '/', '?'
    URL_SPECIAL = 2,           // ' ', ':', '@', backslash
};

struct UrlCharClassTable {
    UrlCharClassTable() {
        for (unsigned char& c : classes) {
            c = URL_ORDINARY;
        }
        set('\0', URL_END_OF_AUTHORITY);
        set('#', URL_END_OF_AUTHORITY);
        set('/', URL_END_OF_AUTHORITY);
        set('?', URL_END_OF_AUTHORITY);
        set(' ', URL_SPECIAL);
        set(':', URL_SPECIAL);
        set('@', URL_SPECIAL);
        set('\\', URL_SPECIAL);
    }
    void set(char c, UrlCharClass cls) { classes[static_cast<signed char>(c) + 128] = cls; }
    UrlCharClass of(char c) const {
        return static_cast<UrlCharClass>(classes[static_cast<signed char>(c) + 128]);
    }

    // Indexed by the signed value of a byte, shifted by 128.
    unsigned char classes[256];
};

const UrlCharClassTable g_url_char_class;

bool IsAllSpaces(const char* p) {
    for (; *p == ' '; ++p) {
    }
    return *p == '\0';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The authority of a URL as the scanners see it: [begin, end) after any scheme and user
// information, and where it stopped.
struct Authority {
    const char* begin;
    const char* end;  // the character that ended it
    const char* scheme_begin;
    size_t scheme_length;  // 0 and scheme_begin null: no scheme
    const char* user_info_begin;
    size_t user_info_length;
    bool has_invalid_space;
};

// Scans from `url` (leading spaces already skipped) to the end of the authority: a "scheme://"
// is taken once, the text before the first '@' is the user information, a space ends the
// authority when only spaces follow and is invalid otherwise, and a backslash ends it when
// `backslash_ends` is set.
Authority ScanAuthority(const char* url, bool backslash_ends) {
    Authority a = {url, url, nullptr, 0, nullptr, 0, false};
    bool need_scheme = true;
    bool need_user_info = true;
    const char* p = url;
    for (;; ++p) {
        const UrlCharClass cls = g_url_char_class.of(*p);
        if (cls == URL_ORDINARY) {
            continue;
        }
        if (cls == URL_END_OF_AUTHORITY) {
            break;
        }
        if (*p == ':') {
            if (need_scheme && p[1] == '/' && p[2] == '/') {
                need_scheme = false;
                a.scheme_begin = a.begin;
                a.scheme_length = static_cast<size_t>(p - a.begin);
                p += 2;
                a.begin = p + 1;
            }
        } else if (*p == '@') {
            if (need_user_info) {
                need_user_info = false;
                a.user_info_begin = a.begin;
                a.user_info_length = static_cast<size_t>(p - a.begin);
                a.begin = p + 1;
            }
        } else if (*p == ' ') {
            if (!IsAllSpaces(p + 1)) {
                a.has_invalid_space = true;
            }
            break;
        } else if (*p == '\\') {
            if (backslash_ends) {
                break;
            }
        }
    }
    a.end = p;
    return a;
}

// Host and port of an authority [begin, end): walks back over the digits at its end; a ':'
// where the walk stops, after the first character, separates the port. Gives the end of the host
// and the port, -1 when there is none and -2 when the digits do not fit a non-negative int.
const char* SplitHostAndPort(const char* begin, const char* end, int* port) {
    *port = -1;
    if (end <= begin) {
        return end;
    }
    const char* q = end - 1;
    for (; q > begin && IsDigit(*q); --q) {
    }
    if (q == begin || *q != ':') {
        return end;
    }
    int64_t value = 0;
    for (const char* d = q + 1; d < end; ++d) {
        value = value * 10 + (*d - '0');
        if (value > INT_MAX) {
            *port = -2;
            return q;
        }
    }
    *port = static_cast<int>(value);
    return q;
}

}  // namespace

URI::URI()
    : _port(-1), _query_was_modified(false), _initialized_query_map(false) {}

void URI::Swap(URI& rhs) {
    _st.swap(rhs._st);
    std::swap(_port, rhs._port);
    std::swap(_query_was_modified, rhs._query_was_modified);
    std::swap(_initialized_query_map, rhs._initialized_query_map);
    _host.swap(rhs._host);
    _path.swap(rhs._path);
    _user_info.swap(rhs._user_info);
    _fragment.swap(rhs._fragment);
    _scheme.swap(rhs._scheme);
    _query.swap(rhs._query);
    _query_map.swap(rhs._query_map);
}

void URI::Clear() {
    _st.reset();
    _port = -1;
    _query_was_modified = false;
    _initialized_query_map = false;
    _host.clear();
    _path.clear();
    _user_info.clear();
    _fragment.clear();
    _scheme.clear();
    _query.clear();
    _query_map.clear();
}

int URI::SetHttpURL(const char* url) {
    Clear();
    const bool allow_backslash = FLAGS_uri_allow_backslash;
    const char* p = url;
    while (*p == ' ') {
        ++p;
    }
    const Authority a = ScanAuthority(p, allow_backslash);
    if (a.scheme_begin != nullptr) {
        _scheme.assign(a.scheme_begin, a.scheme_length);
    }
    if (a.user_info_begin != nullptr) {
        _user_info.assign(a.user_info_begin, a.user_info_length);
    }
    if (a.has_invalid_space) {
        _st.set_error(EINVAL, "Invalid space in url");
        return -1;
    }
    int port = -1;
    const char* host_end = SplitHostAndPort(a.begin, a.end, &port);
    _host.assign(a.begin, static_cast<size_t>(host_end - a.begin));
    _port = port < 0 ? -1 : port;

    // Path, query and fragment, each when its leading character is next; a space followed only
    // by spaces ends the whole URL.
    p = a.end;
    bool at_end = false;
    if (*p == '/' || (*p == '\\' && allow_backslash)) {
        if (!ScanComponent(&p, "?#", &_path, "Invalid space in path", &at_end) || at_end) {
            return at_end ? 0 : -1;
        }
    }
    if (*p == '?') {
        ++p;
        if (!ScanComponent(&p, "#", &_query, "Invalid space in query", &at_end) || at_end) {
            return at_end ? 0 : -1;
        }
    }
    if (*p == '#') {
        ++p;
        if (!ScanComponent(&p, "", &_fragment, "Invalid space in fragment", &at_end)) {
            return -1;
        }
    }
    return 0;
}

bool URI::ScanComponent(const char** position, const char* stops, std::string* out,
                        const char* space_error, bool* at_end) {
    const char* const start = *position;
    const char* p = start;
    for (;; ++p) {
        const char c = *p;
        if (c == '\0' || strchr(stops, c) != nullptr) {
            break;
        }
        if (c == ' ') {
            if (!IsAllSpaces(p + 1)) {
                _st.set_error(EINVAL, "%s", space_error);
                return false;
            }
            *at_end = true;
            break;
        }
    }
    out->assign(start, static_cast<size_t>(p - start));
    *position = p;
    return true;
}

void URI::SetHostAndPort(const std::string& host) {
    const char* begin = host.c_str();
    int port = -1;
    const char* host_end = SplitHostAndPort(begin, begin + host.size(), &port);
    _host.assign(begin, static_cast<size_t>(host_end - begin));
    _port = port < 0 ? -1 : port;
}

void URI::SetH2Path(const char* h2_path) {
    _path.clear();
    _query.clear();
    _fragment.clear();
    _query_was_modified = false;
    _initialized_query_map = false;
    _query_map.clear();
    const char* p = h2_path;
    const char* start = p;
    for (; *p != '\0' && *p != '?' && *p != '#'; ++p) {
    }
    _path.assign(start, static_cast<size_t>(p - start));
    if (*p == '?') {
        start = ++p;
        for (; *p != '\0' && *p != '#'; ++p) {
        }
        _query.assign(start, static_cast<size_t>(p - start));
    }
    if (*p == '#') {
        _fragment.assign(p + 1);
    }
}

void URI::InitializeQueryMap() const {
    if (!_query_map.initialized()) {
        CHECK_EQ(0, _query_map.init(QUERY_MAP_INITIAL_BUCKET));
    }
    _query_map.clear();
    for (QuerySplitter sp(_query); sp; ++sp) {
        if (!sp.key().empty()) {
            _query_map[sp.key().as_string()] = sp.value().as_string();
        }
    }
    _initialized_query_map = true;
    _query_was_modified = false;
}

const std::string* URI::GetQuery(const char* key) const { return get_query_map().seek(key); }

const std::string* URI::GetQuery(const std::string& key) const {
    return get_query_map().seek(key);
}

std::unique_ptr<std::string> URI::GetDecodedQuery(const char* key) const {
    const std::string* value = GetQuery(key);
    if (value == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<std::string>(new std::string(UrlEncode::Decode(*value)));
}

std::unique_ptr<std::string> URI::GetDecodedQuery(const std::string& key) const {
    return GetDecodedQuery(key.c_str());
}

void URI::SetQuery(const std::string& key, const std::string& value) {
    get_query_map()[key] = value;
    _query_was_modified = true;
}

size_t URI::RemoveQuery(const char* key) {
    const size_t removed = get_query_map().erase(key);
    if (removed != 0) {
        _query_was_modified = true;
    }
    return removed;
}

size_t URI::RemoveQuery(const std::string& key) { return RemoveQuery(key.c_str()); }

namespace {

void AppendText(std::string* out, const std::string& text) { out->append(text); }
void AppendText(std::string* out, char c) { out->push_back(c); }
void AppendText(std::ostream* out, const std::string& text) { *out << text; }
void AppendText(std::ostream* out, char c) { *out << c; }

template <typename Out>
void AppendQueryEntries(Out* out, const URI::QueryMap& map, bool append_question_mark) {
    bool is_first = true;
    for (URI::QueryIterator it = map.begin(); it != map.end(); ++it) {
        if (!is_first) {
            AppendText(out, '&');
        } else if (append_question_mark) {
            AppendText(out, '?');
        }
        is_first = false;
        AppendText(out, it->first);
        if (!it->second.empty()) {
            AppendText(out, '=');
            AppendText(out, it->second);
        }
    }
}

}  // namespace

template <typename Out>
void URI::AppendRequestTarget(Out* out) const {
    if (_path.empty()) {
        AppendText(out, '/');
    } else {
        AppendText(out, _path);
    }
    if (_initialized_query_map && _query_was_modified) {
        AppendQueryEntries(out, _query_map, true);
    } else if (!_query.empty()) {
        AppendText(out, '?');
        AppendText(out, _query);
    }
    if (!_fragment.empty()) {
        AppendText(out, '#');
        AppendText(out, _fragment);
    }
}

void URI::PrintWithoutHost(std::ostream& os) const { AppendRequestTarget(&os); }

void URI::Print(std::ostream& os) const {
    if (!_host.empty()) {
        os << (_scheme.empty() ? "http" : _scheme) << "://" << _host;
        if (_port >= 0) {
            os << ':' << _port;
        }
    }
    PrintWithoutHost(os);
}

void URI::GenerateH2Path(std::string* h2_path) const {
    h2_path->clear();
    h2_path->reserve(_path.size() + _query.size() + _fragment.size() + 3);
    AppendRequestTarget(h2_path);
}

void URI::AppendQueryString(std::string* query, bool append_question_mark) const {
    AppendQueryEntries(query, _query_map, append_question_mark);
}

int ParseURL(const char* url, std::string* scheme_out, std::string* host_out, int* port_out) {
    const char* p = url;
    while (*p == ' ') {
        ++p;
    }
    const Authority a = ScanAuthority(p, false);
    if (a.has_invalid_space) {
        LOG(ERROR) << "Invalid space in url=`" << url << '\'';
        return -1;
    }
    int port = -1;
    const char* host_end = SplitHostAndPort(a.begin, a.end, &port);
    if (scheme_out != nullptr && a.scheme_begin != nullptr) {
        scheme_out->assign(a.scheme_begin, a.scheme_length);
    }
    if (host_out != nullptr) {
        host_out->assign(a.begin, static_cast<size_t>(host_end - a.begin));
    }
    if (port_out != nullptr) {
        *port_out = port < 0 ? -1 : port;
    }
    return 0;
}

int ParseHostAndPortFromURL(const char* url, std::string* host_out, int* port_out) {
    const char* p = url;
    while (*p == ' ') {
        ++p;
    }
    const Authority a = ScanAuthority(p, FLAGS_uri_allow_backslash);
    if (a.has_invalid_space) {
        LOG(ERROR) << "Invalid space in url=`" << url << '\'';
        return -1;
    }
    int port = -1;
    const char* host_end = SplitHostAndPort(a.begin, a.end, &port);
    host_out->assign(a.begin, static_cast<size_t>(host_end - a.begin));
    if (port >= 0) {
        *port_out = port;
        return 0;
    }
    const base::StringPiece scheme(a.scheme_begin, a.scheme_length);
    if (a.scheme_begin == nullptr || scheme == "http") {
        *port_out = 80;
    } else if (scheme == "https") {
        *port_out = 443;
    } else {
        *port_out = -1;
    }
    return 0;
}

void append_query(std::string* query_string, const base::StringPiece& key,
                  const base::StringPiece& value) {
    if (!query_string->empty() && query_string->back() != '?') {
        query_string->push_back('&');
    }
    query_string->append(key.data(), key.size());
    query_string->push_back('=');
    query_string->append(value.data(), value.size());
}

namespace {

const char kUpperHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::string UrlEncode::Encode(base::StringPiece value, uint64_t options) {
    std::string out;
    out.reserve(value.size() * 3);
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || (c == '~' && (options & KEEP_TILDE))) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && (options & SPACE_TO_PLUS)) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kUpperHexDigits[c >> 4]);
            out.push_back(kUpperHexDigits[c & 0xF]);
        }
    }
    return out;
}

std::string UrlEncode::Decode(base::StringPiece encoded) {
    // A '+' in the text is a space; one written as "%2B" stays a '+'.
    std::string plus_as_space = encoded.as_string();
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return base::PercentDecode(plus_as_space);
}

void QuerySplitter::split() {
    if (_is_split) {
        return;
    }
    _is_split = true;
    const base::StringPiece piece = _sp.piece();
    const size_t eq = piece.find('=');
    if (eq == base::StringPiece::npos) {
        _key = piece;
        _value.clear();
    } else {
        _key.set(piece.data(), eq);
        _value.set(piece.data() + eq + 1, piece.size() - eq - 1);
    }
}

QueryRemover::QueryRemover(const std::string* query)
    : _query(query),
      _qs(query->data(), query->data() + query->size()),
      _iterated_len(0),
      _removed_current_key_value(false),
      _ever_removed(false) {}

QueryRemover& QueryRemover::operator++() {
    if (!_qs) {
        return *this;
    }
    if (_ever_removed && !_removed_current_key_value) {
        const base::StringPiece piece = _qs.key_and_value();
        if (!_modified_query.empty()) {
            _modified_query.push_back('&');
        }
        _modified_query.append(piece.data(), piece.size());
        _iterated_len = _modified_query.size();
    }
    ++_qs;
    _removed_current_key_value = false;
    return *this;
}

void QueryRemover::remove_current_key_and_value() {
    if (!_qs || _removed_current_key_value) {
        return;
    }
    _removed_current_key_value = true;
    if (!_ever_removed) {
        _ever_removed = true;
        size_t before = static_cast<size_t>(_qs.key_and_value().data() - _query->data());
        if (before > 0 && (*_query)[before - 1] == '&') {
            --before;
        }
        _modified_query.assign(*_query, 0, before);
        _iterated_len = _modified_query.size();
    }
}

std::string QueryRemover::modified_query() {
    if (!_ever_removed) {
        return *_query;
    }
    std::string result(_modified_query, 0, _iterated_len);
    if (!_qs) {
        return result;
    }
    const base::StringPiece piece = _qs.key_and_value();
    size_t rest = static_cast<size_t>(piece.data() - _query->data());
    if (_removed_current_key_value) {
        rest += piece.size();
        while (rest < _query->size() && (*_query)[rest] == '&') {
            ++rest;
        }
    }
    if (rest < _query->size()) {
        if (!result.empty()) {
            result.push_back('&');
        }
        result.append(*_query, rest, std::string::npos);
    }
    return result;
}

}  // namespace rpc
}  // namespace zelno
