// What a main client socket shares with its pooled and short sockets: the pool of free
// connections to the endpoint, the statistics of all of them and the count of consecutive connect
// time-outs, so that the knowledge about one endpoint lives in one place. Internal to the socket.

#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "base/endpoint.h"
#include "base/synchronization/lock.h"
#include "zelno-rpc/details/sparse_minute_counter.h"
#include "zelno-rpc/shared_object.h"
#include "zelno-rpc/socket.h"

namespace zelno {
namespace rpc {

// The figures of one endpoint, updated once a second by one thread and copied without a lock.
struct ExtendedSocketStat : public SocketStat {
    struct Sampled {
        uint32_t in_size_s;
        uint32_t in_num_messages_s;
        uint32_t out_size_s;
        uint32_t out_num_messages_s;
    };

    ExtendedSocketStat();

    // The shared counters at the previous update.
    size_t last_in_size;
    size_t last_in_num_messages;
    size_t last_out_size;
    size_t last_out_num_messages;
    SparseMinuteCounter<Sampled> _minute_counter;
};

// The free connections to one endpoint. Thread-safe.
class SocketPool {
public:
    // options: the main socket's creation options, used for new pooled sockets.
    explicit SocketPool(const SocketOptions& options);
    // Releases the additional reference of every free socket that can still be addressed.
    ~SocketPool();

    // A free socket (skipping those that failed meanwhile) or a new one. 0 or -1.
    int GetSocket(SocketUniquePtr* out);
    // Keeps the socket for later, or closes it with EUNUSED when max_connection_pool_size free
    // sockets are kept already.
    void ReturnSocket(Socket* socket);
    // At most max_count (0: all) ids of free sockets.
    void ListSockets(std::vector<SocketId>* out, size_t max_count);

    const base::EndPoint& remote_side() const { return _remote_side; }
    int numfree() const { return _numfree.load(std::memory_order_relaxed); }
    int numinflight() const { return _numinflight.load(std::memory_order_relaxed); }

private:
    SocketOptions _options;
    base::Lock _mutex;
    // The free sockets, used last in, first out.
    std::vector<SocketId> _pool;
    base::EndPoint _remote_side;
    std::atomic<int> _numfree;
    std::atomic<int> _numinflight;
};

struct Socket::SharedPart : public SharedObject {
    explicit SharedPart(SocketId creator_socket_id);
    ~SharedPart() override;

    // Statistics of a second: creates the extended statistics on first use.
    void UpdateStatsEverySecond(int64_t now_ms);

    std::atomic<SocketPool*> socket_pool;
    SocketId creator_socket_id;
    std::atomic<int> num_continuous_connect_timeouts;
    std::atomic<uint64_t> in_size;
    std::atomic<uint64_t> in_num_messages;
    std::atomic<uint64_t> out_size;
    std::atomic<uint64_t> out_num_messages;
    // Written by UpdateStatsEverySecond only.
    ExtendedSocketStat* extended_stat;
};

}  // namespace rpc
}  // namespace zelno
