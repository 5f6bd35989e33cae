#include "base/socket_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/zthread_seam.h"

namespace base {
namespace {

// Closes fd without disturbing the errno of the failure that made us give it up.
void close_keeping_errno(int fd) {
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
}

int sock_listen(const EndPoint& point, bool is_tcp, bool reuse_addr, bool reuse_port,
                bool reuse_uds_path) {
    sockaddr_storage address;
    socklen_t size = 0;
    if (endpoint2sockaddr(point, &address, &size) != 0) {
        return -1;
    }
    const int fd = socket(address.ss_family, is_tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    if (reuse_addr && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    if (reuse_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
        LOG(WARNING) << "Fail to setsockopt SO_REUSEPORT of sockfd=" << fd;
    }
    if (reuse_uds_path && address.ss_family == AF_UNIX) {
        unlink(reinterpret_cast<const sockaddr_un*>(&address)->sun_path);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        (is_tcp && listen(fd, 65535) != 0)) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int tcp_connect(EndPoint point, int* self_port) {
    sockaddr_storage address;
    socklen_t size = 0;
    if (endpoint2sockaddr(point, &address, &size) != 0) {
        return -1;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    if (GetZthreadServices()->connect(fd, reinterpret_cast<const sockaddr*>(&address), size) < 0) {
        close_keeping_errno(fd);
        return -1;
    }
    if (self_port != nullptr) {
        EndPoint local;
        if (get_local_side(fd, &local) == 0) {
            *self_port = local.port;
        } else {
            CHECK(false) << "Fail to get the local port of sockfd=" << fd;
        }
    }
    return fd;
}

int tcp_listen(EndPoint point, bool reuse_addr) {
    return sock_listen(point, true, reuse_addr, FLAGS_reuse_port, FLAGS_reuse_uds_path);
}

int tcp_listen(EndPoint point, bool reuse_addr, bool reuse_port) {
    return sock_listen(point, true, reuse_addr, reuse_port, FLAGS_reuse_uds_path);
}

int tcp_listen(EndPoint point, bool reuse_addr, bool reuse_port, bool reuse_uds_path) {
    return sock_listen(point, true, reuse_addr, reuse_port, reuse_uds_path);
}

int udp_listen(EndPoint point, bool reuse_addr) {
    return sock_listen(point, false, reuse_addr, FLAGS_reuse_port, FLAGS_reuse_uds_path);
}

int udp_listen(EndPoint point, bool reuse_addr, bool reuse_port) {
    return sock_listen(point, false, reuse_addr, reuse_port, FLAGS_reuse_uds_path);
}

int udp_listen(EndPoint point, bool reuse_addr, bool reuse_port, bool reuse_uds_path) {
    return sock_listen(point, false, reuse_addr, reuse_port, reuse_uds_path);
}

int get_local_side(int fd, EndPoint* out) {
    sockaddr_storage address;
    socklen_t size = sizeof(address);
    const int rc = getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (rc != 0) {
        return rc;
    }
    if (out == nullptr) {
        return 0;
    }
    return sockaddr2endpoint(&address, size, out);
}

int get_remote_side(int fd, EndPoint* out) {
    sockaddr_storage address;
    memset(&address, 0, sizeof(address));
    socklen_t size = sizeof(address);
    const int rc = getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (rc != 0) {
        return rc;
    }
    if (out == nullptr) {
        return 0;
    }
    return sockaddr2endpoint(&address, size, out);
}

int make_non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return flags;
    }
    if (flags & O_NONBLOCK) {
        return 0;
    }
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int make_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return flags;
    }
    if (flags & O_NONBLOCK) {
        return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return 0;
}

int make_close_on_exec(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC); }

int make_no_delay(int socket) {
    const int on = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

}  // namespace base
