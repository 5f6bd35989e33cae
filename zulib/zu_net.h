// zulib's TCP helpers: logged wrappers of the socket calls, name and service lookups, listening
// and connecting with a connect timeout, reads and writes of an exact length within one total
// timeout, line readers, socket options, and an access list for accepted connections.
//
// Conventions: a failing system call is also recorded through the legacy logger
// (zulib/zu_log.h) at WARNING, ending with "error[<errno>] info is <text>"; wrappers return what
// the call returned and leave errno as it set it; timeouts are int milliseconds and every timeout
// sets errno to ETIMEDOUT. Every wait is a poll(), so descriptors of any number work. The
// transfer functions change per-socket state (blocking flag, timeouts) while they run and restore
// it, so one socket must not be used by two of them at once. Sending never raises SIGPIPE on a
// socket: a closed peer is an EPIPE error.

#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "zulib/zu_conf.h"

// Logged wrappers: one system call each.
int zu_socket(int family, int type, int protocol);
int zu_connect(int sockfd, const struct sockaddr* sa, socklen_t addrlen);
int zu_bind(int sockfd, const struct sockaddr* myaddr, socklen_t addrlen);
int zu_listen(int sockfd, int backlog);
int zu_getsockname(int sockfd, struct sockaddr* sa, socklen_t* addrlen);
int zu_getpeername(int sockfd, struct sockaddr* sa, socklen_t* addrlen);
int zu_setsockopt(int sockfd, int level, int optname, const void* optval, socklen_t optlen);
int zu_getsockopt(int sockfd, int level, int optname, void* optval, socklen_t* optlen);
int zu_shutdown(int sockid, int howto);
ssize_t zu_recv(int sockfd, void* buf, size_t len, int flags);
// Adds MSG_NOSIGNAL to flags.
ssize_t zu_send(int sockfd, const void* buf, size_t len, int flags);
int zu_gethostname(char* name, size_t len);
// A non-zero result is also stored in errno.
int zu_getservbyname_r(const char* name, const char* proto, struct servent* result_buf, char* buf,
                       size_t buflen, struct servent** result);
int zu_getservbyport_r(int port, const char* proto, struct servent* result_buf, char* buf,
                       size_t buflen, struct servent** result);
// close(); no record.
int zu_sclose(int fd);

// 0 when an entry was found (*h_err is then 0), or -1 (record with the resolver's text) when the
// lookup fails or finds no entry; *result and *h_err are cleared first.
int zu_gethostbyname_r(const char* hostname, struct hostent* result_buf, char* buf, int buflen,
                       struct hostent** result, int* h_err);
// select() repeated after EINTR; a result of 0 sets ETIMEDOUT. Limited to descriptors below
// FD_SETSIZE by its fd_set arguments; prefer zu_poll.
int zu_select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
              struct timeval* timeout);
// poll() repeated after EINTR with the time left (a negative timeout: no limit); a result of 0
// (also when no time is left after an interruption) sets ETIMEDOUT.
int zu_poll(struct pollfd* fdarray, unsigned int nfds, int timeout);
// accept() repeated after EPROTO and ECONNABORTED, then the access check of zu_ipaccess_grant:
// a refused client is closed and recorded. The new descriptor or -1.
int zu_accept(int sockfd, struct sockaddr* sa, socklen_t* addrlen);

// fcntl(F_GETFL) after EINTR: the flags or -1.
int zu_getsockflag(int sd);
// Clear or set O_NONBLOCK (nothing when already so). 0 or -1.
int zu_setsocktoblock(int sd);
int zu_setsocktonoblock(int sd);
// Bytes waiting to be read (at most 65535), or -1.
int zu_getrecvqueuesize(int sd);

// Socket options: mode 1 reads the option into the value, 0 writes it. -1 for a socket <= 0 or
// another mode (no system call); otherwise the wrapper's result.
int zu_opsockopt_rcvbuf(int s, void* optval, char mode);
int zu_opsockopt_sndbuf(int s, void* optval, char mode);
int zu_opsockopt_ruseaddr(int s, int* op, char mode);
int zu_opsockopt_ruseport(int s, int* op, char mode);
int zu_opsockopt_keepalive(int s, int* op, char mode);
int zu_opsockopt_rcvtimeo(int sockfd, struct timeval* tv, char mode);
int zu_opsockopt_sndtimeo(int sockfd, struct timeval* tv, char mode);

// Up to ten IPv4 addresses of a host, in network byte order.
struct sip_group {
    int addrtype;
    unsigned int ip[10];
};

// An IPv4 address from a dotted text (null: the any-address) and a port. 0, or -1 when the text
// does not convert (the port is then not set).
int zu_fillsa4(struct sockaddr_in* soin, char* ip, int port);
// Always 1234 (little-endian).
int zu_gethostbyteorder();
// 1 socket, 0 another kind, -1 fstat failed.
int zu_issocket(int fd);
// Resolves hostname. mode != 0: *soin is zeroed and gets the first address; mode 0: the first
// address as text into asc_str (16 bytes for IPv4). 0; -1 for a null or empty name; -2 when the
// lookup fails (h_errno holds the resolver's error).
int zu_gethostipbyname_r(const char* hostname, struct sockaddr_in* soin, int mode, char* asc_str);
// The same, also storing the family and up to ten addresses in *sip.
int zu_gethostallipbyname_r(const char* hostname, struct sockaddr_in* soin, int mode,
                            char* asc_str, struct sip_group* sip);
// The port of a service (network byte order), also stored in *port; -1 for a null or empty
// argument or a failed lookup.
int zu_getportbyserv(const char* name, const char* proto, int* port);

