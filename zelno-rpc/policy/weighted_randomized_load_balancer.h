// zelno::rpc::policy::WeightedRandomizedLoadBalancer ("wr"): every attempt draws a random point on
// the cumulative weights of the servers (weights from their tags, see ParseWeightFromTag), so each
// server is chosen with a probability of its weight over the total.
//
// Thread safety: as LoadBalancer says. Servers are keyed by socket id alone.

#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "base/containers/doubly_buffered_data.h"
#include "zelno-rpc/load_balancer.h"

namespace zelno {
namespace rpc {
namespace policy {

class WeightedRandomizedLoadBalancer : public LoadBalancer {
public:
    struct Server {
        SocketId id = 0;
        uint32_t weight = 0;
        // The weights of this server and of every server before it.
        uint64_t weight_sum = 0;
    };
    struct Servers {
        std::vector<Server> server_list;
        std::map<SocketId, size_t> server_map;
        uint64_t weight_sum = 0;
    };

    WeightedRandomizedLoadBalancer() {}
    explicit WeightedRandomizedLoadBalancer(const std::string& name) : LoadBalancer(name) {}

    bool AddServer(const ServerId& server) override;
    bool RemoveServer(const ServerId& server) override;
    size_t AddServersInBatch(const std::vector<ServerId>& servers) override;
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers) override;
    ssize_t UpdateServersInBatch(const std::vector<ServerId>& removed,
                                 const std::vector<ServerId>& added) override;
    int SelectServer(const SelectIn& in, SelectOut* out) override;
    LoadBalancer* New() const override;
    void Destroy() override;
    // "wr"; verbose: "{WeightedRandomized n=<count>[ servers=[{Server id=.. weight=..} ...]]}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;

    static bool Add(Servers& bg, const ServerId& server);
    static bool Remove(Servers& bg, const ServerId& server);
    static size_t BatchAdd(Servers& bg, const std::vector<ServerId>& servers);
    static size_t BatchRemove(Servers& bg, const std::vector<ServerId>& servers);

    // The index of the server that the point `random_weight` (below the total) falls on.
    static size_t IndexOfPoint(const Servers& servers, uint64_t random_weight);

private:
    base::DoublyBufferedData<Servers> _db_servers;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
