#include "base/extended_endpoint.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string_view>
#include <unordered_set>

#include "base/logging.h"
#include "base/memory/leaky_singleton.h"

namespace base {
namespace details {

// The live records by address. A record is in the set from its creation until its last release
// (or until a new record for the same address replaces it while it is being released).
class GlobalEndPointSet {
public:
    GlobalEndPointSet() { pthread_mutex_init(&_mutex, nullptr); }

    // The live record equal to fresh with one more reference, or fresh itself once inserted.
    ExtendedEndPoint* insert_or_share(ExtendedEndPoint* fresh) {
        pthread_mutex_lock(&_mutex);
        auto it = _set.find(fresh);
        if (it == _set.end()) {
            _set.insert(fresh);
            pthread_mutex_unlock(&_mutex);
            return fresh;
        }
        ExtendedEndPoint* existing = *it;
        int64_t count = existing->_ref_count.load(std::memory_order_relaxed);
        while (count > 0 && !existing->_ref_count.compare_exchange_weak(
                                count, count + 1, std::memory_order_relaxed)) {
        }
        if (count > 0) {
            pthread_mutex_unlock(&_mutex);
            return existing;
        }
        // The existing record is on its way back to the pool; it will find itself replaced.
        _set.erase(it);
        _set.insert(fresh);
        pthread_mutex_unlock(&_mutex);
        return fresh;
    }

    // Removes eep if the set holds this very record for its address.
    void erase(ExtendedEndPoint* eep) {
        pthread_mutex_lock(&_mutex);
        auto it = _set.find(eep);
        if (it != _set.end() && *it == eep) {
            _set.erase(it);
        }
        pthread_mutex_unlock(&_mutex);
    }

private:
    struct Hash {
        size_t operator()(const ExtendedEndPoint* eep) const { return eep->_hash; }
    };
    struct Equal {
        bool operator()(const ExtendedEndPoint* a, const ExtendedEndPoint* b) const {
            return a->_socklen == b->_socklen && memcmp(&a->_u, &b->_u, a->_socklen) == 0;
        }
    };

    pthread_mutex_t _mutex;
    std::unordered_set<ExtendedEndPoint*, Hash, Equal> _set;
};

namespace {

StringPiece TrimWhitespace(StringPiece text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text[0]))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isspace(static_cast<unsigned char>(text[text.size() - 1]))) {
        text.remove_suffix(1);
    }
    return text;
}

const char kUnixPrefix[] = "unix:";
const size_t kUnixPrefixLength = sizeof(kUnixPrefix) - 1;
// Characters of the longest IPv6 text, without the terminating zero.
const size_t kMaxIPv6Text = INET6_ADDRSTRLEN - 1;

}  // namespace

ExtendedEndPoint* ExtendedEndPoint::new_extended_endpoint(sa_family_t family) {
    ResourceId<ExtendedEndPoint> id;
    ExtendedEndPoint* eep = ResourcePool<ExtendedEndPoint>::get_resource(&id);
    if (eep == nullptr) {
        return nullptr;
    }
    eep->_ref_count.store(1, std::memory_order_relaxed);
    eep->_id = id;
    eep->_hash = 0;
    eep->_socklen = 0;
    memset(&eep->_u, 0, sizeof(eep->_u));
    eep->_u.sa.sa_family = family;
    return eep;
}

void ExtendedEndPoint::return_to_pool() {
    _ref_count.store(0, std::memory_order_relaxed);
    _u.sa.sa_family = AF_UNSPEC;
    ResourcePool<ExtendedEndPoint>::return_resource(_id);
}

int ExtendedEndPoint::dedup_and_embed(EndPoint* point) {
    _hash = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(&_u), _socklen));
    ExtendedEndPoint* eep = get_leaky_singleton<GlobalEndPointSet>()->insert_or_share(this);
    if (eep != this) {
        return_to_pool();
    }
    if ((eep->_id.value >> 32) != 0) {
        CHECK(0 == eep->_id.value >> 32) << "ResourceId beyond index";
        eep->dec_ref();
        return -1;
    }
    point->reset();
    point->ip = int2ip(static_cast<in_addr_t>(eep->_id.value));
    point->port = EXTENDED_ENDPOINT_PORT;
    return 0;
}

int ExtendedEndPoint::create(StringPiece text, int port, EndPoint* point) {
    text = TrimWhitespace(text);
    if (text.empty()) {
        return -1;
    }
    ExtendedEndPoint* eep = nullptr;
    if (text[0] == '[' && static_cast<unsigned int>(port) <= 65535) {
        if (text[text.size() - 1] != ']' || text.size() == 2 || text.size() - 2 > kMaxIPv6Text) {
            return -1;
        }
        char address_text[INET6_ADDRSTRLEN];
        memcpy(address_text, text.data() + 1, text.size() - 2);
        address_text[text.size() - 2] = '\0';
        in6_addr address;
        if (inet_pton(AF_INET6, address_text, &address) != 1) {
            return -1;
        }
        eep = new_extended_endpoint(AF_INET6);
        if (eep == nullptr) {
            return -1;
        }
        eep->_u.in6.sin6_port = htons(static_cast<uint16_t>(port));
        eep->_u.in6.sin6_addr = address;
        eep->_socklen = sizeof(sockaddr_in6);
    } else if (text.starts_with(kUnixPrefix)) {
        const StringPiece path = text.substr(kUnixPrefixLength);
        if (path.empty() || path.size() >= UDS_PATH_SIZE) {
            return -1;
        }
        eep = new_extended_endpoint(AF_UNIX);
        if (eep == nullptr) {
            return -1;
        }
        memcpy(eep->_u.un.sun_path, path.data(), path.size());
        eep->_u.un.sun_path[path.size()] = '\0';
        eep->_socklen = offsetof(sockaddr_un, sun_path) + path.size() + 1;
    } else {
        return -1;
    }
    return eep->dedup_and_embed(point);
}

