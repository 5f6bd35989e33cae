#include "zulib/zu_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/errno.h"
#include "zulib/zu_call_record.h"
#include "zulib/zu_log.h"

char zu_ipaccess_grant[257];

using zulib::Record;

namespace {

#define ZU_NET_ERR errno, berror(errno)

// The port and address fields of an address as stored, for the failure records.
void AddressFields(const sockaddr* sa, socklen_t len, int* family, int* port, unsigned* addr) {
    *family = 0;
    *port = 0;
    *addr = 0;
    if (sa == nullptr) {
        return;
    }
    *family = sa->sa_family;
    if (len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
        *port = in->sin_port;
        *addr = in->sin_addr.s_addr;
    }
}

}  // namespace

int zu_socket(int family, int type, int protocol) {
    const int rc = socket(family, type, protocol);
    if (rc < 0) {
        Record("socket(%d,%d,%d) call failed.error[%d] info is %s.", family, type, protocol,
               ZU_NET_ERR);
    }
    return rc;
}

int zu_connect(int sockfd, const sockaddr* sa, socklen_t addrlen) {
    const int rc = connect(sockfd, sa, addrlen);
    if (rc < 0) {
        int family, port;
        unsigned addr;
        AddressFields(sa, addrlen, &family, &port, &addr);
        Record("connect(%d,<%d,%d,%u>,%d) call failed.error[%d] info is %s.", sockfd, family, port,
               addr, static_cast<int>(addrlen), ZU_NET_ERR);
    }
    return rc;
}

int zu_bind(int sockfd, const sockaddr* myaddr, socklen_t addrlen) {
    const int rc = bind(sockfd, myaddr, addrlen);
    if (rc < 0) {
        int family, port;
        unsigned addr;
        AddressFields(myaddr, addrlen, &family, &port, &addr);
        Record("bind(%d,<%d,%d,%u>,%d) call failed.error[%d] info is %s.", sockfd, family, port,
               addr, static_cast<int>(addrlen), ZU_NET_ERR);
    }
    return rc;
}

int zu_listen(int sockfd, int backlog) {
    const int rc = listen(sockfd, backlog);
    if (rc < 0) {
        Record("listen(%d,%d) call failed.error[%d] info is %s.", sockfd, backlog, ZU_NET_ERR);
    }
    return rc;
}

int zu_getsockname(int sockfd, sockaddr* sa, socklen_t* addrlen) {
    const int rc = getsockname(sockfd, sa, addrlen);
    if (rc < 0) {
        Record("getsockname(%d) call failed.error[%d] info is %s.", sockfd, ZU_NET_ERR);
    }
    return rc;
}

int zu_getpeername(int sockfd, sockaddr* sa, socklen_t* addrlen) {
    const int rc = getpeername(sockfd, sa, addrlen);
    if (rc < 0) {
        Record("getpeername(%d) call failed.error[%d] info is %s.\n", sockfd, ZU_NET_ERR);
    }
    return rc;
}

int zu_setsockopt(int sockfd, int level, int optname, const void* optval, socklen_t optlen) {
    const int rc = setsockopt(sockfd, level, optname, optval, optlen);
    if (rc < 0) {
        Record("setsockopt(%d,%d,%d) call failed.error[%d] info is %s.", sockfd, level, optname,
               ZU_NET_ERR);
    }
    return rc;
}

int zu_getsockopt(int sockfd, int level, int optname, void* optval, socklen_t* optlen) {
    const int rc = getsockopt(sockfd, level, optname, optval, optlen);
    if (rc < 0) {
        Record("getsockopt(%d,%d,%d) call failed.error[%d] info is %s.", sockfd, level, optname,
               ZU_NET_ERR);
    }
    return rc;
}

int zu_shutdown(int sockid, int howto) {
    const int rc = shutdown(sockid, howto);
    if (rc < 0) {
        Record("shutdown(%d,%d) call failed.error[%d] info is %s.", sockid, howto, ZU_NET_ERR);
    }
    return rc;
}

