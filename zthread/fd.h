// Waiting on file descriptors without blocking a worker: a zthread that waits is parked on a
// zutex of the descriptor, and one epoll loop (itself a zthread, started on first use) wakes the
// zutex when the kernel reports the descriptor. Outside zthreads the calls fall back to poll.
// Functions return 0, or -1 with errno.

#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

extern "C" {

// Waits until one of epoll_events (EPOLLIN, EPOLLOUT, ...) occurs on fd. Registrations are one-
// shot and shared: when another zthread already waits on fd, this one is woken by that one's
// events (or by zthread_close). An interrupted wait returns 0. EINVAL for a negative fd; ENOMEM
// for descriptors above 67108863.
int zthread_fd_wait(int fd, unsigned epoll_events);

// As zthread_fd_wait with an absolute deadline (time of day); null means none. ETIMEDOUT.
int zthread_fd_timedwait(int fd, unsigned epoll_events, const struct timespec* abstime);

// connect(2) that parks the calling zthread, not its worker, while the connection is in
// progress; the socket is made non-blocking. Outside zthreads a plain connect. No time-out of its
// own. errno: from connect, or the socket's pending error (ECONNREFUSED, ...). With the flag
// zthread_connect_use_file_status_monitor the wait goes through the file status monitor from any
// thread; the caller must then have made the socket non-blocking and registered it
// (zthread/file_status_monitor.h).
int zthread_connect(int sockfd, const struct sockaddr* serv_addr, socklen_t addrlen);

// Wakes every zthread waiting on fd (they return 0 and learn from their next I/O that fd is
// gone), removes fd from the epoll set and closes it. The result of close; EBADF for a negative
// fd or while another zthread_close of fd is under way.
int zthread_close(int fd);

}  // extern "C"

namespace zthread {

// Stops the epoll loop and joins it (at the scheduler's stop). 0, or -1 on failure.
int stop_and_join_epoll_threads();

// The poll fallback of the fd waits.
int pthread_fd_wait(int fd, unsigned epoll_events, const struct timespec* abstime);

// The poll mask for epoll events; bits without a poll counterpart are reported as a failed check
// and dropped.
short epoll_to_poll_events(uint32_t epoll_events);

}  // namespace zthread
