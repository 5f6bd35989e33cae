// Log helpers of the RTMP protocol layer: the line prefix naming the peer and the message stream
// of a received message, and a log statement limited to one line a second.

#pragma once

#include <stdint.h>

#include <atomic>
#include <ostream>

#include "base/logging.h"

namespace zelno {
namespace rpc {

class Socket;

namespace policy {

// Prints "ip:port[stream_id] " (the peer of socket; 0.0.0.0:0 without one).
struct RtmpLinePrefix {
    RtmpLinePrefix(const Socket* socket, uint32_t stream_id)
        : socket(socket), stream_id(stream_id) {}
    const Socket* socket;
    uint32_t stream_id;
};
std::ostream& operator<<(std::ostream& os, const RtmpLinePrefix& prefix);

// True when at least a second has passed since the last true for *last_us (claimed atomically,
// so concurrent callers get one true between them).
bool IsLogDueEverySecond(std::atomic<int64_t>* last_us);

}  // namespace policy
}  // namespace rpc
}  // namespace zelno

#define RTMP_LOG_CONCAT_INNER(a, b) a##b
#define RTMP_LOG_CONCAT(a, b) RTMP_LOG_CONCAT_INNER(a, b)

// One line a second at most for this statement, across all connections. A statement of its own:
// do not use it as the body of an unbraced if.
#define RTMP_LOG_EVERY_SECOND(severity)                                                      \
    static ::std::atomic<int64_t> RTMP_LOG_CONCAT(rtmp_log_last_us_, __LINE__){0};           \
    LOG_IF(severity,                                                                         \
           ::zelno::rpc::policy::IsLogDueEverySecond(&RTMP_LOG_CONCAT(rtmp_log_last_us_, __LINE__)))