ssize_t zu_recv(int sockfd, void* buf, size_t len, int flags) {
    const ssize_t rc = recv(sockfd, buf, len, flags);
    if (rc < 0) {
        Record("recv(%d,%ld,%d) call failed.error[%d] info is %s.", sockfd,
               static_cast<long>(len), flags, ZU_NET_ERR);
    }
    return rc;
}

ssize_t zu_send(int sockfd, const void* buf, size_t len, int flags) {
    const ssize_t rc = send(sockfd, buf, len, flags | MSG_NOSIGNAL);
    if (rc < 0) {
        Record("send(%d,%ld,%d) call failed.error[%d] info is %s.", sockfd,
               static_cast<long>(len), flags, ZU_NET_ERR);
    }
    return rc;
}

int zu_gethostname(char* name, size_t len) {
    const int rc = gethostname(name, len);
    if (rc < 0) {
        Record("gethostname(%ld) call failed.error[%d] info is %s.", static_cast<long>(len),
               ZU_NET_ERR);
    }
    return rc;
}

int zu_getservbyname_r(const char* name, const char* proto, servent* result_buf, char* buf,
                       size_t buflen, servent** result) {
    const int rc = getservbyname_r(name, proto, result_buf, buf, buflen, result);
    if (rc != 0) {
        errno = rc;
        Record("getservbyname_r(%s,%s) call failed.error[%d] info is %s.", name, proto,
               ZU_NET_ERR);
    }
    return rc;
}

int zu_getservbyport_r(int port, const char* proto, servent* result_buf, char* buf, size_t buflen,
                       servent** result) {
    const int rc = getservbyport_r(port, proto, result_buf, buf, buflen, result);
    if (rc != 0) {
        errno = rc;
        Record("getservbyport_r(%d,%s) call failed.error[%d] info is %s.", port, proto,
               ZU_NET_ERR);
    }
    return rc;
}

int zu_sclose(int fd) { return close(fd); }

int zu_gethostbyname_r(const char* hostname, hostent* result_buf, char* buf, int buflen,
                       hostent** result, int* h_err) {
    *h_err = 0;
    *result = nullptr;
    const int rc = gethostbyname_r(hostname, result_buf, buf, buflen, result, h_err);
    // The C library may leave a stale resolver code in *h_err beside a found entry (the files
    // source does for "localhost"), so an entry counts as success.
    if (rc != 0 || *result == nullptr) {
        if (*h_err == 0) *h_err = HOST_NOT_FOUND;
        Record("gethostbyname_r(%s) call failed.return value is %d,error[%d] info is %s", hostname,
               rc, *h_err, hstrerror(*h_err));
        return -1;
    }
    *h_err = 0;
    return 0;
}

int zu_select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval* timeout) {
    int rc;
    do {
        rc = select(nfds, readfds, writefds, exceptfds, timeout);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        Record("select() call error.error[%d] info is %s", ZU_NET_ERR);
    } else if (rc == 0) {
        errno = ETIMEDOUT;
    }
    return rc;
}

int zu_poll(pollfd* fdarray, unsigned int nfds, int timeout) {
    const int64_t start_ms = base::monotonic_time_ms();
    int rc = poll(fdarray, nfds, timeout);
    while (rc < 0 && errno == EINTR) {
        int left = timeout;
        if (timeout >= 0) {
            const int64_t elapsed = base::monotonic_time_ms() - start_ms;
            if (elapsed >= timeout) {
                errno = ETIMEDOUT;
                return 0;
            }
            left = static_cast<int>(timeout - elapsed);
        }
        rc = poll(fdarray, nfds, left);
    }
    if (rc < 0) {
        Record("poll() call error.error[%d] info is %s", ZU_NET_ERR);
    } else if (rc == 0) {
        errno = ETIMEDOUT;
    }
    return rc;
}

