#include "cppsdk/include/zcesdk/http/http_request.h"

#include <string.h>

#include <curl/curl.h>

#include <vector>

#include "cppsdk/include/zcesdk/util/string_util.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

// The query parameter a presigned URL carries its authorization in.
const char kPresignParameter[] = "authorization";

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string join_url(const HttpRequest& request, bool hide_presign) {
    std::string url = request.protocol() + "://" + request.host() +
                      StringUtil::url_encode(request.uri(), false);
    const char* separator = "?";
    for (const auto& parameter : request.parameters()) {
        url.append(separator).append(parameter.first);
        separator = "&";
        if (parameter.second.empty()) {
            continue;
        }
        url.append("=");
        if (hide_presign && parameter.first == kPresignParameter) {
            url.append("<hidden>");
        } else {
            url.append(StringUtil::url_encode(parameter.second, true));
        }
    }
    return url;
}

}  // namespace

const char* method_str(HttpMethod method) {
    switch (method) {
    case HTTP_METHOD_PUT:
        return "PUT";
    case HTTP_METHOD_GET:
        return "GET";
    case HTTP_METHOD_POST:
        return "POST";
    case HTTP_METHOD_HEAD:
        return "HEAD";
    case HTTP_METHOD_DELETE:
        return "DELETE";
    default:
        return "UNKNOWN";
    }
}

HttpRequest::HttpRequest() {}

HttpRequest::~HttpRequest() { curl_slist_free_all(_header_list); }

bool HttpRequest::set_endpoint(const std::string& endpoint, const ClientOptions& options,
                               const std::string& bucket_name) {
    _endpoint = endpoint;
    size_t scheme_end = endpoint.find("://");
    if (scheme_end == std::string::npos) {
        _protocol = "http";
        _host = endpoint;
        if (options.zns_use_https) {
            _protocol = "https";
            size_t colon = _host.find(':');
            if (colon != std::string::npos) {
                _host.replace(colon, colon + 5, ":8443");
            }
        }
    } else {
        _protocol = endpoint.substr(0, scheme_end);
        _host = endpoint.substr(scheme_end + 3);
    }
    size_t slash = _host.find('/');
    if (slash != std::string::npos) {
        _host.resize(slash);
    }

    if (!options.cname_enabled && options.auto_cname_enabled && !bucket_name.empty()) {
        std::vector<std::string> labels;
        StringUtil::split(_host, &labels, ".");
        bool is_official = ends_with(_host, g_official_doamin_end);
        bool is_service_command = bucket_name == g_service_bucket_mock;
        if (labels.size() == 3 && is_official && !is_service_command) {
            _host = bucket_name + "." + _host;
            return true;
        }
        if (labels.size() == 4 && is_service_command) {
            if (is_official) {
                _host = labels[1] + "." + labels[2] + "." + labels[3];
            }
            return false;
        }
        if (labels.size() == 4) {
            return is_official && labels[0] == bucket_name;
        }
        return false;
    }
    return options.cname_enabled;
}

void HttpRequest::append_header(const char* line) {
    _header_list = curl_slist_append(_header_list, line);
}

void HttpRequest::append_header(const std::string& key, const std::string& value) {
    std::string line = value.empty() ? key + ";" : key + ":" + value;
    append_header(line.c_str());
}

void HttpRequest::append_header(const std::string& key, long long value) {
    append_header(key, std::to_string(value));
}

void HttpRequest::add_parameter(const std::string& key, const std::string& value) {
    _parameters[key] = value;
}

void HttpRequest::add_parameter(const std::string& key, long value) {
    _parameters[key] = std::to_string(value);
}

std::string HttpRequest::generate_url() const { return join_url(*this, false); }

std::string HttpRequest::to_string() const {
    return std::string(method_str(_method)) + " " + join_url(*this, true);
}

void HttpRequest::reset() {
    if (_in_stream != nullptr) {
        _in_stream->seek(0);
        _in_stream = nullptr;
    }
    curl_slist_free_all(_header_list);
    _header_list = nullptr;
    _parameters.clear();
    _endpoint.clear();
    _protocol.clear();
    _host.clear();
    _uri.clear();
}

bool HttpRequest::has_header_line_containing(const char* text) const {
    for (const curl_slist* line = _header_list; line != nullptr; line = line->next) {
        if (strstr(line->data, text) != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
