// ZceResponse: the base of every SDK response. After each completed transfer it reads the
// store's id headers and the status, and either records the error reply (a JSON body with
// "code", "message" and "requestId", kept in a ServiceException) or lets the subclass read the
// successful reply through do_handle_chain().
//
// Outcomes, by status_code(): 0 for a success; the HTTP status of an error reply (code from its
// body, "UnknownError" without body); 1000 with "MalformedJson" for an error body of the wrong
// shape, "Check HTTP status error" for a status below 200, "InvalidContent" for a successful body
// of the wrong shape; 1001 with "HttpExecuteFailure" when no reply came. A response is used by
// one send at a time; store errors never throw.

#pragma once

#include <string>

#include "cppsdk/include/zcesdk/http/http_response.h"
#include "cppsdk/include/zcesdk/model/service_request.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class ServiceException {
public:
    const std::string& code() const { return _code; }
    const std::string& message() const { return _message; }
    const std::string& request_id() const { return _request_id; }
    void set_code(const std::string& code) { _code = code; }
    void set_message(const std::string& message) { _message = message; }
    void set_request_id(const std::string& request_id) { _request_id = request_id; }

private:
    std::string _code;
    std::string _request_id;
    std::string _message;
};

class ZceResponse : public ServiceRequest {
public:
    ZceResponse() {}
    ~ZceResponse() override;
    ZceResponse(const ZceResponse&) = delete;
    ZceResponse& operator=(const ZceResponse&) = delete;

    // Reads a completed transfer: clears the previous error, copies "x-zce-request-id",
    // "x-zce-debug-id", "x-zce-request-code-str" and "x-zce-content-crc32", then records the
    // error reply (status 400 or more), 1000 for a status below 200, or runs do_handle_chain().
    void handle_response(HttpResponse& response);
    // Records an error reply with status and its JSON body.
    void set_error_by_json(int status_code, const std::string& body);

    // Creates the error when there is none; sets its code, message and request id (this
    // response's) and the status.
    void set_error(int status, const std::string& code, const std::string& message);
    void clear_error();
    bool is_ok() const { return _error == nullptr; }
    bool is_fail() const { return _error != nullptr; }
    int status_code() const { return _status_code; }
    // The error, or a shared empty one when there is none.
    const ServiceException& error() const;

    const std::string& request_id() const { return _request_id; }
    const std::string& debug_id() const { return _debug_id; }
    const std::string& request_code_str() const { return _request_code_str; }
    const std::string& content_crc32() const { return _content_crc32; }

    HttpResponse* mutable_http_response() { return &_http_response; }
    // The body stream of the HTTP response (borrowed).
    void set_output_stream(OutputStream* stream) { _http_response.set_output_stream(stream); }

protected:
    // Reads a successful reply (status 200 to 399); the base reads nothing.
    virtual void do_handle_chain(HttpResponse& response) {}

private:
    std::string _request_id;
    std::string _debug_id;
    std::string _request_code_str;
    int _status_code = 0;
    ServiceException* _error = nullptr;
    HttpResponse _http_response;
    std::string _content_crc32;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