int zu_getsockflag(int sd) {
    int flags;
    do {
        flags = fcntl(sd, F_GETFL);
    } while (flags < 0 && errno == EINTR);
    if (flags < 0) {
        Record("fcntl(%d,F_GETFL) call failed.error[%d] info is %s.", sd, ZU_NET_ERR);
    }
    return flags;
}

namespace {

int SetNonBlocking(int sd, bool non_blocking) {
    const int flags = zu_getsockflag(sd);
    if (flags < 0) {
        return -1;
    }
    if (((flags & O_NONBLOCK) != 0) == non_blocking) {
        return 0;
    }
    const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    int rc;
    do {
        rc = fcntl(sd, F_SETFL, wanted);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        Record("fcntl(%d,F_SETFL,%d) call failed.error[%d] info is %s.", sd, wanted, ZU_NET_ERR);
        return -1;
    }
    return 0;
}

}  // namespace

int zu_setsocktoblock(int sd) { return SetNonBlocking(sd, false); }

int zu_setsocktonoblock(int sd) { return SetNonBlocking(sd, true); }

int zu_getrecvqueuesize(int sd) {
    int waiting = 0;
    int rc;
    do {
        rc = ioctl(sd, FIONREAD, &waiting);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return -1;
    }
    return waiting < 65535 ? waiting : 65535;
}

namespace {

int SocketOption(int s, int optname, void* value, socklen_t size, char mode) {
    if (s <= 0 || (mode != 0 && mode != 1)) {
        return -1;
    }
    if (mode == 1) {
        return zu_getsockopt(s, SOL_SOCKET, optname, value, &size);
    }
    return zu_setsockopt(s, SOL_SOCKET, optname, value, size);
}

}  // namespace

int zu_opsockopt_rcvbuf(int s, void* optval, char mode) {
    return SocketOption(s, SO_RCVBUF, optval, sizeof(int), mode);
}
int zu_opsockopt_sndbuf(int s, void* optval, char mode) {
    return SocketOption(s, SO_SNDBUF, optval, sizeof(int), mode);
}
int zu_opsockopt_ruseaddr(int s, int* op, char mode) {
    return SocketOption(s, SO_REUSEADDR, op, sizeof(int), mode);
}
int zu_opsockopt_ruseport(int s, int* op, char mode) {
    return SocketOption(s, SO_REUSEPORT, op, sizeof(int), mode);
}
int zu_opsockopt_keepalive(int s, int* op, char mode) {
    return SocketOption(s, SO_KEEPALIVE, op, sizeof(int), mode);
}
int zu_opsockopt_rcvtimeo(int sockfd, timeval* tv, char mode) {
    return SocketOption(sockfd, SO_RCVTIMEO, tv, sizeof(timeval), mode);
}
int zu_opsockopt_sndtimeo(int sockfd, timeval* tv, char mode) {
    return SocketOption(sockfd, SO_SNDTIMEO, tv, sizeof(timeval), mode);
}

int zu_fillsa4(sockaddr_in* soin, char* ip, int port) {
    memset(soin, 0, sizeof(*soin));
    soin->sin_family = AF_INET;
    if (ip != nullptr && inet_pton(AF_INET, ip, &soin->sin_addr) != 1) {
        return -1;
    }
    soin->sin_port = htons(static_cast<uint16_t>(port));
    return 0;
}

int zu_gethostbyteorder() { return 1234; }

int zu_issocket(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return -1;
    }
    return S_ISSOCK(st.st_mode) ? 1 : 0;
}

int zu_gethostallipbyname_r(const char* hostname, sockaddr_in* soin, int mode, char* asc_str,
                            sip_group* sip) {
    if (hostname == nullptr || hostname[0] == '\0') {
        return -1;
    }
    hostent entry;
    hostent* found = nullptr;
    int h_err = 0;
    char buf[8192];
    if (zu_gethostbyname_r(hostname, &entry, buf, sizeof(buf), &found, &h_err) != 0 ||
        found->h_addr_list[0] == nullptr) {
        h_errno = h_err;
        return -2;
    }
    if (mode != 0) {
        memset(soin, 0, sizeof(*soin));
        memcpy(&soin->sin_addr, found->h_addr_list[0], sizeof(soin->sin_addr));
    } else {
        inet_ntop(found->h_addrtype, found->h_addr_list[0], asc_str,
                  found->h_addrtype == AF_INET6 ? 46 : 16);
    }
    if (sip != nullptr) {
        sip->addrtype = found->h_addrtype;
        for (int i = 0; i < 10 && found->h_addr_list[i] != nullptr; ++i) {
            memcpy(&sip->ip[i], found->h_addr_list[i], sizeof(sip->ip[i]));
        }
    }
    return 0;
}

