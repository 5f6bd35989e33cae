// The CIDR text of an access rule (`AuthInfo.cidr`, `CidrList.cidr_infos`): an IPv4 address in
// dotted-decimal form naming one address, or an address, "/" and a prefix length from 0 to 31
// naming a network. A single address is written without "/": "a.b.c.d/32" is refused.

#pragma once

#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace tovrafs {

struct CidrRange {
    // The network address in host byte order: the first octet in the most significant byte.
    uint32_t address = 0;
    // 32 for a single address.
    int prefix_length = 32;
};

// Parses `text` and fills *range. A failure has code EINVAL (22) and one of the messages "invalid
// cidr or empty" (empty text, or a text ending in "/"), "invalid cidr ip" (the part before any "/"
// is not an address as inet_pton accepts it, leading white space aside; a zero byte in it counts
// as not an address), "invalid cidr bit" (the part after the first "/" is not a decimal number
// from 0 to 31) or "cidr range do not match bit" (the address has a one beyond the prefix);
// *range is then untouched. Logs nothing.
base::Status parse_cidr(std::string_view text, CidrRange* range);

// True when `host_order_address` lies in `range`; a prefix length of 0 matches every address.
bool cidr_contains(const CidrRange& range, uint32_t host_order_address);

}  // namespace tovrafs
