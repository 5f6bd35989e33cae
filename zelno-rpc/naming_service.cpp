#include "zelno-rpc/naming_service.h"

#include <cxxabi.h>
#include <stdlib.h>
#include <string.h>

#include <typeinfo>

namespace zelno {
namespace rpc {

bool operator<(const ServerNode& a, const ServerNode& b) {
    // The stored word, not the dotted text: on a little-endian host the last octet weighs most.
    const uint32_t a_ip = a.addr.ip.s_addr;
    const uint32_t b_ip = b.addr.ip.s_addr;
    if (a_ip != b_ip) {
        return a_ip < b_ip;
    }
    if (a.addr.port != b.addr.port) {
        return a.addr.port < b.addr.port;
    }
    const size_t common = std::min(a.tag.size(), b.tag.size());
    const int byte_order = memcmp(a.tag.data(), b.tag.data(), common);
    if (byte_order != 0) {
        return byte_order < 0;
    }
    return a.tag.size() < b.tag.size();
}

std::ostream& operator<<(std::ostream& os, const ServerNode& node) {
    os << base::endpoint2str(node.addr).c_str();
    if (!node.tag.empty()) {
        os << "(tag=" << node.tag << ')';
    }
    return os;
}

void NamingService::Describe(std::ostream& os, const DescribeOptions&) const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    os << (status == 0 && demangled != nullptr ? demangled : mangled);
    free(demangled);
}

}  // namespace rpc
}  // namespace zelno