int ExtendedEndPoint::create(StringPiece text, EndPoint* point) {
    text = TrimWhitespace(text);
    if (text.empty()) {
        return -1;
    }
    if (text[0] != '[') {
        if (text.starts_with(kUnixPrefix)) {
            return create(text, EXTENDED_ENDPOINT_PORT, point);
        }
        return -1;
    }
    // "[address]:port": a closing bracket that is not the second character, then ':' and at
    // least one more character.
    const size_t close = text.find(']');
    if (close == StringPiece::npos || close == 1 || close + 2 >= text.size() ||
        text[close + 1] != ':') {
        return -1;
    }
    const StringPiece port_text = text.substr(close + 2);
    if (port_text.size() > 5) {
        return -1;
    }
    int port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        port = port * 10 + (c - '0');
    }
    return create(text.substr(0, close + 1), port, point);
}

int ExtendedEndPoint::create(const sockaddr_storage* ss, socklen_t size, EndPoint* point) {
    const sa_family_t family = ss->ss_family;
    if ((family != AF_UNIX && family != AF_INET6) || size > sizeof(sockaddr_un) ||
        size < sizeof(sa_family_t)) {
        return -1;
    }
    if (family == AF_INET6 && size < sizeof(sockaddr_in6)) {
        return -1;
    }
    ExtendedEndPoint* eep = new_extended_endpoint(family);
    if (eep == nullptr) {
        return -1;
    }
    memcpy(&eep->_u, ss, size);
    eep->_socklen = size;
    return eep->dedup_and_embed(point);
}

ExtendedEndPoint* ExtendedEndPoint::address(const EndPoint& point) {
    if (!is_endpoint_extended(point)) {
        return nullptr;
    }
    ExtendedEndPoint* eep = ResourcePool<ExtendedEndPoint>::address_resource(
        ResourceId<ExtendedEndPoint>{ip2int(point.ip)});
    CHECK(eep) << "fail to address ExtendedEndPoint from EndPoint";
    return eep;
}

void ExtendedEndPoint::inc_ref() {
    const int64_t old_ref = _ref_count.fetch_add(1, std::memory_order_relaxed);
    CHECK(old_ref >= 1) << "ExtendedEndPoint has unexpected reference " << old_ref;
}

void ExtendedEndPoint::dec_ref() {
    // Acquire as well: the thread that frees the record must see every other holder's last use.
    const int64_t old_ref = _ref_count.fetch_sub(1, std::memory_order_acq_rel);
    CHECK(old_ref >= 1) << "ExtendedEndPoint has unexpected reference " << old_ref;
    if (old_ref == 1) {
        get_leaky_singleton<GlobalEndPointSet>()->erase(this);
        _u.sa.sa_family = AF_UNSPEC;
        ResourcePool<ExtendedEndPoint>::return_resource(_id);
    }
}

socklen_t ExtendedEndPoint::to(sockaddr_storage* ss) const {
    memcpy(ss, &_u, _socklen);
    return _socklen;
}

void ExtendedEndPoint::to(EndPointStr* str) const {
    str->_buf[0] = '\0';
    if (family() == AF_UNIX) {
        snprintf(str->_buf, sizeof(str->_buf), "unix:%s", _u.un.sun_path);
    } else if (family() == AF_INET6) {
        char text[INET6_ADDRSTRLEN];
        const char* ret = inet_ntop(AF_INET6, &_u.in6.sin6_addr, text, sizeof(text));
        CHECK(ret) << "fail to do inet_ntop";
        if (ret != nullptr) {
            snprintf(str->_buf, sizeof(str->_buf), "[%s]:%d", text, ntohs(_u.in6.sin6_port));
        }
    } else {
        CHECK(0) << "family " << family() << " not supported";
    }
}

int ExtendedEndPoint::to_hostname(char* host, size_t host_len) const {
    if (family() == AF_UNIX) {
        snprintf(host, host_len, "unix:%s", _u.un.sun_path);
        return 0;
    }
    if (family() == AF_INET6) {
        sockaddr_in6 address = _u.in6;
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof(address), host,
                        host_len, nullptr, 0, NI_NAMEREQD) != 0) {
            return -1;
        }
        const size_t length = strlen(host);
        if (length + 1 < host_len) {
            snprintf(host + length, host_len - length, ":%d", ntohs(_u.in6.sin6_port));
        }
        return 0;
    }
    CHECK(0) << "family " << family() << " not supported";
    return -1;
}

}  // namespace details
}  // namespace base
