// The access mode that a namespace's access group gives a client.
//
// The client holds one mode for the whole process: computed at mount from the namespace lookup's
// reply and recomputed from report replies. Changing operations run only in AUTH_MODE_NONE and
// AUTH_MODE_READ_WRITE; AUTH_MODE_FORBID refuses everything.

#pragma once

#include <cstdint>
#include <string_view>

#include "proto/authorization.pb.h"

namespace tovrafs {

// The host-order form (first octet in the most significant byte) of an IPv4 address given as the
// master and NodeId carry it (first octet in the least significant byte: 10.0.0.1 is 0x0100000A).
uint32_t host_order_address(uint32_t wire_address);

// The mode that `group` gives the client that mounted `ns_name` and whose address the master
// reports as `client_ip` (wire form, as above).
//
// AUTH_MODE_NONE when the group has no rules or does not list `ns_name` (exact comparison).
// Otherwise the rules are tried from the longest prefix to the shortest, rules of one prefix
// length in their order in the group, and the first that contains the address gives its mode,
// AUTH_MODE_NONE included; AUTH_MODE_NONE when none does. A rule whose CIDR text does not parse
// is skipped and logged at ERROR with its text, the parse status, the group and the namespace;
// the other rules still count.
AuthMode access_mode_from_group(const AuthGroupInfo& group, std::string_view ns_name,
                                uint32_t client_ip);

}  // namespace tovrafs
