#include "base/endpoint.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ostream>

#include <gflags/gflags.h>

#include "base/extended_endpoint.h"
#include "base/logging.h"
#include "base/memory/leaky_singleton.h"

DEFINE_bool(reuse_port, false, "turn on support for SO_REUSEPORT socket option.");
DEFINE_bool(reuse_uds_path, false, "remove unix domain socket file before listen to it");

// The organisation's internal domain, cut off the names that reverse lookups return. A build may
// set it, for example -DTOVRA_INTERNAL_DOMAIN_SUFFIX='".corp.tovr"'; empty cuts nothing.
#ifndef TOVRA_INTERNAL_DOMAIN_SUFFIX
#define TOVRA_INTERNAL_DOMAIN_SUFFIX ""
#endif

namespace base {

using details::ExtendedEndPoint;

// ---- The value ----

EndPoint::EndPoint(ip_t ip2, int port2) : ip(ip2), port(port2) {
    if (port == EXTENDED_ENDPOINT_PORT) {
        CHECK(0) << "EndPoint construct with value that points to an extended EndPoint";
        ip = IP_ANY;
        port = 0;
    }
}

void EndPoint::copy_extended(const EndPoint& rhs) {
    ExtendedEndPoint* eep = ExtendedEndPoint::address(rhs);
    if (eep != nullptr) {
        eep->inc_ref();
    } else {
        ip = IP_ANY;
        port = 0;
    }
}

void EndPoint::release_extended() {
    ExtendedEndPoint* eep = ExtendedEndPoint::address(*this);
    if (eep != nullptr) {
        eep->dec_ref();
    }
}

EndPoint& EndPoint::operator=(const EndPoint& rhs) {
    if (this == &rhs) {
        return *this;
    }
    // The copy takes its reference before this endpoint drops its own, so assigning an endpoint
    // that shares this one's record never lets the record go.
    EndPoint copy(rhs);
    reset();
    ip = copy.ip;
    port = copy.port;
    copy.ip = IP_ANY;
    copy.port = 0;
    return *this;
}

std::ostream& operator<<(std::ostream& os, const EndPoint& point) {
    return os << endpoint2str(point).c_str();
}

// ---- Text and numbers ----

int str2ip(const char* ip_str, ip_t* ip) {
    if (ip_str == nullptr) {
        return -1;
    }
    while (isspace(static_cast<unsigned char>(*ip_str))) {
        ++ip_str;
    }
    ip_t parsed;
    if (inet_pton(AF_INET, ip_str, &parsed) != 1) {
        return -1;
    }
    *ip = parsed;
    return 0;
}

IPStr ip2str(ip_t ip) {
    IPStr str;
    if (inet_ntop(AF_INET, &ip, str._buf, sizeof(str._buf)) == nullptr) {
        str._buf[0] = '\0';
    }
    return str;
}

namespace {

// The port behind a colon: decimal digits (strtol), then nothing but white space, within
// 0..65535.
bool ParsePort(const char* text, int* port) {
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (end == text || errno == ERANGE) {
        return false;
    }
    for (; *end != '\0'; ++end) {
        if (!isspace(static_cast<unsigned char>(*end))) {
            return false;
        }
    }
    if (value < 0 || value > 65535) {
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

// Copies the text before the first colon into host (host_size bytes with the terminator) and
// returns the position of the text behind the colon; null when no colon comes in time.
const char* SplitHostAndPort(const char* str, char* host, size_t host_size) {
    size_t i = 0;
    for (; i + 1 < host_size && str[i] != '\0' && str[i] != ':'; ++i) {
        host[i] = str[i];
    }
    if (str[i] != ':') {
        return nullptr;
    }
    host[i] = '\0';
    return str + i + 1;
}

}  // namespace

int str2endpoint(const char* str, EndPoint* point) {
    if (str == nullptr) {
        return -1;
    }
    if (ExtendedEndPoint::create(StringPiece(str), point) == 0) {
        return 0;
    }
    char host[64];
    const char* port_text = SplitHostAndPort(str, host, sizeof(host));
    if (port_text == nullptr) {
        return -1;
    }
    ip_t ip;
    int port = 0;
    if (str2ip(host, &ip) != 0 || !ParsePort(port_text, &port)) {
        return -1;
    }
    *point = EndPoint(ip, port);
    return 0;
}

int str2endpoint(const char* ip_str, int port, EndPoint* point) {
    if (ip_str == nullptr) {
        return -1;
    }
    if (ExtendedEndPoint::create(StringPiece(ip_str), port, point) == 0) {
        return 0;
    }
    ip_t ip;
    if (str2ip(ip_str, &ip) != 0 || port < 0 || port > 65535) {
        return -1;
    }
    *point = EndPoint(ip, port);
    return 0;
}

EndPointStr endpoint2str(const EndPoint& point) {
    EndPointStr str;
    str._buf[0] = '\0';
    if (is_endpoint_extended(point)) {
        ExtendedEndPoint* eep = ExtendedEndPoint::address(point);
        if (eep != nullptr) {
            eep->to(&str);
        }
        return str;
    }
    char ip_text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &point.ip, ip_text, sizeof(ip_text)) == nullptr) {
        return str;
    }
    snprintf(str._buf, sizeof(str._buf), "%s:%d", ip_text, point.port);
    return str;
}

int hostname2ip(const char* hostname, ip_t* ip) {
    char name[256];
    if (hostname == nullptr) {
        if (gethostname(name, sizeof(name)) < 0) {
            return -1;
        }
        name[sizeof(name) - 1] = '\0';
        hostname = name;
    }
    while (isspace(static_cast<unsigned char>(*hostname))) {
        ++hostname;
    }
    char work[1024];
    hostent entry;
    hostent* result = nullptr;
    int error = 0;
    if (gethostbyname_r(hostname, &entry, work, sizeof(work), &result, &error) != 0 ||
        result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr) {
        return -1;
    }
    memcpy(ip, result->h_addr_list[0], sizeof(*ip));
    return 0;
}

namespace {

// Cuts the internal domain suffix off a host name.
void CutInternalDomain(char* host) {
    const char suffix[] = TOVRA_INTERNAL_DOMAIN_SUFFIX;
    const size_t suffix_length = sizeof(suffix) - 1;
    const size_t length = strlen(host);
    if (suffix_length > 0 && length > suffix_length &&
        strcmp(host + length - suffix_length, suffix) == 0) {
        host[length - suffix_length] = '\0';
    }
}

}  // namespace

int ip2hostname(ip_t ip, char* host, size_t host_len) {
    if (host == nullptr || host_len == 0) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr = ip;
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof(address), host, host_len,
                    nullptr, 0, NI_NAMEREQD) != 0) {
        return -1;
    }
    CutInternalDomain(host);
    return 0;
}

