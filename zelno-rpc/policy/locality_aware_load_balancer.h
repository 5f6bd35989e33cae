// zelno::rpc::policy::LocalityAwareLoadBalancer ("la"): sends each call to a server with a
// probability proportional to a weight learned from the calls themselves, the server's recent
// throughput divided by its recent latency, lowered while its calls are outstanding for longer
// than usual and lowered when its connection is unusable. Fast servers with spare capacity attract
// traffic; a slow or failing one loses it as soon as its latencies, errors and outstanding calls
// are fed back.
//
// Selection is a random point on a line as long as the sum of all weights, found in O(log n)
// steps through a weight tree whose nodes keep the sum of their left subtree. The tree lives in a
// DoublyBufferedData; both copies share the per-server Weight objects and the left-sum counters,
// so only the order and the maps are per copy. A removal runs in two passes (the first takes the
// weight out of the line at once, the second frees it once no reader can still see it).
//
// Thread safety: as LoadBalancer says. SelectServer, Feedback and Describe run on any thread;
// server-list changes come from one thread at a time (the mapper has no lock of its own).

#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "base/containers/flat_map.h"
#include "zelno-rpc/load_balancer.h"

namespace zelno {
namespace rpc {
namespace policy {

class LocalityAwareLoadBalancer : public LoadBalancer {
public:
    // The weight of one call per second at a latency of 1 µs; the first server's weight.
    static const int64_t kWeightUnit = 1008680231;

    LocalityAwareLoadBalancer();
    ~LocalityAwareLoadBalancer() override;

    bool AddServer(const ServerId& server) override;
    bool RemoveServer(const ServerId& server) override;
    size_t AddServersInBatch(const std::vector<ServerId>& servers) override;
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers) override;
    // 0, ENOMEM, ENODATA or EHOSTDOWN (also after 10000 tree visits, logged).
    int SelectServer(const SelectIn& in, SelectOut* out) override;
    void Feedback(const CallInfo& info) override;
    LoadBalancer* New() const override;
    void Destroy() override { delete this; }
    // "la"; verbose: "{LocalityAware total=<n>[ servers=[...]]}" (servers above level 4).
    void Describe(std::ostream& os, const DescribeOptions& options) override;

    // The length of the selection line; for tests and pages.
    int64_t total() const { return _total.load(std::memory_order_relaxed); }
    // The weight of the server, or -1 when it is not held.
    int64_t WeightOf(SocketId id);

private:
    struct TimeInfo {
        // Latency of this sample and of every older one still queued, in µs.
        int64_t latency_sum;
        int64_t end_time_us;
    };

    static const size_t kQueueCapacity = 128;

    // The learned state of one server, shared by both copies.
    class Weight {
    public:
        explicit Weight(int64_t initial_weight);

        // Learns from a finished call; the weight change.
        int64_t Update(const CallInfo& info, size_t index);
        // Admits a selection whose dice fell dice_offset into this server's range; *admitted
        // tells whether the call may go here. The weight change.
        int64_t Admit(const SelectIn& in, size_t index, int64_t dice_offset, bool* admitted);
        // Lowers the base weight to `average` for an unusable connection; the weight change.
        int64_t Demote(size_t index, int64_t average);
        // Zero width from now on; the weight before.
        int64_t Disable();
        int64_t MarkOld(size_t index);
        // (weight at MarkOld, changes through the old position since).
        std::pair<int64_t, int64_t> ClearOld();
        void Describe(std::ostream& os, int64_t now_us);

        int64_t volatile_value() const { return _weight.load(std::memory_order_relaxed); }

    private:
        int64_t Recalculate(size_t index, int64_t now_us);
        bool IsDisabled() const { return _base_weight == 0; }
        const TimeInfo& Oldest() const { return _time_q[_q_start]; }
        const TimeInfo& Newest() const {
            return _time_q[(_q_start + _q_count - 1) % kQueueCapacity];
        }
        void Push(const TimeInfo& sample);

        std::atomic<int64_t> _weight;
        int64_t _base_weight;
        std::mutex _mutex;
        // Sum and count of the begin times of calls in flight.
        int64_t _begin_time_sum;
        int _begin_time_count;
        // Changes made through the position this server is moving away from; see Remove.
        int64_t _old_diff_sum;
        size_t _old_index;
        int64_t _old_weight;
        int64_t _avg_latency;
        size_t _q_start;
        size_t _q_count;
        TimeInfo _time_q[kQueueCapacity];
    };

    struct ServerInfo {
        SocketId server_id;
        std::atomic<int64_t>* left;
        Weight* weight;
    };

    struct Servers {
        Servers();
        // Adds diff to the left sum of every ancestor whose left subtree holds `index`.
        void PropagateDiff(int64_t diff, size_t index) const;

        std::vector<ServerInfo> weight_tree;
        base::FlatMap<SocketId, size_t> server_map;
    };

    static bool Add(Servers& bg, const Servers& fg, SocketId id, LocalityAwareLoadBalancer* lb);
    static bool Remove(Servers& bg, SocketId id, LocalityAwareLoadBalancer* lb);
    static size_t BatchAdd(Servers& bg, const Servers& fg, const std::vector<SocketId>& ids,
                           LocalityAwareLoadBalancer* lb);
    static bool RemoveAll(Servers& bg, const Servers& fg);

    void ApplyChange(const Servers& servers, int64_t diff, size_t index);

    std::atomic<int64_t> _total;
    base::DoublyBufferedData<Servers> _db_servers;
    // One left-subtree sum per tree position, with stable addresses: only the end grows or
    // shrinks.
    std::deque<std::atomic<int64_t>> _left_weights;
    ServerId2SocketIdMapper _id_mapper;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
