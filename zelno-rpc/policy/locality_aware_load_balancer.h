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
#include <map>
#include <string>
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

protected:
    // The settings of the "la_plus" variant (LocalityAwarePlusLoadBalancer), read from a mesh
    // balancer configuration before the balancer is shared and only read afterwards.
    enum ChoiceType { ONCE = 0, LOW_WEIGHT = 1, HIGH_WEIGHT = 2 };
    struct Choice {
        std::string value;
        ChoiceType choice_type;
        // Share of matching calls that draw twice, in percent.
        uint64_t percent;
    };
    struct PlusSettings {
        bool enabled = false;
        // Punishment percent by error code, HTTP status or balancer code.
        std::map<int32_t, int32_t> errors;
        double up_bound_ratio = -1.0;
        double weight_ratio = 1.0;
        bool use_minimal_servers_percent = false;
        double minimal_servers_percent = 0.4;
        double maximum_pv_percent_per_instance = 0.5;
        int32_t stats_queue_size = 128;
        std::string choice_key;
        std::vector<Choice> choices;
    };

    explicit LocalityAwareLoadBalancer(const std::string& name);

    PlusSettings _plus;

private:
    struct TimeInfo {
        // Latency of this sample and of every older one still queued, in µs.
        int64_t latency_sum;
        int64_t end_time_us;
    };

    static const size_t kQueueCapacity = 128;

    // The ceiling the "la_plus" variant puts on one update or admission, set under the weight's
    // lock in the same critical section that uses it.
    struct Bound {
        // Minimal-servers mode: a weight never rises to or past max_weight.
        bool minimal_mode = false;
        int64_t max_weight = 0;
        // Otherwise: at most up_avg_weight * up_bound_ratio (0: no bound).
        int64_t up_avg_weight = 0;
        double up_bound_ratio = -1.0;
    };

    // The learned state of one server, shared by both copies.
    class Weight {
    public:
        // `plus` selects the "la_plus" rules; queue_capacity of 0 or less means 128.
        Weight(int64_t initial_weight, bool plus, int32_t queue_capacity, double weight_ratio);

        // Learns from a finished call; the weight change. `percent` and `bound` are used by the
        // "la_plus" rules only.
        int64_t Update(const CallInfo& info, size_t index, int64_t percent, const Bound* bound);
        // Admits a selection whose dice fell dice_offset into this server's range; *admitted
        // tells whether the call may go here. The weight change.
        int64_t Admit(const SelectIn& in, size_t index, int64_t dice_offset, const Bound* bound,
                      bool* admitted);
        // Lowers the base weight to `average` for an unusable connection; the weight change.
        int64_t Demote(size_t index, int64_t average, const Bound* bound);
        // Undoes the in-flight record of a drawn server that the call did not use.
        void UpdateNotUsed(int64_t begin_time_us);
        // Zero width from now on; the weight before.
        int64_t Disable();
        int64_t MarkOld(size_t index);
        // (weight at MarkOld, changes through the old position since).
        std::pair<int64_t, int64_t> ClearOld();
        void Describe(std::ostream& os, int64_t now_us);

        int64_t volatile_value() const { return _weight.load(std::memory_order_relaxed); }

    private:
        int64_t Recalculate(size_t index, int64_t now_us);
        void SetBound(const Bound* bound);
        bool IsDisabled() const { return _base_weight == 0; }
        const TimeInfo& Oldest() const { return _time_q[_q_start]; }
        TimeInfo& Newest() { return _time_q[(_q_start + _q_count - 1) % _time_q.size()]; }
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
        std::vector<TimeInfo> _time_q;
        const bool _plus;
        const double _weight_ratio;
        Bound _bound;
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
    // One walk of the tree (the whole selection of "la"). On 0: the connection in *ptr, and the
    // chosen server's weight and id.
    int SelectOne(const Servers& servers, const SelectIn& in, SocketUniquePtr* ptr,
                  bool* need_feedback, int64_t* weight, SocketId* server_id);
    // The minimal-servers ceiling of "la_plus" over this copy.
    int64_t ComputeMaxWeight(const Servers& servers) const;
    // The punishment percent of a finished call under "la_plus".
    int64_t PunishmentPercent(const CallInfo& info) const;
    ChoiceType DecideChoiceType(const Controller* controller) const;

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
