// ZceRequest: the base of every SDK request. It writes itself into an HttpRequest for each
// attempt: the subclass's own method, parameters, headers and body, then a request id, the path
// and the headers a caller added.
//
// A request and its response belong to the thread that sends them; only the cancel code may be
// stored from another thread while the transfer runs.

#pragma once

#include <atomic>
#include <string>

#include "cppsdk/include/zcesdk/common.h"
#include "cppsdk/include/zcesdk/http/http_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class ZceRequest {
public:
    ZceRequest() {}
    virtual ~ZceRequest() {}
    ZceRequest(const ZceRequest&) = delete;
    ZceRequest& operator=(const ZceRequest&) = delete;

    // The path the request addresses ("/" for the base).
    virtual std::string get_uri() const { return "/"; }
    // The path when the host does (cname_enabled true) or does not name the bucket.
    virtual std::string get_uri(bool cname_enabled) const { return "/"; }
    // Adds the operation's method, parameters, headers and body; 0 or an SDK code.
    virtual int build_command_specific(HttpRequest* request) { return 0; }
    virtual bool is_object_request() const { return false; }

    // Fills request for one attempt: build_command_specific() (its non-zero result is returned at
    // once), "x-zce-request-id" (a lower-case random UUID made on the first build and kept for
    // every later attempt), the path, then the caller's headers in name order. 0 on success;
    // 1007 (RET_ILLEGAL_ARGUMENT) when a header value holds a line break, which the request
    // must not carry.
    int build_http_request(HttpRequest* request, bool cname_enabled);

    // Sets an extra header sent with every attempt, replacing an earlier value of that name; an
    // empty value is sent as the bare name.
    void set_request_header(const std::string& key, const std::string& value) {
        _headers[key] = value;
    }
    const StringMap& request_headers() const { return _headers; }
    const std::string& request_id() const { return _request_id; }

    void set_bucket_name(const std::string& bucket_name) { _bucket_name = bucket_name; }
    const std::string& bucket_name() const { return _bucket_name; }

    // A cancelable request sent by a client that allows cancelling stops its transfer as soon as
    // its cancel code becomes non-zero.
    void set_request_iscancelable(bool is_cancelable) { _is_cancelable = is_cancelable; }
    bool get_request_iscancelable() const { return _is_cancelable; }
    void set_cancel_code(int code) { _cancel_code.store(code); }
    std::atomic<int>* get_cancel_code_address() { return &_cancel_code; }

private:
    StringMap _headers;
    std::string _request_id;
    std::string _bucket_name;
    bool _is_cancelable = false;
    std::atomic<int> _cancel_code{0};
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
