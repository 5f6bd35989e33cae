// Turning endpoints into connected or listening sockets, reading the ends of a socket back as
// endpoints, and setting the usual descriptor modes.
//
// All functions are reentrant and return an int: -1 (or the failing system call's result) means
// failure with errno set by the system call. Unix and IPv6 endpoints work like IPv4 ones.

#pragma once

#include "base/endpoint.h"

namespace base {

// Connects a new stream socket to point and returns its descriptor; -1 on failure, with no
// descriptor left open. From a user-space thread only that thread waits while the connection is
// made; there is no time-out of its own. self_port, when not null, receives the local port (left
// untouched, with a FATAL log, when it cannot be read).
int tcp_connect(EndPoint point, int* self_port);

// A listening stream socket bound to point (port 0 binds an ephemeral port), with a backlog of
// 65535. reuse_addr sets SO_REUSEADDR; reuse_port SO_REUSEPORT (only a warning when refused);
// reuse_uds_path removes an existing unix socket file first. The shorter forms take the missing
// settings from --reuse_port and --reuse_uds_path.
int tcp_listen(EndPoint point, bool reuse_addr);
int tcp_listen(EndPoint point, bool reuse_addr, bool reuse_port);
int tcp_listen(EndPoint point, bool reuse_addr, bool reuse_port, bool reuse_uds_path);

// The same for a bound datagram socket.
int udp_listen(EndPoint point, bool reuse_addr);
int udp_listen(EndPoint point, bool reuse_addr, bool reuse_port);
int udp_listen(EndPoint point, bool reuse_addr, bool reuse_port, bool reuse_uds_path);

// The local and the remote end of a socket; a null out gives 0 after a successful lookup.
int get_local_side(int fd, EndPoint* out);
int get_remote_side(int fd, EndPoint* out);

// Set or clear O_NONBLOCK; 0 without a change when the descriptor is already so.
int make_non_blocking(int fd);
int make_blocking(int fd);

// Sets the descriptor flags to FD_CLOEXEC.
int make_close_on_exec(int fd);

// Sets TCP_NODELAY.
int make_no_delay(int socket);

}  // namespace base
