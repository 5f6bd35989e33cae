#include "testing/cpp/loopback_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tovra {
namespace testing {

namespace {

// Waits up to timeout_ms for fd to become ready for `events`.
bool WaitFor(int fd, short events, int timeout_ms) {
    struct pollfd entry = {fd, events, 0};
    int rc;
    do {
        rc = poll(&entry, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

}  // namespace

std::unique_ptr<LoopbackClient> LoopbackClient::Connect(int port, int timeout_ms,
                                                        std::string* error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return nullptr;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int connect_error = errno;
        if (connect_error == EINPROGRESS && WaitFor(fd, POLLOUT, timeout_ms)) {
            socklen_t length = sizeof(connect_error);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &connect_error, &length);
        } else if (connect_error == EINPROGRESS) {
            connect_error = ETIMEDOUT;
        }
        if (connect_error != 0) {
            *error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + strerror(connect_error);
            close(fd);
            return nullptr;
        }
    }
    return std::unique_ptr<LoopbackClient>(new LoopbackClient(fd, timeout_ms));
}

LoopbackClient::~LoopbackClient() { close(_fd); }

bool LoopbackClient::WriteAll(const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = send(_fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(_fd, POLLOUT, _timeout_ms)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

long LoopbackClient::ReadSome(std::string* out, size_t max_bytes) {
    if (!WaitFor(_fd, POLLIN, _timeout_ms)) {
        return -1;
    }
    const size_t old_size = out->size();
    out->resize(old_size + max_bytes);
    ssize_t n;
    do {
        n = recv(_fd, &(*out)[old_size], max_bytes, 0);
    } while (n < 0 && errno == EINTR);
    out->resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
    return n;
}

bool LoopbackClient::ReadExactly(std::string* out, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_timeout_ms);
    const size_t target = out->size() + n;
    while (out->size() < target) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (ReadSome(out, target - out->size()) <= 0) {
            return false;
        }
    }
    return true;
}

}  // namespace testing
}  // namespace tovra
