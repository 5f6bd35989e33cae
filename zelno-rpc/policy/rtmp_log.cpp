#include "zelno-rpc/policy/rtmp_log.h"

#include "base/clock.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {
namespace policy {

std::ostream& operator<<(std::ostream& os, const RtmpLinePrefix& prefix) {
    if (prefix.socket != nullptr) {
        os << prefix.socket->remote_side();
    } else {
        os << base::EndPoint();
    }
    return os << '[' << prefix.stream_id << "] ";
}

bool IsLogDueEverySecond(std::atomic<int64_t>* last_us) {
    const int64_t now_us = base::monotonic_time_us();
    int64_t last = last_us->load(std::memory_order_relaxed);
    if (last != 0 && now_us - last < 1000000) {
        return false;
    }
    return last_us->compare_exchange_strong(last, now_us, std::memory_order_relaxed);
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
