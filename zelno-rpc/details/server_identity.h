// The identity of a server as it appears in the error texts of the calls it serves.

#pragma once

#include <string>

namespace zelno {
namespace rpc {

// Appends the identity of the server that listens on `listen_port` of this host (`local_ip`, its
// dotted text) to *text: "[ip:port]", or with `is_security_mode` "[" and the MD5 digest of
// "ip:port" as 32 uppercase hexadecimal digits, each byte low nibble first, and "]", so that the
// address does not leave the server.
void AppendServerIdentity(const char* local_ip, int listen_port, bool is_security_mode,
                          std::string* text);

}  // namespace rpc
}  // namespace zelno
