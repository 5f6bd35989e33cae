#include "naming-lib/src/trevik_util.h"

#include <arpa/inet.h>
#include <ares.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <memory>

namespace trevik {
namespace {

std::string& SiteDomainSuffix() {
    static std::string suffix;
    return suffix;
}

}  // namespace

void set_site_domain_suffix(const std::string& suffix) { SiteDomainSuffix() = suffix; }

}  // namespace trevik

std::string trevik_trim(const std::string* text) {
    if (text == nullptr) {
        return std::string();
    }
    const size_t begin = text->find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return std::string();
    }
    const size_t end = text->find_last_not_of(" \t");
    return text->substr(begin, end - begin + 1);
}

void trevik_parse_string_with_delim(const std::string& text, std::list<std::string>* output,
                                    const char* delim) {
    if (output == nullptr || delim == nullptr) {
        return;
    }
    const std::string trimmed = trevik_trim(&text);
    // The historical buffer held 1023 bytes and a terminator: what lies beyond is not looked at.
    const std::string head = trimmed.substr(0, 1023);
    size_t start = 0;
    while (start <= head.size()) {
        size_t end = head.find_first_of(delim, start);
        if (end == std::string::npos) {
            end = head.size();
        }
        if (end > start) {
            output->push_back(head.substr(start, end - start));
        }
        start = end + 1;
    }
}

int trevik_get_kv_from_string(const std::string& src, const char* delim, std::string* key,
                              std::string* value) {
    if (delim == nullptr || key == nullptr || value == nullptr) {
        return -1;
    }
    const size_t at = src.find_first_of(delim);
    if (at == std::string::npos) {
        return -1;
    }
    *key = src.substr(0, at);
    *value = src.substr(at + 1);
    return 0;
}

void trevik_sleep_ms(unsigned milliseconds) {
    timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

bool is_service_name_legal(std::string service_name) { return !service_name.empty(); }

std::string zns_hostip_pton(uint32_t ip) {
    char text[16];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>(ip >> 24),
             static_cast<int>((ip >> 16) & 255), static_cast<int>((ip >> 8) & 255),
             static_cast<int>(ip & 255));
    return text;
}

bool get_host_name(std::string* host) {
    if (host == nullptr) {
        return false;
    }
    char name[256];
    if (gethostname(name, sizeof(name)) != 0) {
        return false;
    }
    name[sizeof(name) - 1] = '\0';
    std::string text(name);
    const std::string& suffix = trevik::SiteDomainSuffix();
    if (!suffix.empty()) {
        const size_t at = text.find(suffix);
        if (at != std::string::npos) {
            text.resize(at);
        }
    }
    *host = text;
    return true;
}

std::string zns_get_default_gateway_from(const char* path) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        return std::string();
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);
    char line[256];
    if (fgets(line, sizeof(line), file) == nullptr) {
        return std::string();
    }
    while (fgets(line, sizeof(line), file) != nullptr) {
        const char* p = line;
        while (*p != '\0' && *p != ' ' && *p != '\t') {
            ++p;
        }
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        unsigned long destination = 0;
        unsigned long gateway = 0;
        if (sscanf(p, "%lx%lx", &destination, &gateway) != 2) {
            continue;
        }
        if (destination == 0 && gateway != 0) {
            // The kernel writes the address in network order as it lies in memory.
            const uint32_t address = static_cast<uint32_t>(gateway);
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) {
                return std::string();
            }
            return text;
        }
    }
    return std::string();
}

std::string zns_get_default_gateway() { return zns_get_default_gateway_from("/proc/net/route"); }

bool zns_string_start_with(const std::string& src, const std::string& start) {
    if (start.empty() || start.size() > src.size()) {
        return false;
    }
    return src.compare(0, start.size(), start) == 0;
}

std::string to_string(int value) { return std::to_string(value); }

size_t get_timestamp_ms() {
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<size_t>(now.tv_sec) * 1000 + static_cast<size_t>(now.tv_usec) / 1000;
}

namespace {

struct async_dns {
    char hostname[256];
    char ip_str[16];
    bool done;
    int status;
};

void async_addrinfo4_callback(void* arg, int status, int timeouts, hostent* host) {
    async_dns* ad = static_cast<async_dns*>(arg);
    ad->done = false;
    ad->status = status;
    if (status == ARES_SUCCESS && host != nullptr && host->h_addr_list != nullptr &&
        host->h_addr_list[0] != nullptr) {
        if (inet_ntop(AF_INET, host->h_addr_list[0], ad->ip_str, sizeof(ad->ip_str)) != nullptr) {
            ad->done = true;
        }
    }
}

// One wait for c-ares's sockets, through poll so that descriptors of any number work.
int dns_is_resolved(async_dns* ad, ares_channel& channel, int left_time) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds[count].fd = sockets[i];
        fds[count].events = events;
        fds[count].revents = 0;
        ++count;
    }
    if (count > 0) {
        poll(fds, count, left_time < 0 ? 0 : left_time);
    }
    for (nfds_t i = 0; i < count; ++i) {
        const ares_socket_t readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP))
                                           ? fds[i].fd : ARES_SOCKET_BAD;
        const ares_socket_t writable = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_process_fd(channel, readable, writable);
    }
    if (count == 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    return (ad->status == ARES_SUCCESS && ad->done) ? 0 : -21;
}

void CopyOut(const char* from, char* to, int to_len) {
    if (to_len <= 0) return;
    const size_t limit = static_cast<size_t>(to_len) - 1;
    const size_t n = strnlen(from, limit);
    memcpy(to, from, n);
    to[n] = '\0';
}

struct AresLibrary {
    AresLibrary() { ok = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS; }
    bool ok;
};

}  // namespace

int async_gethostipbyname(const char* hostname, char* ip_str, int ip_str_len, int left_time) {
    if (hostname == nullptr || ip_str == nullptr) {
        return -21;
    }
    if (inet_addr(hostname) != INADDR_NONE) {
        CopyOut(hostname, ip_str, ip_str_len);
        return 0;
    }
    static AresLibrary library;
    if (!library.ok) {
        return -21;
    }
    std::unique_ptr<async_dns> ad(new async_dns());
    memset(ad.get(), 0, sizeof(async_dns));
    snprintf(ad->hostname, sizeof(ad->hostname), "%s", hostname);
    ad->done = false;
    ad->status = -1;
    ares_channel channel;
    if (ares_init(&channel) != ARES_SUCCESS) {
        return -21;
    }
    ares_gethostbyname(channel, ad->hostname, AF_INET, async_addrinfo4_callback, ad.get());
    int rc = -21;
    if (ad->status == ARES_SUCCESS && ad->done) {
        rc = 0;
    } else if (ad->status == -1) {
        rc = dns_is_resolved(ad.get(), channel, left_time);
    }
    // Destroying the channel runs a pending callback with a cancelled status, while ad still lives.
    ares_destroy(channel);
    if (rc == 0) {
        CopyOut(ad->ip_str, ip_str, ip_str_len);
    }
    return rc;
}
