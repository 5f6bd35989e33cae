// Who may reach what over HTTP, as far as it follows from the peer's address and the request's
// header: private-range peers, client addresses named by proxies, and the access rule of the
// built-in pages. Pure functions of their arguments and the flags below (read at every use); any
// thread.
//
// A header that names the client (CLIENTIP, CLIENTIP6, the one named by http_header_of_user_ip)
// is believed only from a peer listed in http_trusted_proxy_addresses; from anybody else it is
// ignored and the peer's own address decides, so a client cannot claim another address.

#pragma once

#include <string>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "zelno-rpc/http_header.h"

namespace zelno {
namespace rpc {

class AuthContext;
class Authenticator;
class Socket;

DECLARE_string(http_header_of_user_ip);              // header naming the client behind a proxy
DECLARE_bool(skip_verify_builtin_services_access);   // built-in pages open to every peer
DECLARE_string(http_trusted_proxy_addresses);        // proxies whose client headers are believed

namespace policy {

// True for the private and local IPv4 ranges 10/8, 0/8, 127/8, 172.16/12 and 192.168/16, and for
// unix-socket peers; false for IPv6 peers.
bool IsZelnoInternalIP(const base::EndPoint& addr);

// The address a header names: "a.b.c.d" (port 0) or "a.b.c.d:port". False when the header is
// absent or does not parse (logged at WARNING); *user_addr is written only on success.
bool GetUserAddressFromHeaderImpl(const HttpHeader& headers, const std::string& header_name,
                                  base::EndPoint* user_addr);

// Whether `peer` is listed in http_trusted_proxy_addresses (IPv4 addresses and a.b.c.d/n blocks,
// separated by commas).
bool IsTrustedProxy(const base::EndPoint& peer);

// The client of a request that came from `peer`: the address in the header named by
// http_header_of_user_ip when that flag is set, the peer is a trusted proxy and the header names
// an address; otherwise the peer.
base::EndPoint GetClientAddress(const HttpHeader& headers, const base::EndPoint& peer);

// May a request from `peer` reach a built-in page: only internal peers may (unless
// skip_verify_builtin_services_access), and when the peer is a trusted proxy, the client it names
// in CLIENTIP (else CLIENTIP6) must be internal too. A refusal is logged at INFO.
bool VerifyBuiltInServiceAccess(const HttpHeader& headers, const base::EndPoint& peer);
// The same for the peer of `socket`.
bool VerifyBuiltInServiceAccess(const HttpHeader& headers, const Socket* socket);

// The credential check of a connection's first request that came from `peer`: passes when
// `auth` is null; otherwise the request must carry an Authorization field, which `auth` verifies
// for the client address (GetClientAddress) and records into `context` (may be null).
bool VerifyHttpCredential(const HttpHeader& headers, const base::EndPoint& peer,
                          const Authenticator* auth, AuthContext* context);

// Whether a text is a valid value of http_trusted_proxy_addresses.
bool ValidTrustedProxyAddresses(const char* flag_name, const std::string& value);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
