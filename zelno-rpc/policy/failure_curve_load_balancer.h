// zelno::rpc::policy::FailureCurveLoadBalancer ("fc"): spreads calls over the servers in turn and
// throttles servers that failed recently. Every server remembers whether each of its last N calls
// failed; a piecewise-linear failure curve maps the number of failures in that window to the
// probability with which the server is accepted when its turn comes. Under the default curve
// (window 20, points (6, 0.7) and (10, 0.05)) a server without recent failures is always taken
// and one that failed often only now and then, so it keeps a trickle through which it recovers.
// The curve comes from the `fc` part of a mesh::LbConfig through LoadConfig.
//
// Thread safety: as LoadBalancer says; each server's history has its own mutex.

#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "base/containers/flat_map.h"
#include "zelno-rpc/load_balancer.h"

namespace zelno {
namespace rpc {
namespace policy {

class FailureCurveLoadBalancer : public LoadBalancer {
public:
    struct Point {
        uint32_t error_times;
        double select_ratio;
    };

    // One piece of the curve, from its left point on.
    struct Segment {
        Segment(const Point& left, const Point& right);
        Point left;
        // Change of the select ratio per failure.
        double k;
    };

    // Holds the default curve.
    FailureCurveLoadBalancer();
    ~FailureCurveLoadBalancer() override;

    bool AddServer(const ServerId& server) override;
    bool RemoveServer(const ServerId& server) override;
    size_t AddServersInBatch(const std::vector<ServerId>& servers) override;
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers) override;
    int SelectServer(const SelectIn& in, SelectOut* out) override;
    // Every error code counts as a failure.
    void Feedback(const CallInfo& info) override;
    // 0 when the `fc` part is accepted; -1 (logged, nothing kept) for a window of 0, a ratio
    // outside [0, 1], a point beyond the window or two points at one failure count.
    int LoadConfig(const mesh::LbConfig* config) override;
    LoadBalancer* New() const override;
    void Destroy() override { delete this; }
    // "fc"; verbose: the curve, the server count and (above level 4) every server's history.
    void Describe(std::ostream& os, const DescribeOptions& options) override;

    // The accept probability at `error_times` failures under the current curve.
    double SelectRatio(uint32_t error_times) const;
    const std::vector<Segment>& segments() const { return _segments; }

private:
    class ServerInfo {
    public:
        ServerInfo(SocketId id, uint32_t window_size);
        // Draws against the curve; true to take the server.
        bool Accept(const std::vector<Segment>& segments);
        void Update(bool failed);
        void Describe(std::ostream& os);
        SocketId socket_id() const { return _socket_id; }

    private:
        const SocketId _socket_id;
        std::mutex _mutex;
        std::vector<bool> _error_history;
        uint32_t _error_times;
        // The slot the next result overwrites: also the oldest.
        size_t _next;
    };

    struct Servers {
        Servers();
        std::vector<ServerInfo*> server_list;
        base::FlatMap<SocketId, size_t> server_map;
    };

    // The positions drawn for new servers by the first pass, replayed by the second.
    struct AddContext {
        FailureCurveLoadBalancer* lb;
        std::vector<size_t> seq;
        size_t next = 0;
    };

    static bool Add(Servers& bg, const Servers& fg, SocketId id, AddContext* ctx);
    static size_t BatchAdd(Servers& bg, const Servers& fg, const std::vector<SocketId>& ids,
                           AddContext* ctx);
    static bool Remove(Servers& bg, const Servers& fg, SocketId id);
    static size_t BatchRemove(Servers& bg, const Servers& fg, const std::vector<SocketId>& ids);
    // A self-check of both copies after batch changes; logs and returns false on a mismatch.
    bool Verify();
    static double RatioOf(const std::vector<Segment>& segments, uint32_t error_times);

    base::DoublyBufferedData<Servers> _db_servers;
    std::atomic<uint64_t> _offset;
    ServerId2SocketIdMapper _id_mapper;
    uint32_t _history_window_size;
    std::vector<Segment> _segments;
    size_t _select_retry_limit;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
