// The host's IPv4 addresses and endpoint lists with host-name resolution. Addresses are in_addr
// values in network byte order, 0 meaning none. Reentrant; name resolution uses the reentrant
// resolver call.

#pragma once

#include <netinet/in.h>

#include <set>
#include <string>
#include <vector>

#include "base/endpoint.h"

namespace tovrafs {

// The address of the first interface, in the system's interface list, that has an IPv4 address
// and is not named "lo"; 0 when there is none.
in_addr_t get_host_ip();

// The IPv4 address of the named interface (the name is cut to 15 characters); 0 when it has none.
in_addr_t get_host_ip_by_interface(const char* name);

// Tries the comma-separated interface names in order, then every other interface with an IPv4
// address that is not "lo", in the system's order; the first address found, or 0.
in_addr_t get_host_ip(const char* interfaces);

// Adds to out the endpoints that "host:port" stands for: one for a dotted IPv4 address, every
// resolved address for a host name. 0, or 22 for a text without a port (logged "invalid addrs ")
// or a name that does not resolve.
int parse_ip_or_hostname(const std::string& text, std::set<base::EndPoint>* out);

// Replaces out with the endpoints of a comma-separated list (empty items skipped, failing items
// skipped), each once, in base::EndPoint order. 0, or 22 when no endpoint is left.
int parse_endpoint(const std::string& text, std::vector<base::EndPoint>* out);

}  // namespace tovrafs
