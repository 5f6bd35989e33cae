// The debugging printout of whole serialised HTTP/1.x messages that the http protocol writes to
// standard error while http_verbose is on. Credentials (Authorization, Proxy-Authorization,
// Cookie, Set-Cookie) are never printed: their values show as "<redacted>".

#pragma once

#include "base/iobuf.h"

namespace zelno {
namespace rpc {
namespace policy {

// Prints one serialised message to standard error: a title ("[HTTP REQUEST @<ip>]" or
// "[HTTP RESPONSE @<ip>]"), the head line by line after "> ", and the body after it, cut to
// http_verbose_max_body_length bytes with "<skipped N bytes>" when `has_content`.
void PrintMessage(const base::IOBuf& inbuf, bool request_or_response, bool has_content);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
