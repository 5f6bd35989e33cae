#include "zelno-rpc/http_header.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include <sstream>

#include "base/logging.h"
#include "zelno-rpc/rpc_dump_meta.h"

namespace zelno {
namespace rpc {

namespace {

const size_t HEADER_MAP_INITIAL_BUCKET = 29;
const unsigned int HEADER_MAP_LOAD_FACTOR = 80;

// A whole decimal 32-bit integer, optionally signed; nothing else around it.
bool ParseInt32(const std::string& text, int* value) {
    if (text.empty()) {
        return false;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long parsed = strtol(begin, &end, 10);
    // strtol skips leading white space and accepts a lone sign; neither is a number here.
    if (errno != 0 || end != begin + text.size() || !(begin[0] == '-' || begin[0] == '+' ||
                                                      (begin[0] >= '0' && begin[0] <= '9')) ||
        parsed < INT_MIN || parsed > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

}  // namespace

HttpHeader::HttpHeader()
    : _status_code(HTTP_STATUS_OK), _method(HTTP_METHOD_GET), _version(1, 1) {}

void HttpHeader::Swap(HttpHeader& rhs) {
    _headers.swap(rhs._headers);
    _uri.Swap(rhs._uri);
    std::swap(_status_code, rhs._status_code);
    std::swap(_method, rhs._method);
    _content_type.swap(rhs._content_type);
    _unresolved_path.swap(rhs._unresolved_path);
    std::swap(_version, rhs._version);
}

void HttpHeader::Clear() {
    _headers.clear();
    _uri.Clear();
    _status_code = HTTP_STATUS_OK;
    _method = HTTP_METHOD_GET;
    _content_type.clear();
    _unresolved_path.clear();
    _version = std::make_pair(1, 1);
}

std::string& HttpHeader::GetOrAddHeader(const std::string& key) {
    if (!_headers.initialized()) {
        _headers.init(HEADER_MAP_INITIAL_BUCKET, HEADER_MAP_LOAD_FACTOR);
    }
    return _headers[key];
}

void HttpHeader::AppendHeader(const std::string& key, const base::StringPiece& value) {
    std::string& slot = GetOrAddHeader(key);
    if (slot.empty()) {
        slot.assign(value.data(), value.size());
    } else {
        slot.push_back(',');
        slot.append(value.data(), value.size());
    }
}

HttpHeader::HeaderMap HttpHeader::SerializeHeader() const {
    HeaderMap map;
    map.init(_headers.size() + 6, HEADER_MAP_LOAD_FACTOR);
    for (HeaderIterator it = HeaderBegin(); it != HeaderEnd(); ++it) {
        map[it->first] = it->second;
    }
    std::ostringstream uri;
    _uri.Print(uri);
    map[":uri"] = uri.str();
    map[":status_code"] = std::to_string(_status_code);
    map[":method"] = HttpMethod2Str(_method);
    map[":content_type"] = _content_type;
    map[":major_version"] = std::to_string(_version.first);
    map[":minor_version"] = std::to_string(_version.second);
    return map;
}

bool HttpHeader::DeserializeHeader(const HeaderMap& map) {
    bool all_applied = true;
    for (HeaderIterator it = map.begin(); it != map.end(); ++it) {
        const std::string& key = it->first;
        const std::string& value = it->second;
        if (key == ":uri") {
            URI uri;
            if (uri.SetHttpURL(value) != 0) {
                all_applied = false;
            }
            _uri = uri;
        } else if (key == ":status_code") {
            all_applied = ParseInt32(value, &_status_code) && all_applied;
        } else if (key == ":major_version") {
            all_applied = ParseInt32(value, &_version.first) && all_applied;
        } else if (key == ":minor_version") {
            all_applied = ParseInt32(value, &_version.second) && all_applied;
        } else if (key == ":method") {
            all_applied = Str2HttpMethod(value.c_str(), &_method) && all_applied;
        } else if (key == ":content_type") {
            _content_type = value;
        } else {
            if (!_headers.initialized()) {
                _headers.init(map.size(), HEADER_MAP_LOAD_FACTOR);
            }
            _headers[key] = value;
        }
    }
    return all_applied;
}

const HttpHeader& DefaultHttpHeader() {
    static const HttpHeader* const header = new HttpHeader;
    return *header;
}

bool IsCredentialHttpHeader(const base::StringPiece& name) {
    static const char* const kCredentialHeaders[] = {"authorization", "proxy-authorization",
                                                     "cookie", "set-cookie"};
    for (const char* credential : kCredentialHeaders) {
        if (name.size() == strlen(credential) &&
            strncasecmp(name.data(), credential, name.size()) == 0) {
            return true;
        }
    }
    return false;
}

const char* RedactedHttpHeaderValue() { return REDACTED_AUTHENTICATION_DATA; }

std::string RedactCredentialLines(const base::StringPiece& text) {
    std::string out;
    out.reserve(text.size());
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        end = end == base::StringPiece::npos ? text.size() : end + 1;
        const base::StringPiece line = text.substr(begin, end - begin);
        begin = end;
        const size_t colon = line.find(':');
        if (colon != base::StringPiece::npos) {
            base::StringPiece name = line.substr(0, colon);
            // A peer's malformed line may pad the name; it still names the credential.
            while (!name.empty() && (name[0] == ' ' || name[0] == '\t')) {
                name.remove_prefix(1);
            }
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
                name.remove_suffix(1);
            }
            if (IsCredentialHttpHeader(name)) {
                out.append(line.data(), colon);
                out.append(": ");
                out.append(RedactedHttpHeaderValue());
                if (line.ends_with("\r\n")) {
                    out.append("\r\n");
                } else if (line.ends_with("\n")) {
                    out.push_back('\n');
                }
                continue;
            }
        }
        out.append(line.data(), line.size());
    }
    return out;
}

}  // namespace rpc
}  // namespace zelno