int zu_gethostipbyname_r(const char* hostname, sockaddr_in* soin, int mode, char* asc_str) {
    return zu_gethostallipbyname_r(hostname, soin, mode, asc_str, nullptr);
}

int zu_getportbyserv(const char* name, const char* proto, int* port) {
    if (name == nullptr || name[0] == '\0' || proto == nullptr || proto[0] == '\0' ||
        port == nullptr) {
        return -1;
    }
    servent entry;
    servent* found = nullptr;
    char buf[4096];
    if (zu_getservbyname_r(name, proto, &entry, buf, sizeof(buf), &found) != 0 ||
        found == nullptr) {
        return -1;
    }
    *port = found->s_port;
    return found->s_port;
}

namespace {

int Listen(int fd, const sockaddr* address, socklen_t length, int queue) {
    if (zu_bind(fd, address, length) < 0 || zu_listen(fd, queue <= 0 ? 5 : queue) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int zu_tcplisten(int port, int queue) { return zu_tcplisten(port, queue, false); }

int zu_tcplisten(int port, int queue, bool isv6) {
    const int fd = zu_socket(isv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    if (zu_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        close(fd);
        return -1;
    }
    if (isv6) {
        sockaddr_in6 address;
        memset(&address, 0, sizeof(address));
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        return Listen(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address), queue);
    }
    sockaddr_in address;
    zu_fillsa4(&address, nullptr, port);
    return Listen(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address), queue);
}

namespace {

// A local address for path cut to 100 characters; false for a null or empty path.
bool LocalAddress(const char* path, sockaddr_un* address) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    snprintf(address->sun_path, 101, "%s", path);
    return true;
}

}  // namespace

int zu_tcpdomainlisten(char* path, int queue) {
    sockaddr_un address;
    if (!LocalAddress(path, &address)) {
        return -1;
    }
    unlink(address.sun_path);
    const int fd = zu_socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    return Listen(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address), queue);
}

