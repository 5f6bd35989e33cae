#include "zelno-rpc/policy/http_access.h"

#include <stdlib.h>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/strings/string_splitter.h"
#include "zelno-rpc/authenticator.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

DEFINE_string(http_header_of_user_ip, "",
              "http requests sent by proxies may set the client ip in http headers. When this "
              "flag is non-empty, zelno-rpc will read ip:port from the specified header for "
              "authorization and set Controller::remote_side(). Currently, support IPv4 address "
              "only.");
DEFINE_bool(skip_verify_builtin_services_access, false,
            "[Not recommended] Skip the verification of the IPs that access builtin services, "
            "which is very risky that allowing external IPs to access.");
DEFINE_string(http_trusted_proxy_addresses, "",
              "Comma-separated IPv4 addresses or a.b.c.d/n blocks of the proxies whose CLIENTIP, "
              "CLIENTIP6 and -http_header_of_user_ip headers name the real client; from any other "
              "peer those headers are ignored and the peer's own address decides.");

namespace policy {

namespace {

// An IPv4 address or a.b.c.d/n block, as host-order address and mask.
struct AddressBlock {
    uint32_t address;
    uint32_t mask;
};

bool ParseAddressBlock(const base::StringPiece& text, AddressBlock* block) {
    std::string address = text.as_string();
    int prefix_length = 32;
    const size_t slash = address.find('/');
    if (slash != std::string::npos) {
        const std::string length_text = address.substr(slash + 1);
        char* end = nullptr;
        const long parsed = strtol(length_text.c_str(), &end, 10);
        if (length_text.empty() || *end != '\0' || parsed < 0 || parsed > 32 ||
            length_text[0] == '+' || length_text[0] == '-' || length_text[0] == ' ') {
            return false;
        }
        prefix_length = static_cast<int>(parsed);
        address.resize(slash);
    }
    base::ip_t ip;
    if (address.empty() || address[0] == ' ' || base::str2ip(address.c_str(), &ip) != 0) {
        return false;
    }
    block->mask = prefix_length == 0 ? 0 : ~uint32_t(0) << (32 - prefix_length);
    block->address = ntohl(base::ip2int(ip)) & block->mask;
    return true;
}

bool IsPlainIPv4(const base::EndPoint& addr) { return !base::is_endpoint_extended(addr); }

}  // namespace

bool IsZelnoInternalIP(const base::EndPoint& addr) {
    if (!IsPlainIPv4(addr)) {
        // Only a process on this host can be a unix-socket peer.
        return base::get_endpoint_type(addr) == AF_UNIX;
    }
    const uint32_t ip = ntohl(base::ip2int(addr.ip));
    const uint32_t first = ip >> 24;
    const uint32_t second = (ip >> 16) & 0xFF;
    return first == 10 || first == 0 || first == 127 || (first == 172 && second >= 16 && second <= 31) ||
           (first == 192 && second == 168);
}

bool GetUserAddressFromHeaderImpl(const HttpHeader& headers, const std::string& header_name,
                                  base::EndPoint* user_addr) {
    const std::string* value = headers.GetHeader(header_name);
    if (value == nullptr) {
        return false;
    }
    if (value->find(':') == std::string::npos) {
        base::ip_t ip;
        if (base::str2ip(value->c_str(), &ip) != 0) {
            LOG(WARNING) << "Fail to parse ip from " << *value;
            return false;
        }
        *user_addr = base::EndPoint(ip, 0);
        return true;
    }
    base::EndPoint point;
    if (base::str2endpoint(value->c_str(), &point) != 0) {
        LOG(WARNING) << "Fail to parse ip:port from " << *value;
        return false;
    }
    *user_addr = point;
    return true;
}

bool ValidTrustedProxyAddresses(const char* flag_name, const std::string& value) {
    for (base::StringSplitter sp(value, ','); sp; ++sp) {
        AddressBlock block;
        if (!ParseAddressBlock(sp.piece(), &block)) {
            return false;
        }
    }
    return true;
}

bool IsTrustedProxy(const base::EndPoint& peer) {
    if (!IsPlainIPv4(peer)) {
        return false;
    }
    const std::string proxies = FLAGS_http_trusted_proxy_addresses;
    if (proxies.empty()) {
        return false;
    }
    const uint32_t ip = ntohl(base::ip2int(peer.ip));
    for (base::StringSplitter sp(proxies, ','); sp; ++sp) {
        AddressBlock block;
        if (ParseAddressBlock(sp.piece(), &block) && (ip & block.mask) == block.address) {
            return true;
        }
    }
    return false;
}

base::EndPoint GetClientAddress(const HttpHeader& headers, const base::EndPoint& peer) {
    const std::string header_name = FLAGS_http_header_of_user_ip;
    base::EndPoint client;
    if (!header_name.empty() && IsTrustedProxy(peer) &&
        GetUserAddressFromHeaderImpl(headers, header_name, &client)) {
        return client;
    }
    return peer;
}

bool VerifyBuiltInServiceAccess(const HttpHeader& headers, const base::EndPoint& peer) {
    if (FLAGS_skip_verify_builtin_services_access) {
        return true;
    }
    bool allowed = IsZelnoInternalIP(peer);
    if (allowed && IsTrustedProxy(peer)) {
        base::EndPoint client;
        if (GetUserAddressFromHeaderImpl(headers, "CLIENTIP", &client) ||
            GetUserAddressFromHeaderImpl(headers, "CLIENTIP6", &client)) {
            allowed = IsZelnoInternalIP(client);
        }
    }
    if (!allowed) {
        LOG(INFO) << "External ip are not allowed to access builtin services.";
    }
    return allowed;
}

bool VerifyBuiltInServiceAccess(const HttpHeader& headers, const Socket* socket) {
    return VerifyBuiltInServiceAccess(headers, socket->remote_side());
}

bool VerifyHttpCredential(const HttpHeader& headers, const base::EndPoint& peer,
                          const Authenticator* auth, AuthContext* context) {
    if (auth == nullptr) {
        return true;
    }
    const std::string* authorization = headers.GetHeader("Authorization");
    if (authorization == nullptr) {
        return false;
    }
    return auth->VerifyCredential(*authorization, GetClientAddress(headers, peer), context) == 0;
}

namespace {

const bool g_http_access_flags_are_reloadable =
    RegisterFlagValidatorOrDie(&FLAGS_skip_verify_builtin_services_access, PassValidate) &&
    RegisterFlagValidatorOrDie(&FLAGS_http_header_of_user_ip,
                               [](const char*, const std::string&) { return true; }) &&
    RegisterFlagValidatorOrDie(&FLAGS_http_trusted_proxy_addresses, ValidTrustedProxyAddresses);

}  // namespace

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
