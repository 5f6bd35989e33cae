#include "cppsdk/include/zcesdk/http/http_client.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <curl/curl.h>

#include "cppsdk/include/zcesdk/model/zce_request.h"
#include "cppsdk/include/zcesdk/util/log_util.h"
#include "cppsdk/include/zcesdk/util/ret_code.h"
#include "cppsdk/include/zcesdk/util/time_util.h"
#include "cppsdk/src/http/curl_global.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

namespace {

// Headers whose values are secrets: a sent header block is logged without them.
const char* const kSecretHeaders[] = {"authorization:", "x-zce-security-token:",
                                      "proxy-authorization:"};

// The header block with the value of every secret header replaced by "<hidden>".
std::string without_secrets(const char* text, size_t size) {
    std::string out;
    out.reserve(size);
    size_t start = 0;
    while (start < size) {
        const char* line = text + start;
        const char* line_end = static_cast<const char*>(memchr(line, '\n', size - start));
        size_t length = line_end == nullptr ? size - start : line_end - line + 1;
        bool is_secret = false;
        for (const char* name : kSecretHeaders) {
            size_t name_length = strlen(name);
            if (length >= name_length && strncasecmp(line, name, name_length) == 0) {
                out.append(line, name_length).append(" <hidden>\r\n");
                is_secret = true;
                break;
            }
        }
        if (!is_secret) {
            out.append(line, length);
        }
        start += length;
    }
    return out;
}

// libcurl's trace of a transfer, at DEBUG: informational text and header blocks; bodies and TLS
// data are left out, and so are secret header values.
int curl_debug(CURL* handle, curl_infotype kind, char* text, size_t size, void* data) {
    const char* label = nullptr;
    std::string shown;
    switch (kind) {
    case CURLINFO_TEXT:
        label = "== Info";
        shown.assign(text, size > 0 ? size - 1 : 0);
        break;
    case CURLINFO_HEADER_IN:
        label = "<= Recv header";
        shown.assign(text, size >= 2 ? size - 2 : 0);
        break;
    case CURLINFO_HEADER_OUT:
        label = "=> Send header";
        shown = without_secrets(text, size);
        shown.resize(shown.size() >= 2 ? shown.size() - 2 : 0);
        break;
    default:
        return 0;
    }
    SDK_LOG(SDK_LOG_DEBUG) << "curl:" << static_cast<void*>(handle) << " " << label << ", "
                           << shown;
    return 0;
}

bool has_content_type(const curl_slist* lines) {
    for (; lines != nullptr; lines = lines->next) {
        if (strncasecmp(lines->data, "content-type", 12) == 0 &&
            (lines->data[12] == ':' || lines->data[12] == ';')) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool transfer_never_connected(int transport_code) {
    return transport_code == CURLE_COULDNT_RESOLVE_PROXY ||
           transport_code == CURLE_COULDNT_RESOLVE_HOST || transport_code == CURLE_COULDNT_CONNECT;
}

void* HttpClient::prepare_curl(HttpRequest& request, HttpResponse* response) {
    ensure_curl_global();
    void* handle = _easy_pool != nullptr ? _easy_pool->get() : curl_easy_init();
    if (handle == nullptr) {
        return nullptr;
    }
    return prepare_curl(handle, request, response);
}

void* HttpClient::prepare_curl(void* handle, HttpRequest& request, HttpResponse* response) {
    CURL* curl = static_cast<CURL*>(handle);
    std::string url = request.generate_url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Object keys are names, not paths: "a/../b" must reach the store as written (and as signed),
    // never be folded by curl into the key "b".
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);

    ZceRequest* owner = static_cast<ZceRequest*>(request.get_father_zcerequest());
    if (request.get_is_cancelable() && owner != nullptr) {
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, owner->get_cancel_code_address());
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpClient::progress_callback);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    } else {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpClient::write_stream);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpClient::recv_header_line);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.get_timeout()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.get_connect_timeout_ms()));
    curl_easy_setopt(curl, CURLOPT_SHARE, thread_local_share());
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (_easy_pool != nullptr) {
        long connections = _options != nullptr
                               ? static_cast<long>(std::max<int64_t>(_options->curl_pool_size,
                                                                     g_curl_pool_min_size))
                               : static_cast<long>(g_curl_pool_min_size);
        curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, connections);
    }
    if (LogUtil::should_log(SDK_LOG_DEBUG)) {
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &curl_debug);
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    }
    if (_options != nullptr && _options->follow_redirects_enabled_cnts != 0) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS,
                         static_cast<long>(_options->follow_redirects_enabled_cnts));
    }
    if (_options == nullptr || _options->is_verify_ssl) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (_options != nullptr && !_options->ca_path.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAPATH, _options->ca_path.c_str());
        }
        if (_options != nullptr && !_options->ca_file.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, _options->ca_file.c_str());
        }
    } else {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (_options != nullptr && !_options->proxy_host.empty()) {
        std::string proxy = _options->proxy_protocol + "://" + _options->proxy_host;
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(_options->proxy_port));
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, _options->proxy_username.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, _options->proxy_password.c_str());
    }

    InputStream* body = request.get_input_stream();
    curl_off_t body_size = body != nullptr ? body->get_size() : 0;
    request.total_size = body_size;
    switch (request.method()) {
    case HTTP_METHOD_PUT:
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &HttpClient::read_stream);
        curl_easy_setopt(curl, CURLOPT_READDATA, &request);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, body_size);
        break;
    case HTTP_METHOD_POST:
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &HttpClient::read_stream);
        curl_easy_setopt(curl, CURLOPT_READDATA, &request);
        // libcurl would label the body a submitted form; an appended or completed object must
        // not take that as its content type.
        if (!has_content_type(request.header_list())) {
            request.append_header("Content-Type:");
        }
        break;
    case HTTP_METHOD_HEAD:
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        break;
    case HTTP_METHOD_DELETE:
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    default:
        break;
    }
    // Uploads send their body at once instead of waiting for a "100 Continue".
    request.append_header("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request.header_list());
    return handle;
}

