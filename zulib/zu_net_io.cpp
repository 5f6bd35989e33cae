// The waits, timed reads and writes, exact-length transfers and line readers of zulib/zu_net.h.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "zulib/zu_net.h"

namespace {

int TimevalToMs(const timeval* tv) {
    if (tv == nullptr) {
        return -1;
    }
    const int64_t ms = static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(ms, 0), INT_MAX));
}

int WaitFor(int fd, short events, int timeout_ms) {
    pollfd wait = {fd, events, 0};
    return zu_poll(&wait, 1, timeout_ms);
}

// Waits as WaitFor and stores the time left back into *tv.
int WaitForTv(int fd, short events, timeval* tv) {
    if (tv == nullptr) {
        return WaitFor(fd, events, -1);
    }
    const int timeout_ms = TimevalToMs(tv);
    const int64_t start_us = base::monotonic_time_us();
    const int rc = WaitFor(fd, events, timeout_ms);
    const int64_t left_us = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec -
                            (base::monotonic_time_us() - start_us);
    tv->tv_sec = left_us > 0 ? left_us / 1000000 : 0;
    tv->tv_usec = left_us > 0 ? left_us % 1000000 : 0;
    return rc;
}

// write() that cannot raise SIGPIPE when fd is a socket.
ssize_t WriteNoSignal(int fd, const void* buf, size_t count) {
    const ssize_t rc = send(fd, buf, count, MSG_NOSIGNAL);
    if (rc < 0 && errno == ENOTSOCK) {
        return write(fd, buf, count);
    }
    return rc;
}

int64_t MsLeft(int64_t deadline_ms) { return deadline_ms - base::monotonic_time_ms(); }

int64_t DeadlineMs(int msecs) {
    return base::monotonic_time_ms() + (msecs < 0 ? INT_MAX : msecs);
}

