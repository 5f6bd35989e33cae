// What http-parser knows but does not export: the names of its parser types, states and header
// states (for diagnostics), the class of characters it accepts in URLs, and where in a message a
// failed parse stopped. The tables follow the state numbering of http-parser 2.9, the version the
// build links (checked at compile time; a test checks the numbering against the library).
//
// Everything here is a pure function of its arguments.

#pragma once

#include <http_parser.h>

#include <ostream>

#include "zelno-rpc/http_method.h"

namespace zelno {
namespace rpc {

// "HTTP_REQUEST", "HTTP_RESPONSE", "HTTP_BOTH", or "UNKNOWN".
const char* http_parser_type_name(unsigned int type);
// The parser state's name, as "s_req_path", or "UNKNOWN".
const char* http_parser_state_name(unsigned int state);
// The header state's name, as "h_content_length", or "UNKNOWN".
const char* http_parser_header_state_name(unsigned int header_state);

// The HttpMethod of a method number of http-parser, whose numbering differs from HttpMethod's
// from 16 on and has methods HttpMethod lacks (BIND, REBIND, UNBIND, ACL, LINK, UNLINK, SOURCE):
// false for those.
bool HttpMethodFromParserMethod(unsigned int parser_method, HttpMethod* method);

// Whether http-parser accepts the byte in a URL: tab, form feed, the printable characters 33 to
// 126 but '#' and '?', and every byte of 128 or above. Space is not one.
bool is_url_char(unsigned char c);

// The parser failed after it had read the request target with its query: the bytes were an HTTP
// request line, malformed only further on (a version, a header, the body).
bool is_failed_after_queries(const http_parser* parser);

// The parser failed after it had read an HTTP version: the bytes were an HTTP message start line,
// malformed only further on.
bool is_failed_after_http_version(const http_parser* parser);

}  // namespace rpc
}  // namespace zelno

// One line: "{type=... flags=`F_CHUNKED|...' state=... header_state=... http_errno=`...'
// index=N nread=N content_length=N http_major=N http_minor=N [status_code=N] [method=...]
// upgrade=0|1 data=0x...}"; the status code is left out for requests, the method for responses.
std::ostream& operator<<(std::ostream& os, const http_parser& parser);
