#include "cppsdk/include/zcesdk/http/http_response.h"

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/include/zcesdk/util/string_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

// An error body is a small JSON document; a larger one (a proxy's HTML page) is kept only in part
// so that a faulty peer cannot make the client hold a body of any size.
const size_t kMaxErrorBodyBytes = 1 << 20;

const std::string& empty_text() {
    static const std::string* empty = new std::string();
    return *empty;
}

}  // namespace

int HttpResponse::write_header(const std::string& line) {
    if (line.empty()) {
        return 0;
    }
    if (!_has_recv_status_line) {
        _has_recv_status_line = true;
        return parse_status_line(line);
    }
    std::string key;
    std::string value;
    int rc = parse_header_line(line, &key, &value);
    if (rc != 0) {
        return rc;
    }
    if (key == "content-length" && _body_stream != nullptr) {
        int64_t length = strtoll(value.c_str(), nullptr, 10);
        if (_body_stream->reserve(length) != 0) {
            SDK_LOGF(SDK_LOG_ERROR, "%s", stringfy_ret_code(RET_CLIENT_ERROR));
            return 0;
        }
        total_size = length;
    }
    _header[key] = value;
    return 0;
}

size_t HttpResponse::write_body(void* data, size_t size) {
    if (_status_code > 399) {
        size_t room = kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, _error_stream.size());
        _error_stream.append(static_cast<const char*>(data), std::min(room, size));
        return size;
    }
    if (_body_stream != nullptr) {
        int64_t taken = _body_stream->write(static_cast<const char*>(data), size);
        return taken < 0 ? 0 : static_cast<size_t>(taken);
    }
    return size;
}

int HttpResponse::parse_status_line(const std::string& line) {
    std::vector<std::string> parts;
    StringUtil::split(line, &parts, " ", 3);
    int status = 0;
    if (parts.size() != 3 || !StringUtil::str2int(StringUtil::trim(parts[1]), &status, 10) ||
        StringUtil::trim(parts[1]).empty()) {
        SDK_LOG(SDK_LOG_ERROR) << "status_line format error, status_line: '" << line << "'";
        return RET_SERVICE_ERROR;
    }
    _http_version = StringUtil::trim(parts[0]);
    _status_code = status;
    _reason_phrase = StringUtil::trim(parts[2]);
    return 0;
}

int HttpResponse::parse_header_line(const std::string& line, std::string* key,
                                    std::string* value) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        *key = StringUtil::lower(StringUtil::trim(line.substr(0, colon)));
        *value = StringUtil::trim(line.substr(colon + 1));
        return 0;
    }
    if (_status_code >= 300 && _status_code <= 399) {
        *key = "mock-parse-header-as-status";
        *value = "mock";
        SDK_LOG(SDK_LOG_DEBUG) << "last request has been 3xx, and try re-get status, header line: '"
                               << line << "'";
        return parse_status_line(line);
    }
    SDK_LOG(SDK_LOG_ERROR) << "parse_header_line error, header_line: '" << line << "'";
    return RET_SERVICE_ERROR;
}

void HttpResponse::reset() {
    if (_body_stream != nullptr) {
        _body_stream->seek(0);
    }
    _error_stream.clear();
    _http_version.clear();
    _status_code = 0;
    _reason_phrase.clear();
    _header.clear();
    _has_recv_status_line = false;
    _transport_code = 0;
}

const std::string& HttpResponse::header(const std::string& name) const {
    auto found = _header.find(name);
    return found == _header.end() ? empty_text() : found->second;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