// A listening socket on the any-address (IPv6 when isv6) with SO_REUSEADDR; a queue <= 0 means 5.
// The socket, or -1.
int zu_tcplisten(int port, int queue);
int zu_tcplisten(int port, int queue, bool isv6);
// A listening local socket at path (which is removed first; cut to 100 characters). -1 for a
// null or empty path or a failure.
int zu_tcpdomainlisten(char* path, int queue);
// A local socket connected to path, without timeout; -1 on failure.
int zu_tcpdomainconnect(char* path);
// An IPv4 socket connected to *psin without timeout; -1 on failure.
int zu_tcpconnect2(struct sockaddr_in* psin);
// Connects sockfd within *tv (null: no limit; the time left is stored back). 0 or -1. On a
// failure the socket is closed when isclose, and always after a timeout or a refusal reported by
// the socket's pending error.
int zu_xconnecto_tv(int sockfd, const struct sockaddr* saptr, socklen_t socklen, struct timeval* tv,
                    int isclose);
// zu_xconnecto_tv with msecs (<= 0: no limit), closing (isclose 1) or not (0) on failure.
int zu_connecto_sclose_ms(int sockfd, const struct sockaddr* saptr, socklen_t socklen, int msecs);
int zu_connecto_ms_ex(int sockfd, const struct sockaddr* saptr, socklen_t socklen, int msecs);
// A new IPv4 socket connected to host (dotted or resolved) and port within msecs; the socket, or
// -1 with no descriptor left open.
int zu_tcpconnecto_ms(char* host, int port, int msecs);

// Waits until fd is readable / writable: poll's result (0 on timeout). A negative time, or a null
// tv, waits without limit; the tv forms store the time left back into *tv.
int zu_sreadable_ms(int fd, int mseconds);
int zu_swriteable_ms(int fd, int mseconds);
int zu_sreadable_tv(int fd, struct timeval* tv);
int zu_swriteable_tv(int fd, struct timeval* tv);
// Waits, then one read / write: its result; -2 on timeout; -3 (read) or -1 (write) when the wait
// failed. Writes to a socket never raise SIGPIPE.
ssize_t zu_reado_ms(int fd, void* ptr, size_t nbytes, int mseconds);
ssize_t zu_reado_tv(int fd, void* ptr, size_t nbytes, struct timeval* tv);
ssize_t zu_writeo_tv(int fd, void* ptr, size_t nbytes, struct timeval* tv);

// Exact-length transfers: nbytes (or the whole buffer list) within one total timeout of msecs
// (negative: no limit), or -1 with errno: ETIMEDOUT when the time ran out, ECONNRESET when the
// peer closed before everything arrived, EPIPE when it closed before everything was sent, EINVAL
// for a list count outside 1..1023, else the system call's. Bytes that moved before a failure are
// not given back: the stream is then out of step and the caller closes it. A msecs of 0 reads
// only when all the bytes are already there and leaves them queued otherwise.
// The _ex forms wait with poll and read/write; the _ex2 and list forms use recv/send with the
// socket's own timeouts, restoring its blocking mode and timeouts afterwards.
ssize_t zu_sreado_ms_ex(int fd, void* ptr, size_t nbytes, int msecs);
ssize_t zu_swriteo_ms_ex(int fd, void* ptr, size_t nbytes, int msecs);
ssize_t zu_sreado_ms_ex2(int sock, void* ptr, size_t nbytes, int msecs);
ssize_t zu_swriteo_ms_ex2(int sock, const void* ptr, size_t nbytes, int msecs);
ssize_t zu_sreadv_ms(int sock, const struct iovec* ve, int count, int msecs);
ssize_t zu_swritev_ms(int sock, const struct iovec* ve, int count, int msecs);

// The pause, in microseconds, between send attempts that found the socket full while msecs_left
// remain: min(250 x msecs_left, 10000), at least 1.
int zu_send_retry_pause_us(int msecs_left);

// State of the buffered line reader; zero-fill before the first use.
struct Rline {
    int read_fd;
    char* read_ptr;
    size_t read_maxlen;
    int rl_cnt;
    char* rl_bufptr;
    char rl_buf[1240];
};

// Reads one line into vptr within msecs for the whole line, stopping after a line feed (kept) or
// when maxlen - 1 characters are stored; always terminated. The characters stored (0 at end of
// stream before any), or -1 (maxlen < 2 gives EINVAL).
ssize_t zu_readlineo_ms(int fd, void* vptr, size_t maxlen, int msecs);
// The same with seconds.
ssize_t zu_readlineo(int fd, void* vptr, size_t maxlen, int secs);
// The next character through rlin's buffer, refilled with one read of up to 1240 bytes within
// *tv: 1, 0 at end of stream, -1 on failure.
ssize_t zu_myread_tv(int fd, char* ptr, struct Rline* rlin, struct timeval* tv);
// As zu_readlineo_ms through rlin's buffer; msecs <= 0 waits without limit.
ssize_t zu_readline_speedo_ms_ex(int fd, void* vptr, size_t maxlen, struct Rline* rlin, int msecs);

// The access list of zu_accept: address patterns separated by ";", each of four parts "*", a
// number or a range "a-b". Empty admits loopback clients (127.0.0.0/8, ::1, local sockets) only.
// Written before the server accepts.
extern char zu_ipaccess_grant[257];

// Copies the item "ip-access-grant" (at most 256 characters) into zu_ipaccess_grant; a null
// table or a missing or empty item gives "127.0.0.1;192.168.1.*". 0.
int zu_read_ipaccess_grant(zu_confdata_t* pd_conf);

// 1 when the dotted address matches the pattern, 0 when a part is out of range, 2 when either is
// malformed (fewer than four parts, letters).
int zu_is_in_subnet(const char* ip, const char* pattern);