// A list of buffers being moved, advanced past the bytes already moved.
class IoList {
public:
    IoList(const iovec* vectors, int count)
        : _vectors(count <= kInline ? _inline : new iovec[count]),
          _count(count), _first(0), _total(0), _done(0) {
        for (int i = 0; i < count; ++i) {
            _vectors[i] = vectors[i];
            _total += vectors[i].iov_len;
        }
    }
    ~IoList() {
        if (_vectors != _inline) {
            delete[] _vectors;
        }
    }
    IoList(const IoList&) = delete;
    IoList& operator=(const IoList&) = delete;
    size_t total() const { return _total; }
    size_t done() const { return _done; }
    bool finished() const { return _done == _total; }
    msghdr message() {
        msghdr header;
        memset(&header, 0, sizeof(header));
        header.msg_iov = _vectors + _first;
        header.msg_iovlen = _count - _first;
        return header;
    }
    void advance(size_t bytes) {
        _done += bytes;
        while (bytes > 0 && _first < _count) {
            iovec& v = _vectors[_first];
            const size_t step = std::min(bytes, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + step;
            v.iov_len -= step;
            bytes -= step;
            if (v.iov_len == 0) {
                ++_first;
            }
        }
        while (_first < _count && _vectors[_first].iov_len == 0) {
            ++_first;
        }
    }

private:
    // Lists are copied because they are advanced; small ones stay on the stack, which may be a
    // zthread's small one.
    static const int kInline = 4;
    iovec _inline[kInline];
    iovec* _vectors;
    int _count;
    int _first;
    size_t _total;
    size_t _done;
};

// Makes a socket blocking with the given socket timeout option for the passes of a transfer, and
// gives it back its blocking mode and saved timeout.
class BlockingWithTimeout {
public:
    BlockingWithTimeout(int sock, int option) : _sock(sock), _option(option), _flags(-1) {}
    // 0, or -1 when the socket's state cannot be read or changed (nothing is then changed).
    int enter() {
        socklen_t length = sizeof(_saved);
        if (zu_getsockopt(_sock, SOL_SOCKET, _option, &_saved, &length) < 0) {
            return -1;
        }
        _flags = zu_getsockflag(_sock);
        if (_flags < 0) {
            return -1;
        }
        if ((_flags & O_NONBLOCK) != 0 && zu_setsocktoblock(_sock) < 0) {
            _flags = -1;
            return -1;
        }
        return 0;
    }
    int set_timeout_ms(int64_t ms) {
        timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        return zu_setsockopt(_sock, SOL_SOCKET, _option, &tv, sizeof(tv));
    }
    // 0, or -1 when the socket could not be restored.
    int leave() {
        if (_flags < 0) {
            return 0;
        }
        int rc = 0;
        if ((_flags & O_NONBLOCK) != 0 && zu_setsocktonoblock(_sock) < 0) {
            rc = -1;
        }
        if (zu_setsockopt(_sock, SOL_SOCKET, _option, &_saved, sizeof(_saved)) < 0) {
            rc = -1;
        }
        _flags = -1;
        return rc;
    }

private:
    int _sock;
    int _option;
    int _flags;
    timeval _saved;
};

// Ends a transfer: the total on success, else -1 with the error; the socket is restored either
// way and a failure to restore turns success into -1.
ssize_t Finish(BlockingWithTimeout* mode, bool ok, int error, size_t total) {
    const int restore = mode != nullptr ? mode->leave() : 0;
    if (!ok) {
        errno = error;
        return -1;
    }
    return restore == 0 ? static_cast<ssize_t>(total) : -1;
}

ssize_t TimedReceive(int sock, const iovec* vectors, int count, int msecs) {
    IoList list(vectors, count);
    if (list.total() == 0) {
        return 0;
    }
    if (msecs == 0) {
        // Take the bytes only when all are there, so that nothing is lost to a timeout.
        msghdr peek = list.message();
        ssize_t rc;
        do {
            rc = recvmsg(sock, &peek, MSG_PEEK | MSG_DONTWAIT);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (rc == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (rc < static_cast<ssize_t>(list.total())) {
            errno = ETIMEDOUT;
            return -1;
        }
        msghdr take = list.message();
        return recvmsg(sock, &take, MSG_DONTWAIT);
    }
    msghdr first = list.message();
    const ssize_t rc = recvmsg(sock, &first, MSG_DONTWAIT);
    if (rc > 0) {
        list.advance(rc);
        if (list.finished()) {
            return static_cast<ssize_t>(list.total());
        }
    } else if (rc == 0) {
        errno = ECONNRESET;
        return -1;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return -1;
    }
    const int64_t deadline = DeadlineMs(msecs);
    BlockingWithTimeout mode(sock, SO_RCVTIMEO);
    if (mode.enter() != 0) {
        return -1;
    }
    while (!list.finished()) {
        const int64_t left = MsLeft(deadline);
        if (left <= 0) {
            return Finish(&mode, false, ETIMEDOUT, 0);
        }
        if (mode.set_timeout_ms(left) != 0) {
            return Finish(&mode, false, errno, 0);
        }
        msghdr pass = list.message();
        const ssize_t got = recvmsg(sock, &pass, MSG_WAITALL);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Finish(&mode, false, errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno,
                          0);
        }
        if (got == 0) {
            return Finish(&mode, false, ECONNRESET, 0);
        }
        list.advance(got);
    }
    return Finish(&mode, true, 0, list.total());
}

// Sleeps pause_us, ending early when sock becomes writable.
void PauseForWritable(int sock, int pause_us) {
    pollfd wait = {sock, POLLOUT, 0};
    timespec pause = {0, static_cast<long>(pause_us) * 1000};
    ppoll(&wait, 1, &pause, nullptr);
}

// blocking: the passes run on a blocking socket with the socket's send timeout; otherwise every
// send is non-waiting and the waits are the pauses alone.
ssize_t TimedSend(int sock, const iovec* vectors, int count, int msecs, bool blocking) {
    IoList list(vectors, count);
    if (list.total() == 0) {
        return 0;
    }
    msghdr first = list.message();
    const ssize_t rc = sendmsg(sock, &first, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (rc > 0) {
        list.advance(rc);
        if (list.finished()) {
            return static_cast<ssize_t>(list.total());
        }
    } else if (rc < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return -1;
    }
    if (msecs == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    const int64_t deadline = DeadlineMs(msecs);
    BlockingWithTimeout mode(sock, SO_SNDTIMEO);
    if (blocking && mode.enter() != 0) {
        return -1;
    }
    const int flags = MSG_NOSIGNAL | (blocking ? 0 : MSG_DONTWAIT);
    while (!list.finished()) {
        const int64_t left = MsLeft(deadline);
        if (left <= 0) {
            return Finish(&mode, false, ETIMEDOUT, 0);
        }
        if (blocking && mode.set_timeout_ms(left) != 0) {
            return Finish(&mode, false, errno, 0);
        }
        const int pause_us = zu_send_retry_pause_us(static_cast<int>(left));
        const int64_t tries = left * 1000 / pause_us - 1;
        int64_t pauses = 0;
        const int64_t pass_start = base::monotonic_time_ms();
        for (;;) {
            msghdr pass = list.message();
            const ssize_t sent = sendmsg(sock, &pass, flags);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (pauses < tries) {
                        PauseForWritable(sock, pause_us);
                        ++pauses;
                        continue;
                    }
                    return Finish(&mode, false, ETIMEDOUT, 0);
                }
                return Finish(&mode, false, errno, 0);
            }
            if (sent == 0) {
                return Finish(&mode, false, EPIPE, 0);
            }
            list.advance(sent);
            if (list.finished() || base::monotonic_time_ms() - pass_start >= left) {
                break;
            }
        }
    }
    return Finish(&mode, true, 0, list.total());
}

bool IsListCountValid(int count) {
    if (count < 1 || count > 1023) {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

int zu_sreadable_ms(int fd, int mseconds) { return WaitFor(fd, POLLIN, mseconds); }

int zu_swriteable_ms(int fd, int mseconds) { return WaitFor(fd, POLLOUT, mseconds); }

int zu_sreadable_tv(int fd, timeval* tv) { return WaitForTv(fd, POLLIN, tv); }

int zu_swriteable_tv(int fd, timeval* tv) { return WaitForTv(fd, POLLOUT, tv); }

ssize_t zu_reado_ms(int fd, void* ptr, size_t nbytes, int mseconds) {
    const int rc = zu_sreadable_ms(fd, mseconds);
    if (rc == 0) {
        return -2;
    }
    if (rc < 0) {
        return -3;
    }
    return read(fd, ptr, nbytes);
}

ssize_t zu_reado_tv(int fd, void* ptr, size_t nbytes, timeval* tv) {
    const int rc = zu_sreadable_tv(fd, tv);
    if (rc == 0) {
        return -2;
    }
    if (rc < 0) {
        return -3;
    }
    return read(fd, ptr, nbytes);
}

ssize_t zu_writeo_tv(int fd, void* ptr, size_t nbytes, timeval* tv) {
    const int rc = zu_swriteable_tv(fd, tv);
    if (rc == 0) {
        return -2;
    }
    if (rc < 0) {
        return -1;
    }
    return WriteNoSignal(fd, ptr, nbytes);
}

ssize_t zu_sreado_ms_ex(int fd, void* ptr, size_t nbytes, int msecs) {
    if (nbytes == 0) {
        return 0;
    }
    timeval tv = {msecs / 1000, (msecs % 1000) * 1000};
    timeval* limit = msecs >= 0 ? &tv : nullptr;
    size_t got = 0;
    while (got < nbytes) {
        const ssize_t rc = zu_reado_tv(fd, static_cast<char*>(ptr) + got, nbytes - got, limit);
        if (rc == -1) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return -1;
        }
        if (rc == -2) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (rc == -3) {
            errno = EIO;
            return -1;
        }
        if (rc == 0) {
            errno = ECONNRESET;
            return -1;
        }
        got += rc;
    }
    return static_cast<ssize_t>(nbytes);
}

ssize_t zu_swriteo_ms_ex(int fd, void* ptr, size_t nbytes, int msecs) {
    const int flags = zu_getsockflag(fd);
    if (flags < 0) {
        return -1;
    }
    const bool was_blocking = (flags & O_NONBLOCK) == 0;
    if (was_blocking && zu_setsocktonoblock(fd) < 0) {
        return -1;
    }
    timeval tv = {msecs / 1000, (msecs % 1000) * 1000};
    timeval* limit = msecs >= 0 ? &tv : nullptr;
    size_t sent = 0;
    ssize_t result = static_cast<ssize_t>(nbytes);
    while (sent < nbytes) {
        const ssize_t rc = zu_writeo_tv(fd, static_cast<char*>(ptr) + sent, nbytes - sent, limit);
        if (rc > 0) {
            sent += rc;
            continue;
        }
        if (rc == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (rc == -2) {
            errno = ETIMEDOUT;
        } else if (rc == 0) {
            errno = EPIPE;
        }
        result = -1;
        break;
    }
    if (was_blocking) {
        const int saved_errno = errno;
        zu_setsocktoblock(fd);
        errno = saved_errno;
    }
    return result;
}

ssize_t zu_sreado_ms_ex2(int sock, void* ptr, size_t nbytes, int msecs) {
    const iovec vector = {ptr, nbytes};
    return TimedReceive(sock, &vector, 1, msecs);
}

ssize_t zu_swriteo_ms_ex2(int sock, const void* ptr, size_t nbytes, int msecs) {
    const iovec vector = {const_cast<void*>(ptr), nbytes};
    return TimedSend(sock, &vector, 1, msecs, true);
}

ssize_t zu_sreadv_ms(int sock, const iovec* ve, int count, int msecs) {
    if (!IsListCountValid(count)) {
        return -1;
    }
    return TimedReceive(sock, ve, count, msecs);
}

ssize_t zu_swritev_ms(int sock, const iovec* ve, int count, int msecs) {
    if (!IsListCountValid(count)) {
        return -1;
    }
    return TimedSend(sock, ve, count, msecs, false);
}

int zu_send_retry_pause_us(int msecs_left) {
    const int64_t pause = std::min<int64_t>(250LL * std::max(msecs_left, 0), 10000);
    return pause > 0 ? static_cast<int>(pause) : 1;
}

namespace {

// Reads a line one character at a time through next(c), which gives 1, 0 at end of stream or
// -1 on failure.
template <typename NextChar>
ssize_t ReadLine(void* vptr, size_t maxlen, const NextChar& next) {
    if (vptr == nullptr || maxlen < 2) {
        errno = EINVAL;
        return -1;
    }
    char* out = static_cast<char*>(vptr);
    size_t stored = 0;
    while (stored < maxlen - 1) {
        char c;
        const ssize_t rc = next(&c);
        if (rc < 0) {
            out[stored] = '\0';
            return -1;
        }
        if (rc == 0) {
            break;
        }
        out[stored++] = c;
        if (c == '\n') {
            break;
        }
    }
    out[stored] = '\0';
    return static_cast<ssize_t>(stored);
}

}  // namespace

ssize_t zu_readlineo_ms(int fd, void* vptr, size_t maxlen, int msecs) {
    timeval tv = {msecs / 1000, (msecs % 1000) * 1000};
    timeval* limit = msecs >= 0 ? &tv : nullptr;
    return ReadLine(vptr, maxlen, [fd, limit](char* c) -> ssize_t {
        for (;;) {
            const ssize_t rc = zu_reado_tv(fd, c, 1, limit);
            if (rc == -1 && errno == EINTR) {
                continue;
            }
            if (rc == -2) {
                errno = ETIMEDOUT;
            } else if (rc == -3) {
                errno = EIO;
            }
            return rc < 0 ? -1 : rc;
        }
    });
}

ssize_t zu_readlineo(int fd, void* vptr, size_t maxlen, int secs) {
    return zu_readlineo_ms(fd, vptr, maxlen, secs * 1000);
}

ssize_t zu_myread_tv(int fd, char* ptr, Rline* rlin, timeval* tv) {
    if (rlin->rl_cnt <= 0) {
        ssize_t rc;
        do {
            rc = zu_reado_tv(fd, rlin->rl_buf, sizeof(rlin->rl_buf), tv);
        } while (rc == -1 && errno == EINTR);
        if (rc < 0) {
            if (rc == -2) {
                errno = ETIMEDOUT;
            } else if (rc == -3) {
                errno = EIO;
            }
            return -1;
        }
        if (rc == 0) {
            return 0;
        }
        rlin->rl_cnt = static_cast<int>(rc);
        rlin->read_ptr = rlin->rl_buf;
    }
    --rlin->rl_cnt;
    *ptr = *rlin->read_ptr++;
    return 1;
}

ssize_t zu_readline_speedo_ms_ex(int fd, void* vptr, size_t maxlen, Rline* rlin, int msecs) {
    timeval tv = {msecs / 1000, (msecs % 1000) * 1000};
    timeval* limit = msecs > 0 ? &tv : nullptr;
    return ReadLine(vptr, maxlen, [fd, rlin, limit](char* c) { return zu_myread_tv(fd, c, rlin, limit); });
}
