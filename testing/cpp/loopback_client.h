// LoopbackClient: a blocking TCP connection to a server on 127.0.0.1, for tests that speak a
// protocol's bytes by hand. Every call is bounded by the timeout given at connect; the connection
// is closed when the client goes. Used by one thread at a time.

#pragma once

#include <stddef.h>

#include <memory>
#include <string>

namespace tovra {
namespace testing {

class LoopbackClient {
public:
    // Null with *error set when no connection is made within timeout_ms.
    static std::unique_ptr<LoopbackClient> Connect(int port, int timeout_ms, std::string* error);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Writes every byte; false when the peer is gone or the time runs out.
    bool WriteAll(const std::string& bytes);
    // Appends at most max_bytes that arrive within the timeout to *out: the count, 0 when the peer
    // closed the connection, -1 on timeout or error.
    long ReadSome(std::string* out, size_t max_bytes);
    // Appends exactly n bytes to *out; false when they do not all arrive in time.
    bool ReadExactly(std::string* out, size_t n);

private:
    LoopbackClient(int fd, int timeout_ms) : _fd(fd), _timeout_ms(timeout_ms) {}

    int _fd;
    int _timeout_ms;
};

}  // namespace testing
}  // namespace tovra
