#include "proto/cidr.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cctype>
#include <string>

namespace tovrafs {

namespace {

uint32_t prefix_mask(int prefix_length) {
    // A shift by 32 is undefined, and prefix 0 must mask nothing.
    return prefix_length == 0 ? 0 : ~uint32_t{0} << (32 - prefix_length);
}

base::Status cidr_error(const char* message) {
    return base::Status(EINVAL, base::StringPiece(message));
}

bool parse_address(std::string_view text, uint32_t* host_order_address) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    // inet_pton reads up to a terminating zero: a zero byte inside the text would hide its rest.
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string terminated(text);
    in_addr address;
    if (inet_pton(AF_INET, terminated.c_str(), &address) != 1) {
        return false;
    }
    *host_order_address = ntohl(address.s_addr);
    return true;
}

}  // namespace

base::Status parse_cidr(std::string_view text, CidrRange* range) {
    if (text.empty() || text.back() == '/') {
        return cidr_error("invalid cidr or empty");
    }
    const size_t slash = text.find('/');
    uint32_t address = 0;
    if (!parse_address(text.substr(0, slash), &address)) {
        return cidr_error("invalid cidr ip");
    }
    int prefix_length = 32;
    if (slash != std::string_view::npos) {
        prefix_length = 0;
        for (const char c : text.substr(slash + 1)) {
            if (c < '0' || c > '9') {
                return cidr_error("invalid cidr bit");
            }
            prefix_length = prefix_length * 10 + (c - '0');
            if (prefix_length > 31) {
                return cidr_error("invalid cidr bit");
            }
        }
        if ((address & ~prefix_mask(prefix_length)) != 0) {
            return cidr_error("cidr range do not match bit");
        }
    }
    range->address = address;
    range->prefix_length = prefix_length;
    return base::Status::OK();
}

bool cidr_contains(const CidrRange& range, uint32_t host_order_address) {
    return ((range.address ^ host_order_address) & prefix_mask(range.prefix_length)) == 0;
}

}  // namespace tovrafs
