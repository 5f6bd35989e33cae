// base::EndPoint: the network address value of the system, 8 bytes copied by value.
//
// Normally an IPv4 address and a port. IPv6 addresses and unix-domain socket paths do not fit:
// they live in shared, reference-counted records (base/extended_endpoint.h), and the endpoint
// then holds the record's 32-bit id with the marker port EXTENDED_ENDPOINT_PORT. Copying such an
// endpoint takes a reference, and equal addresses share one record, so == and hashing work on
// every form.
//
// Text forms: "1.2.3.4:80", "[::1]:80" and "unix:/path/to/socket".
//
// Endpoints are values: any thread may copy, compare and destroy them. Parsers and lookups
// return 0 on success and -1 on failure; on failure the output endpoint is left as it was.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <functional>
#include <iosfwd>
#include <string>

#include <gflags/gflags_declare.h>

DECLARE_bool(reuse_port);      // SO_REUSEPORT on listening sockets (default false)
DECLARE_bool(reuse_uds_path);  // remove a unix socket's file before listening (default false)

namespace base {

// An IPv4 address in network byte order.
typedef struct in_addr ip_t;

static const ip_t IP_ANY = {INADDR_ANY};
static const ip_t IP_NONE = {INADDR_NONE};

// The port that marks an endpoint whose ip field holds the id of an extended record.
static const int EXTENDED_ENDPOINT_PORT = 123456789;

inline in_addr_t ip2int(ip_t ip) { return ip.s_addr; }
inline ip_t int2ip(in_addr_t ip_value) {
    ip_t ip;
    ip.s_addr = ip_value;
    return ip;
}

// The dotted text of an IPv4 address.
struct IPStr {
    const char* c_str() const { return _buf; }
    char _buf[INET_ADDRSTRLEN];
};

// The text of an endpoint: room for "unix:" and the longest unix path.
struct EndPointStr {
    const char* c_str() const { return _buf; }
    char _buf[114];
};

struct EndPoint {
    // IP_ANY:0.
    EndPoint() : ip(IP_ANY), port(0) {}
    // port EXTENDED_ENDPOINT_PORT is refused with a FATAL log, giving IP_ANY:0.
    EndPoint(ip_t ip, int port);
    // For an extended endpoint takes one more reference on its record.
    EndPoint(const EndPoint& rhs) : ip(rhs.ip), port(rhs.port) {
        if (port == EXTENDED_ENDPOINT_PORT) {
            copy_extended(rhs);
        }
    }
    ~EndPoint() { reset(); }
    EndPoint& operator=(const EndPoint& rhs);

    // Releases the record of an extended endpoint; the endpoint becomes IP_ANY:0.
    void reset() {
        if (port == EXTENDED_ENDPOINT_PORT) {
            release_extended();
        }
        ip = IP_ANY;
        port = 0;
    }

    ip_t ip;
    int port;

private:
    void copy_extended(const EndPoint& rhs);
    void release_extended();
};

// By ip as an unsigned 32-bit value of the stored word, then by port.
inline bool operator<(const EndPoint& a, const EndPoint& b) {
    return a.ip.s_addr != b.ip.s_addr ? a.ip.s_addr < b.ip.s_addr : a.port < b.port;
}
inline bool operator==(const EndPoint& a, const EndPoint& b) {
    return a.ip.s_addr == b.ip.s_addr && a.port == b.port;
}
inline bool operator!=(const EndPoint& a, const EndPoint& b) { return !(a == b); }

// ---- Text and numbers ----

// A dotted IPv4 address after optional leading white space. Null fails.
int str2ip(const char* ip_str, ip_t* ip);
IPStr ip2str(ip_t ip);

// "unix:path", "[ipv6]:port" or "a.b.c.d:port" (white space may follow the port).
int str2endpoint(const char* str, EndPoint* point);
// "unix:path" (port ignored), "[ipv6]" or a dotted IPv4 address, with 0 <= port <= 65535.
int str2endpoint(const char* ip_str, int port, EndPoint* point);

// "a.b.c.d:port", "unix:path" or "[ipv6]:port"; empty for an endpoint whose record is gone.
EndPointStr endpoint2str(const EndPoint& point);

// The first IPv4 address of a host name (null: this machine's name), after optional leading
// white space.
int hostname2ip(const char* hostname, ip_t* ip);

// The name of an address by reverse lookup, with the build's internal domain suffix cut off.
// Null or zero-length output fails with errno EINVAL.
int ip2hostname(ip_t ip, char* host, size_t host_len);
int ip2hostname(ip_t ip, std::string* host);

// "host:port" with at most 62 characters of host name.
int hostname2endpoint(const char* str, EndPoint* point);
int hostname2endpoint(const char* name, int port, EndPoint* point);

// The host name of the address and ":port" when room is left; "unix:path" for a unix endpoint.
int endpoint2hostname(const EndPoint& point, char* host, size_t host_len);
int endpoint2hostname(const EndPoint& point, std::string* host);

// The socket address of an endpoint (the storage is zeroed first); size, when not null,
// receives its length.
int endpoint2sockaddr(const EndPoint& point, sockaddr_storage* ss, socklen_t* size = nullptr);

// An endpoint from a socket address of family AF_INET, AF_INET6 or AF_UNIX (an unnamed unix
// address of size 2 gives the empty path).
int sockaddr2endpoint(sockaddr_storage* ss, socklen_t size, EndPoint* point);

// AF_INET, AF_INET6 or AF_UNIX; 0 for an endpoint whose record is gone.
sa_family_t get_endpoint_type(const EndPoint& point);

inline bool is_endpoint_extended(const EndPoint& point) {
    return point.port == EXTENDED_ENDPOINT_PORT;
}

// This machine's host name (empty when gethostname fails), its address (IP_ANY when it cannot be
// resolved) and the address's text; computed once per process.
ip_t my_ip();
const char* my_ip_cstr();
const char* my_hostname();

std::ostream& operator<<(std::ostream& os, const EndPoint& point);

}  // namespace base

namespace std {

template <>
struct hash<base::EndPoint> {
    size_t operator()(const base::EndPoint& point) const {
        return static_cast<size_t>(point.ip.s_addr) * 101 + static_cast<size_t>(point.port);
    }
};

}  // namespace std
