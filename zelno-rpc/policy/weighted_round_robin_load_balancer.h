// zelno::rpc::policy::WeightedRoundRobinLoadBalancer ("wrr"): hands out servers in proportion to
// the weights in their tags ("weight:5"), interleaved rather than in bursts: every thread walks the
// total weight with a stride coprime to it, so each server gets exactly its weight in picks per
// cycle. A failed or excluded server is taken out of the round for the rest of the call.
//
// ParseWeightFromTag is shared with the weighted random policy ("wr").
//
// Thread safety: as LoadBalancer says; the per-thread round lives in the double buffer's reader
// state. Servers are keyed by socket id alone: the tag only carries the weight.

#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "zelno-rpc/load_balancer.h"

namespace zelno {
namespace rpc {
namespace policy {

// The weight written in a tag: the decimal digits after the first "weight:" (or from the start
// when there is none), blanks removed; 0 when there is none, when a letter follows the digits, or
// when the value does not fit 32 bits.
uint32_t ParseWeightFromTag(const std::string& tag);

// The weight of a server being added: the tag's weight, or with --wlb_policy_degradation 1 for an
// invalid one (logged); 0 refuses the server (logged).
uint32_t WeightOfNewServer(const std::string& tag);

class WeightedRoundRobinLoadBalancer : public LoadBalancer {
public:
    struct Server {
        SocketId id = 0;
        uint32_t weight = 0;
    };
    struct Servers {
        std::vector<Server> server_list;
        std::map<SocketId, size_t> server_map;
        uint64_t weight_sum = 0;
    };
    // Per thread and balancer; zero when a thread first reads the balancer.
    struct TLS {
        // The index the thread's round is at.
        size_t position = 0;
        // The weight one pick consumes; 0 until computed.
        uint64_t stride = 0;
        // The server at position and the part of its weight not yet consumed (0: none).
        Server remain_server;
        // The total weight and server count the stride was computed for.
        uint64_t weight_sum = 0;
        size_t servers_num = 0;
    };

    WeightedRoundRobinLoadBalancer() {}
    explicit WeightedRoundRobinLoadBalancer(const std::string& name) : LoadBalancer(name) {}

    bool AddServer(const ServerId& server) override;
    bool RemoveServer(const ServerId& server) override;
    size_t AddServersInBatch(const std::vector<ServerId>& servers) override;
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers) override;
    ssize_t UpdateServersInBatch(const std::vector<ServerId>& removed,
                                 const std::vector<ServerId>& added) override;
    // Unlike "rr", the exclusion holds on every attempt: all servers excluded gives EHOSTDOWN.
    int SelectServer(const SelectIn& in, SelectOut* out) override;
    LoadBalancer* New() const override;
    void Destroy() override;
    // "wrr"; verbose: "{WeightedRoundRobin n=<count>[ servers=[{Server id=.. weight=..} ...]]}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;

    static bool Add(Servers& bg, const ServerId& server);
    static bool Remove(Servers& bg, const ServerId& server);
    static size_t BatchAdd(Servers& bg, const std::vector<ServerId>& servers);
    static size_t BatchRemove(Servers& bg, const std::vector<ServerId>& servers);

    // The stride of a round over `num` servers of total weight `weight_sum` (not 0): the first
    // prime of the stride table not below the average weight that is coprime with the total.
    static uint64_t GetStride(uint64_t weight_sum, size_t num);
    // The server the next stride of `tls` lands on, skipping servers in `filter`; advances `tls`.
    // The invalid socket id when nothing is left.
    static SocketId GetServerInNextStride(const std::vector<Server>& server_list,
                                          const std::set<SocketId>& filter, TLS& tls);

private:
    base::DoublyBufferedData<Servers, TLS> _db_servers;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