int HttpClient::execute(HttpRequest& request, HttpResponse* response) {
    int64_t started_ms = TimeUtil::now_ms();
    void* handle = prepare_curl(request, response);
    if (handle == nullptr) {
        return RET_INIT_CURL_FAIL;
    }
    CURLcode code = curl_easy_perform(static_cast<CURL*>(handle));
    if (_easy_pool != nullptr) {
        _easy_pool->release(handle);
    } else {
        curl_easy_cleanup(static_cast<CURL*>(handle));
    }
    int64_t cost_ms = TimeUtil::now_ms() - started_ms;
    if (code == CURLE_OK) {
        SDK_LOG(SDK_LOG_INFO) << "curl:" << handle << " request finished, " << request.to_string()
                              << " status:" << response->status_code() << " cost:" << cost_ms
                              << "ms";
        return 0;
    }
    int saved_errno = errno;
    response->set_transport_code(code);
    SDK_LOG(SDK_LOG_WARN) << "curl:" << handle << " request failed, returns:(" << code << ")"
                          << curl_easy_strerror(code) << " " << request.to_string()
                          << " cost:" << cost_ms << "ms errno:" << saved_errno;
    return RET_CLIENT_ERROR;
}

size_t HttpClient::write_stream(void* data, size_t size, size_t count, void* response_data) {
    HttpResponse* response = static_cast<HttpResponse*>(response_data);
    size_t taken = response->write_body(data, size * count);
    response->transferred_size += taken;
    if (response->trans_progress_cb != nullptr) {
        response->trans_progress_cb(taken, response->transferred_size, response->total_size,
                                    response->trans_progress_data);
    }
    return taken;
}

size_t HttpClient::read_stream(void* buffer, size_t size, size_t count, void* request_data) {
    HttpRequest* request = static_cast<HttpRequest*>(request_data);
    if (request == nullptr || request->get_input_stream() == nullptr) {
        return 0;
    }
    int64_t read = request->get_input_stream()->read(static_cast<char*>(buffer),
                                                     static_cast<int64_t>(size * count));
    if (read < 0) {
        return CURL_READFUNC_ABORT;
    }
    request->transferred_size += read;
    if (request->trans_progress_cb != nullptr) {
        request->trans_progress_cb(read, request->transferred_size, request->total_size,
                                   request->trans_progress_data);
    }
    return static_cast<size_t>(read);
}

size_t HttpClient::recv_header_line(void* data, size_t size, size_t count, void* response_data) {
    HttpResponse* response = static_cast<HttpResponse*>(response_data);
    size_t length = size * count;
    std::string line(static_cast<const char*>(data), length >= 2 ? length - 2 : 0);
    return response->write_header(line) != 0 ? 0 : length;
}

int HttpClient::progress_callback(void* cancel_code, int64_t download_total,
                                  int64_t download_now, int64_t upload_total,
                                  int64_t upload_now) {
    return static_cast<std::atomic<int>*>(cancel_code)->load();
}

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
