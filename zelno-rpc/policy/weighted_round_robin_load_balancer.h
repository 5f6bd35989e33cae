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

#include "zelno-rpc/policy/server_list.h"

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

// Admits a server to a weighted list whose next index is `index`: its weight (see
// WeightOfNewServer), entered into `server_map`; 0 when the weight is invalid or the socket is
// there already (nothing is then entered).
uint32_t AdmitWeightedServer(std::map<SocketId, size_t>* server_map, size_t index,
                             const ServerId& server);

// A server and its weight (at least 1), keyed by socket id alone.
struct WeightedServer {
    SocketId id = 0;
    uint32_t weight = 0;
};

struct WeightedRoundRobinServers {
    // Servers in round order.
    std::vector<WeightedServer> server_list;
    // The index of each server in server_list.
    std::map<SocketId, size_t> server_map;
    uint64_t weight_sum = 0;

    // False (logged) for a tag without a valid weight, or a socket present already.
    static bool Add(WeightedRoundRobinServers& bg, const ServerId& server);
    static bool Remove(WeightedRoundRobinServers& bg, const ServerId& server);
    // "{Server id=.. weight=..}".
    static void PrintServer(std::ostream& os, const WeightedServer& server);
};

// Per thread and balancer; zero when a thread first reads the balancer.
struct WeightedRoundRobinTLS {
    // The index the thread's round is at.
    size_t position = 0;
    // The weight one pick consumes; 0 until computed.
    uint64_t stride = 0;
    // The server at position and the part of its weight not yet consumed (0: none).
    WeightedServer remain_server;
    // The total weight and server count the stride was computed for.
    uint64_t weight_sum = 0;
    size_t servers_num = 0;
};

class WeightedRoundRobinLoadBalancer
    : public ListLoadBalancer<WeightedRoundRobinServers, WeightedRoundRobinTLS> {
public:
    typedef WeightedServer Server;
    typedef WeightedRoundRobinServers Servers;
    typedef WeightedRoundRobinTLS TLS;

    WeightedRoundRobinLoadBalancer() {}
    explicit WeightedRoundRobinLoadBalancer(const std::string& name) : ListLoadBalancer(name) {}

    // Unlike "rr", the exclusion holds on every attempt: all servers excluded gives EHOSTDOWN.
    int SelectServer(const SelectIn& in, SelectOut* out) override;
    LoadBalancer* New() const override;
    // "wrr"; verbose: "{WeightedRoundRobin n=<count>[ servers=[{Server id=.. weight=..} ...]]}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;

    // The stride of a round over `num` servers of total weight `weight_sum` (not 0): the first
    // prime of the stride table not below the average weight that is coprime with the total.
    static uint64_t GetStride(uint64_t weight_sum, size_t num);
    // The server the next stride of `tls` lands on, skipping servers in `filter`; advances `tls`.
    // The invalid socket id when nothing is left.
    static SocketId GetServerInNextStride(const std::vector<Server>& server_list,
                                          const std::set<SocketId>& filter, TLS& tls);
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
