// zelno::rpc::policy::WeightedRandomizedLoadBalancer ("wr"): every attempt draws a random point on
// the cumulative weights of the servers (weights from their tags, see ParseWeightFromTag), so each
// server is chosen with a probability of its weight over the total.
//
// Thread safety: as LoadBalancer says. Servers are keyed by socket id alone.

#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "zelno-rpc/policy/weighted_round_robin_load_balancer.h"

namespace zelno {
namespace rpc {
namespace policy {

struct WeightedRandomizedServers {
    struct Server : WeightedServer {
        // The weights of this server and of every server before it.
        uint64_t weight_sum = 0;
    };

    std::vector<Server> server_list;
    std::map<SocketId, size_t> server_map;
    uint64_t weight_sum = 0;

    // False (logged) for a tag without a valid weight, or a socket present already.
    static bool Add(WeightedRandomizedServers& bg, const ServerId& server);
    // The last server moves into the hole and the cumulative weights after it are corrected.
    static bool Remove(WeightedRandomizedServers& bg, const ServerId& server);
    static void PrintServer(std::ostream& os, const Server& server) {
        WeightedRoundRobinServers::PrintServer(os, server);
    }
};

class WeightedRandomizedLoadBalancer : public ListLoadBalancer<WeightedRandomizedServers> {
public:
    typedef WeightedRandomizedServers Servers;
    typedef Servers::Server Server;

    WeightedRandomizedLoadBalancer() {}
    explicit WeightedRandomizedLoadBalancer(const std::string& name) : ListLoadBalancer(name) {}

    int SelectServer(const SelectIn& in, SelectOut* out) override;
    LoadBalancer* New() const override;
    // "wr"; verbose: "{WeightedRandomized n=<count>[ servers=[{Server id=.. weight=..} ...]]}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;

    // The index of the server that the point `random_weight` (below the total) falls on.
    static size_t IndexOfPoint(const Servers& servers, uint64_t random_weight);
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