int ip2hostname(ip_t ip, std::string* host) {
    char buffer[128];
    if (ip2hostname(ip, buffer, sizeof(buffer)) != 0) {
        return -1;
    }
    host->assign(buffer);
    return 0;
}

int hostname2endpoint(const char* str, EndPoint* point) {
    if (str == nullptr) {
        return -1;
    }
    char host[63];
    const char* port_text = SplitHostAndPort(str, host, sizeof(host));
    if (port_text == nullptr) {
        return -1;
    }
    ip_t ip;
    int port = 0;
    if (hostname2ip(host, &ip) != 0 || !ParsePort(port_text, &port)) {
        return -1;
    }
    *point = EndPoint(ip, port);
    return 0;
}

int hostname2endpoint(const char* name, int port, EndPoint* point) {
    ip_t ip;
    if (hostname2ip(name, &ip) != 0 || port < 0 || port > 65535) {
        return -1;
    }
    *point = EndPoint(ip, port);
    return 0;
}

int endpoint2hostname(const EndPoint& point, char* host, size_t host_len) {
    if (is_endpoint_extended(point)) {
        ExtendedEndPoint* eep = ExtendedEndPoint::address(point);
        if (eep == nullptr) {
            return -1;
        }
        return eep->to_hostname(host, host_len);
    }
    if (ip2hostname(point.ip, host, host_len) != 0) {
        return -1;
    }
    const size_t length = strlen(host);
    if (length + 1 < host_len) {
        snprintf(host + length, host_len - length, ":%d", point.port);
    }
    return 0;
}

int endpoint2hostname(const EndPoint& point, std::string* host) {
    char buffer[256];
    if (endpoint2hostname(point, buffer, sizeof(buffer)) != 0) {
        return -1;
    }
    host->assign(buffer);
    return 0;
}

int endpoint2sockaddr(const EndPoint& point, sockaddr_storage* ss, socklen_t* size) {
    memset(ss, 0, sizeof(*ss));
    if (is_endpoint_extended(point)) {
        ExtendedEndPoint* eep = ExtendedEndPoint::address(point);
        if (eep == nullptr) {
            return -1;
        }
        const socklen_t length = eep->to(ss);
        if (size != nullptr) {
            *size = length;
        }
        return 0;
    }
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_addr = point.ip;
    in->sin_port = htons(static_cast<uint16_t>(point.port));
    if (size != nullptr) {
        *size = sizeof(*in);
    }
    return 0;
}

int sockaddr2endpoint(sockaddr_storage* ss, socklen_t size, EndPoint* point) {
    if (ss->ss_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(ss);
        *point = EndPoint(in->sin_addr, ntohs(in->sin_port));
        return 0;
    }
    return ExtendedEndPoint::create(ss, size, point);
}

sa_family_t get_endpoint_type(const EndPoint& point) {
    if (!is_endpoint_extended(point)) {
        return AF_INET;
    }
    ExtendedEndPoint* eep = ExtendedEndPoint::address(point);
    return eep != nullptr ? eep->family() : 0;
}

// ---- This machine ----

namespace {

struct MyAddressInfo {
    char my_hostname[256];
    ip_t my_ip;
    IPStr my_ip_str;

    MyAddressInfo() {
        my_ip = IP_ANY;
        if (gethostname(my_hostname, sizeof(my_hostname)) < 0) {
            my_hostname[0] = '\0';
        } else {
            my_hostname[sizeof(my_hostname) - 1] = '\0';
            if (hostname2ip(my_hostname, &my_ip) != 0) {
                my_ip = IP_ANY;
            }
        }
        my_ip_str = ip2str(my_ip);
    }
};

}  // namespace

ip_t my_ip() { return get_leaky_singleton<MyAddressInfo>()->my_ip; }

const char* my_ip_cstr() { return get_leaky_singleton<MyAddressInfo>()->my_ip_str.c_str(); }

const char* my_hostname() { return get_leaky_singleton<MyAddressInfo>()->my_hostname; }

}  // namespace base