int zu_tcpdomainconnect(char* path) {
    sockaddr_un address;
    if (!LocalAddress(path, &address)) {
        return -1;
    }
    const int fd = zu_socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    if (zu_connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int zu_tcpconnect2(sockaddr_in* psin) {
    const int fd = zu_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    if (zu_connect(fd, reinterpret_cast<sockaddr*>(psin), sizeof(*psin)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int zu_xconnecto_tv(int sockfd, const sockaddr* saptr, socklen_t socklen, timeval* tv,
                    int isclose) {
    if (sockfd <= 0) {
        return -1;
    }
    if (saptr == nullptr) {
        close(sockfd);
        return -1;
    }
    const int flags = zu_getsockflag(sockfd);
    if (flags < 0 || SetNonBlocking(sockfd, true) < 0) {
        if (isclose) close(sockfd);
        return -1;
    }
    if (connect(sockfd, saptr, socklen) == 0) {
        fcntl(sockfd, F_SETFL, flags);
        return 0;
    }
    if (errno != EINPROGRESS) {
        int family, port;
        unsigned addr;
        AddressFields(saptr, socklen, &family, &port, &addr);
        Record("connect(%d,<%d,%d,%u>,%d) call failed.error[%d] info is %s.", sockfd, family, port,
               addr, static_cast<int>(socklen), ZU_NET_ERR);
        if (isclose) {
            const int saved_errno = errno;
            close(sockfd);
            errno = saved_errno;
        }
        return -1;
    }
    pollfd wait = {sockfd, POLLIN | POLLOUT, 0};
    const int64_t start_ms = base::monotonic_time_ms();
    const int timeout_ms =
        tv != nullptr ? static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000) : -1;
    const int rc = zu_poll(&wait, 1, timeout_ms);
    if (tv != nullptr) {
        const int64_t left_ms = timeout_ms - (base::monotonic_time_ms() - start_ms);
        tv->tv_sec = left_ms > 0 ? left_ms / 1000 : 0;
        tv->tv_usec = left_ms > 0 ? (left_ms % 1000) * 1000 : 0;
    }
    if (rc == 0) {
        close(sockfd);
        errno = ETIMEDOUT;
        return -1;
    }
    if (rc < 0 || (wait.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0) {
        if (isclose) close(sockfd);
        return -1;
    }
    int error = 0;
    socklen_t error_length = sizeof(error);
    if (zu_getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &error_length) < 0) {
        if (isclose) close(sockfd);
        return -1;
    }
    fcntl(sockfd, F_SETFL, flags);
    if (error != 0) {
        close(sockfd);
        errno = error;
        return -1;
    }
    return 0;
}

namespace {

int ConnectWithin(int sockfd, const sockaddr* saptr, socklen_t socklen, int msecs, int isclose) {
    if (msecs <= 0) {
        return zu_xconnecto_tv(sockfd, saptr, socklen, nullptr, isclose);
    }
    timeval tv = {msecs / 1000, (msecs % 1000) * 1000};
    return zu_xconnecto_tv(sockfd, saptr, socklen, &tv, isclose);
}

}  // namespace

int zu_connecto_sclose_ms(int sockfd, const sockaddr* saptr, socklen_t socklen, int msecs) {
    return ConnectWithin(sockfd, saptr, socklen, msecs, 1);
}

int zu_connecto_ms_ex(int sockfd, const sockaddr* saptr, socklen_t socklen, int msecs) {
    return ConnectWithin(sockfd, saptr, socklen, msecs, 0);
}

int zu_tcpconnecto_ms(char* host, int port, int msecs) {
    if (host == nullptr) {
        return -1;
    }
    const int fd = zu_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address;
    if (zu_fillsa4(&address, host, port) != 0) {
        if (zu_gethostipbyname_r(host, &address, 1, nullptr) != 0) {
            close(fd);
            return -1;
        }
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
    }
    if (zu_connecto_sclose_ms(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address), msecs) !=
        0) {
        return -1;
    }
    return fd;
}

int zu_read_ipaccess_grant(zu_confdata_t* pd_conf) {
    memset(zu_ipaccess_grant, 0, sizeof(zu_ipaccess_grant));
    char value[ZU_CONF_TEXT_SIZE] = "";
    if (pd_conf == nullptr ||
        zu_getconfnstr(pd_conf, "ip-access-grant", value, sizeof(value)) != 1 ||
        value[0] == '\0') {
        snprintf(zu_ipaccess_grant, sizeof(zu_ipaccess_grant), "%s", "127.0.0.1;192.168.1.*");
    } else {
        snprintf(zu_ipaccess_grant, sizeof(zu_ipaccess_grant), "%s", value);
    }
    return 0;
}

namespace {

// Reads a decimal number ending at '.', at '-' (when allowed) or at the end of text; advances
// *text past it. false when there is no digit or it ends elsewhere.
bool ReadPart(const char** text, long* value, bool dash_may_follow) {
    const char* p = *text;
    if (*p < '0' || *p > '9') {
        return false;
    }
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < 1000000) {
            v = v * 10 + (*p - '0');
        }
        ++p;
    }
    if (*p != '.' && *p != '\0' && !(dash_may_follow && *p == '-')) {
        return false;
    }
    *value = v;
    *text = p;
    return true;
}

}  // namespace

int zu_is_in_subnet(const char* ip, const char* pattern) {
    if (ip == nullptr || pattern == nullptr) {
        return 2;
    }
    bool all_match = true;
    for (int part = 0; part < 4; ++part) {
        long value;
        if (!ReadPart(&ip, &value, false)) {
            return 2;
        }
        if (*pattern == '*') {
            while (*pattern != '.' && *pattern != '\0') ++pattern;
        } else {
            long low, high;
            if (!ReadPart(&pattern, &low, true)) {
                return 2;
            }
            high = low;
            if (*pattern == '-') {
                ++pattern;
                if (!ReadPart(&pattern, &high, false)) {
                    return 2;
                }
            }
            if (value < low || value > high) {
                all_match = false;
            }
        }
        if (part < 3) {
            if (*ip != '.' || *pattern != '.') {
                return 2;
            }
            ++ip;
            ++pattern;
        }
    }
    return all_match ? 1 : 0;
}

namespace {

// Whether the client at peer may stay: any pattern of the list matches its IPv4 address, or,
// with an empty list, it is a loopback or local client. Fills *ip_text with what it could read.
bool IsClientGranted(const sockaddr_storage& peer, char* ip_text, size_t ip_text_size) {
    snprintf(ip_text, ip_text_size, "%s", "unknown");
    in_addr ipv4;
    bool has_ipv4 = false;
    bool is_loopback = false;
    if (peer.ss_family == AF_UNIX) {
        snprintf(ip_text, ip_text_size, "%s", "local");
        is_loopback = true;
    } else if (peer.ss_family == AF_INET) {
        ipv4 = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
        has_ipv4 = true;
    } else if (peer.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            memcpy(&ipv4, &v6.s6_addr[12], sizeof(ipv4));
            has_ipv4 = true;
        } else {
            inet_ntop(AF_INET6, &v6, ip_text, ip_text_size);
            is_loopback = IN6_IS_ADDR_LOOPBACK(&v6);
        }
    }
    if (has_ipv4) {
        inet_ntop(AF_INET, &ipv4, ip_text, ip_text_size);
        is_loopback = (ntohl(ipv4.s_addr) >> 24) == 127;
    }
    if (zu_ipaccess_grant[0] == '\0') {
        return is_loopback;
    }
    if (!has_ipv4) {
        return peer.ss_family == AF_UNIX;
    }
    const char* entry = zu_ipaccess_grant;
    while (*entry != '\0') {
        const char* end = strchr(entry, ';');
        const size_t length = end != nullptr ? static_cast<size_t>(end - entry) : strlen(entry);
        if (length > 0 && length <= 255) {
            char pattern[256];
            memcpy(pattern, entry, length);
            pattern[length] = '\0';
            if (zu_is_in_subnet(ip_text, pattern) == 1) {
                return true;
            }
        }
        if (end == nullptr) {
            break;
        }
        entry = end + 1;
    }
    return false;
}

}  // namespace

int zu_accept(int sockfd, sockaddr* sa, socklen_t* addrlen) {
    int fd;
    do {
        fd = accept(sockfd, sa, addrlen);
    } while (fd < 0 && (errno == EPROTO || errno == ECONNABORTED));
    if (fd < 0) {
        Record("accept(%d) call failed.error[%d] info is %s.", sockfd, ZU_NET_ERR);
        return -1;
    }
    sockaddr_storage peer;
    socklen_t peer_length = sizeof(peer);
    if (zu_getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) < 0) {
        close(fd);
        return -1;
    }
    char ip_text[INET6_ADDRSTRLEN];
    if (IsClientGranted(peer, ip_text, sizeof(ip_text))) {
        return fd;
    }
    close(fd);
    sockaddr_storage local;
    socklen_t local_length = sizeof(local);
    int local_port = 0;
    if (getsockname(sockfd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
        if (local.ss_family == AF_INET) {
            local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        } else if (local.ss_family == AF_INET6) {
            local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        }
    }
    zu_writelog(ZU_LOG_WARNING, "When server listened on port %d a client from ip %s try to connect.",
                local_port, ip_text);
    errno = EACCES;
    return -1;
}
