#include "zelno-rpc/policy/weighted_randomized_load_balancer.h"

#include <errno.h>

#include <algorithm>
#include <new>

#include "base/fast_rand.h"
#include "zelno-rpc/policy/weighted_round_robin_load_balancer.h"

namespace zelno {
namespace rpc {
namespace policy {

bool WeightedRandomizedServers::Add(WeightedRandomizedServers& bg, const ServerId& server) {
    if (bg.server_list.capacity() < 128) {
        bg.server_list.reserve(128);
    }
    const uint32_t weight = AdmitWeightedServer(&bg.server_map, bg.server_list.size(), server);
    if (weight == 0) {
        return false;
    }
    Server entry;
    entry.id = server.id;
    entry.weight = weight;
    entry.weight_sum = bg.weight_sum + weight;
    bg.server_list.push_back(entry);
    bg.weight_sum += weight;
    return true;
}

bool WeightedRandomizedServers::Remove(WeightedRandomizedServers& bg, const ServerId& server) {
    auto it = bg.server_map.find(server.id);
    if (it == bg.server_map.end()) {
        return false;
    }
    const size_t index = it->second;
    const uint64_t removed_weight = bg.server_list[index].weight;
    const Server last = bg.server_list.back();
    bg.weight_sum -= removed_weight;
    Server& hole = bg.server_list[index];
    hole.weight_sum = hole.weight_sum - removed_weight + last.weight;
    hole.id = last.id;
    hole.weight = last.weight;
    bg.server_map[last.id] = index;
    bg.server_list.pop_back();
    bg.server_map.erase(it);
    // Every later entry again holds the sum up to and including itself (modulo 2^64 when the
    // moved server is lighter).
    const uint64_t diff = static_cast<uint64_t>(last.weight) - removed_weight;
    for (size_t i = index + 1; i < bg.server_list.size(); ++i) {
        bg.server_list[i].weight_sum += diff;
    }
    return true;
}

size_t WeightedRandomizedLoadBalancer::IndexOfPoint(const Servers& servers,
                                                    uint64_t random_weight) {
    auto it = std::upper_bound(
        servers.server_list.begin(), servers.server_list.end(), random_weight,
        [](uint64_t point, const Server& server) { return point < server.weight_sum; });
    return static_cast<size_t>(it - servers.server_list.begin());
}

int WeightedRandomizedLoadBalancer::SelectServer(const SelectIn& in, SelectOut* out) {
    base::DoublyBufferedData<Servers>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        return ENOMEM;
    }
    const size_t n = servers->server_list.size();
    if (n == 0) {
        return ENODATA;
    }
    for (size_t i = 1; i <= n; ++i) {
        const size_t index = IndexOfPoint(*servers, base::fast_rand_less_than(servers->weight_sum));
        if (index >= n) {
            continue;
        }
        const SocketId id = servers->server_list[index].id;
        // The last attempt takes an excluded server rather than none.
        if ((i == n || !ExcludedServers::IsExcluded(in.excluded, id)) &&
            IsServerUsable(id, out->ptr)) {
            return 0;
        }
    }
    return EHOSTDOWN;
}

LoadBalancer* WeightedRandomizedLoadBalancer::New() const {
    return new (std::nothrow) WeightedRandomizedLoadBalancer("WeightedRandomized");
}

void WeightedRandomizedLoadBalancer::Describe(std::ostream& os, const DescribeOptions& options) {
    DescribeList(os, options, "wr", "WeightedRandomized");
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
