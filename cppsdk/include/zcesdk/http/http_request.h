// HttpRequest: what one attempt of an SDK request sends: endpoint, path, query parameters, header
// lines, method, time limits and body stream.
//
// The client fills one record per attempt (endpoint, time limits, common headers), the request
// object adds its path, parameters and headers, the signer reads it and adds its own headers, and
// the transport turns it into a transfer. A record belongs to the thread that runs its transfer.

#pragma once

#include <string>

#include "cppsdk/include/zcesdk/client_options.h"
#include "cppsdk/include/zcesdk/common.h"
#include "cppsdk/include/zcesdk/http/http_service_data.h"
#include "cppsdk/include/zcesdk/io/stream.h"

struct curl_slist;

namespace zelno {
namespace zobs {
namespace cppsdk {

class HttpRequest : public HttpServiceData {
public:
    HttpRequest();
    virtual ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Fills the protocol and host from endpoint and decides the addressing: returns true when the
    // host names the bucket (the bucket was put in front of an official three-label host, the
    // host already starts with it, or the options' cname_enabled), so that the path leaves the
    // bucket out.
    bool set_endpoint(const std::string& endpoint, const ClientOptions& options,
                      const std::string& bucket_name);

    // Appends the line unchanged.
    void append_header(const char* line);
    // Appends "key:value", or "key;" for an empty value (how the transport sends an empty header).
    void append_header(const std::string& key, const std::string& value);
    void append_header(const std::string& key, long long value);
    // Sets a query parameter, replacing an earlier value of that name.
    void add_parameter(const std::string& key, const std::string& value);
    void add_parameter(const std::string& key, long value);

    void set_uri(const std::string& uri) { _uri = uri; }
    void set_method(HttpMethod method) { _method = method; }
    void set_timeout(int seconds) { _timeout = seconds; }
    void set_connect_timeout_ms(int milliseconds) { _connect_timeout_ms = milliseconds; }
    // Borrowed; never deleted here.
    void set_input_stream(InputStream* stream) { _in_stream = stream; }
    virtual void set_is_post_object_request(bool is_post_object_request) {
        _is_post_object_request = is_post_object_request;
    }
    void set_is_cancelable(bool is_cancelable) { _is_cancelable = is_cancelable; }
    // The request object (a ZceRequest) whose cancel code the transfer watches.
    void set_father_zcerequest(void* request) { _father_zcerequest = request; }

    // protocol "://" host, the path percent-encoded with "/" kept, then "?" and the parameters in
    // name order joined by "&": a bare name for an empty value, else name "=" and the value
    // percent-encoded with "/" encoded.
    std::string generate_url() const;
    // The method and the URL for log lines, with the value of a presigned "authorization"
    // parameter left out.
    std::string to_string() const;
    // Prepares the record to be filled again: seeks the body stream back to 0 and drops it, frees
    // the header lines, clears parameters, endpoint, protocol, host and path. Method, time
    // limits, flags, owning request and progress fields stay.
    void reset();

    InputStream* get_input_stream() const { return _in_stream; }
    curl_slist* header_list() const { return _header_list; }
    const std::string& host() const { return _host; }
    const std::string& protocol() const { return _protocol; }
    const std::string& endpoint() const { return _endpoint; }
    const std::string& uri() const { return _uri; }
    const StringMap& parameters() const { return _parameters; }
    HttpMethod method() const { return _method; }
    int get_timeout() const { return _timeout; }
    int get_connect_timeout_ms() const { return _connect_timeout_ms; }
    bool is_post_object_request() const { return _is_post_object_request; }
    bool get_is_cancelable() const { return _is_cancelable; }
    void* get_father_zcerequest() const { return _father_zcerequest; }
    // True when one header line contains text (the copy requests are told apart this way).
    bool has_header_line_containing(const char* text) const;

private:
    InputStream* _in_stream = nullptr;
    std::string _endpoint;
    std::string _protocol;
    std::string _host;
    std::string _uri;
    curl_slist* _header_list = nullptr;
    StringMap _parameters;
    HttpMethod _method = HTTP_METHOD_INVALID;
    int _timeout = 30;
    int _connect_timeout_ms = 10000;
    bool _is_post_object_request = false;
    bool _is_cancelable = false;
    void* _father_zcerequest = nullptr;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
