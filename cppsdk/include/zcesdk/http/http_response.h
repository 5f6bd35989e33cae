// HttpResponse: what came back for one attempt of an SDK request: the status line, the headers by
// lower-cased name, and the body: into the body stream for a successful reply, into an error
// buffer for a reply with status 400 or more.
//
// The transport feeds every received header line and body chunk in; the response classes read
// it afterwards. A record belongs to the thread that runs its transfer. Before a repeat its owner
// calls reset().

#pragma once

#include <string>

#include "cppsdk/include/zcesdk/common.h"
#include "cppsdk/include/zcesdk/http/http_service_data.h"
#include "cppsdk/include/zcesdk/io/stream.h"

namespace zelno {
namespace zobs {
namespace cppsdk {

class HttpResponse : public HttpServiceData {
public:
    HttpResponse() {}
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    // Where the body of a successful reply goes; borrowed, may be null (the body is dropped).
    void set_output_stream(OutputStream* stream) { _body_stream = stream; }
    OutputStream* output_stream() const { return _body_stream; }

    // Takes one received header line without its line end: the status line first, then headers.
    // 0 to go on; another value (1000 for a malformed line) stops the transfer.
    int write_header(const std::string& line);
    // Takes a body chunk; returns the bytes taken (fewer fails the transfer).
    size_t write_body(void* data, size_t size);
    // 0, or 1000 (RET_SERVICE_ERROR) when the line is not "<version> <status> <reason>".
    int parse_status_line(const std::string& line);
    // Splits "name: value" at its first ":" (name trimmed and lower-cased, value trimmed); 0 or
    // 1000. A line without ":" after a redirection status is the next reply's status line.
    int parse_header_line(const std::string& line, std::string* key, std::string* value);

    // Makes the record ready for another attempt: seeks the body stream back to 0, empties the
    // error body, clears version, status, reason, headers, the status-line flag and the
    // transport code.
    void reset();

    // The body collected for a reply with status 400 or more (at most its first MiB).
    const std::string& get_error_message() const { return _error_stream; }
    int status_code() const { return _status_code; }
    const std::string& http_version() const { return _http_version; }
    const std::string& reason_phrase() const { return _reason_phrase; }
    const StringMap& header() const { return _header; }
    // The value stored under the lower-cased name, or an empty text.
    const std::string& header(const std::string& name) const;

    // The transport's code for a transfer that failed (a libcurl code), 0 when a reply came.
    int transport_code() const { return _transport_code; }
    void set_transport_code(int code) { _transport_code = code; }

private:
    OutputStream* _body_stream = nullptr;
    std::string _error_stream;
    std::string _http_version;
    int _status_code = 0;
    std::string _reason_phrase;
    StringMap _header;
    bool _has_recv_status_line = false;
    int _transport_code = 0;
};

}  // namespace cppsdk
}  // namespace zobs
}  // namespace zelno
