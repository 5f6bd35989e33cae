#include "common/host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "base/logging.h"

namespace tovrafs {

namespace {

// Names of the interfaces with an IPv4 address other than "lo", in the system's order.
std::vector<std::string> list_ipv4_interfaces() {
    std::vector<std::string> names;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return names;
    }
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
            strcmp(it->ifa_name, "lo") == 0) {
            continue;
        }
        names.push_back(it->ifa_name);
    }
    freeifaddrs(list);
    return names;
}

}  // namespace

in_addr_t get_host_ip_by_interface(const char* name) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const int rc = ioctl(fd, SIOCGIFADDR, &request);
    close(fd);
    if (rc != 0 || request.ifr_addr.sa_family != AF_INET) {
        return 0;
    }
    return reinterpret_cast<struct sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr;
}

in_addr_t get_host_ip() {
    for (const std::string& name : list_ipv4_interfaces()) {
        const in_addr_t ip = get_host_ip_by_interface(name.c_str());
        if (ip != 0) {
            return ip;
        }
    }
    return 0;
}

in_addr_t get_host_ip(const char* interfaces) {
    std::vector<std::string> candidates;
    std::set<std::string> seen;
    const std::string text = interfaces != nullptr ? interfaces : "";
    size_t begin = 0;
    while (true) {
        const size_t comma = text.find(',', begin);
        const std::string name = text.substr(begin, comma == std::string::npos ? std::string::npos
                                                                               : comma - begin);
        if (!name.empty() && seen.insert(name).second) {
            candidates.push_back(name);
        }
        if (comma == std::string::npos) {
            break;
        }
        begin = comma + 1;
    }
    for (const std::string& name : list_ipv4_interfaces()) {
        if (seen.insert(name).second) {
            candidates.push_back(name);
        }
    }
    for (const std::string& name : candidates) {
        const in_addr_t ip = get_host_ip_by_interface(name.c_str());
        if (ip != 0) {
            return ip;
        }
    }
    return 0;
}

int parse_ip_or_hostname(const std::string& text, std::set<base::EndPoint>* out) {
    char host[256];
    int port = 0;
    if (sscanf(text.c_str(), "%255[^:]%*[:]%d", host, &port) != 2 || port < 0 || port > 65535) {
        LOG(ERROR) << "invalid addrs " << text;
        return EINVAL;
    }
    base::ip_t ip;
    if (inet_pton(AF_INET, host, &ip) == 1) {
        out->insert(base::EndPoint(ip, port));
        return 0;
    }
    struct hostent entry;
    struct hostent* result = nullptr;
    char work[4096];
    int resolve_errno = 0;
    if (gethostbyname_r(host, &entry, work, sizeof(work), &result, &resolve_errno) != 0 ||
        result == nullptr || result->h_addrtype != AF_INET) {
        return EINVAL;
    }
    std::ostringstream resolved;
    for (char** address = result->h_addr_list; *address != nullptr; ++address) {
        base::ip_t resolved_ip;
        memcpy(&resolved_ip, *address, sizeof(resolved_ip));
        const base::EndPoint point(resolved_ip, port);
        out->insert(point);
        resolved << ' ' << base::endpoint2str(point).c_str();
    }
    LOG(INFO) << text << " refresh " << host << " addrs:" << resolved.str();
    return 0;
}

int parse_endpoint(const std::string& text, std::vector<base::EndPoint>* out) {
    out->clear();
    std::set<base::EndPoint> endpoints;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t comma = text.find(',', begin);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        if (comma > begin || text.find(',') == std::string::npos) {
            parse_ip_or_hostname(text.substr(begin, comma - begin), &endpoints);
        }
        begin = comma + 1;
    }
    out->assign(endpoints.begin(), endpoints.end());
    if (out->empty()) {
        LOG(WARNING) << " gethostbyname failed, host: " << text;
        return EINVAL;
    }
    return 0;
}

}  // namespace tovrafs
