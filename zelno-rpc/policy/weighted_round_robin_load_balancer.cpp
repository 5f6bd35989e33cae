#include "zelno-rpc/policy/weighted_round_robin_load_balancer.h"

#include <ctype.h>
#include <errno.h>

#include <algorithm>
#include <new>
#include <numeric>

#include <gflags/gflags.h>

#include "base/fast_rand.h"
#include "base/logging.h"

DECLARE_bool(wlb_policy_degradation);

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// Ascending primes; two neighbours near the end multiply beyond 2^64, so some entry is always
// coprime with a 64-bit total weight.
const uint64_t kPrimeStride[] = {
    2ULL,          3ULL,          5ULL,          11ULL,         17ULL,        29ULL,
    47ULL,         71ULL,         107ULL,        137ULL,        163ULL,       251ULL,
    307ULL,        379ULL,        569ULL,        683ULL,        857ULL,       1289ULL,
    1543ULL,       1949ULL,       2617ULL,       2927ULL,       3407ULL,      4391ULL,
    6599ULL,       9901ULL,       14867ULL,      22303ULL,      33457ULL,     50207ULL,
    75323ULL,      112997ULL,     169501ULL,     254257ULL,     381389ULL,    572087ULL,
    849083ULL,     1273637ULL,    1910471ULL,    2865727ULL,    4298629ULL,   6447943ULL,
    9671923ULL,    14507903ULL,   21761863ULL,   32642861ULL,   48964297ULL,  73446469ULL,
    110169743ULL,  165254623ULL,  247881989ULL,  371822987ULL,  557734537ULL, 836601847ULL,
    1254902827ULL, 1882354259ULL, 2823531397ULL, 4235297173ULL, 6352945771ULL, 9529418671ULL,
};

uint64_t GreatestCommonDivisor(uint64_t a, uint64_t b) {
    while (b != 0) {
        const uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

}  // namespace

uint32_t ParseWeightFromTag(const std::string& tag) {
    std::string text;
    text.reserve(tag.size());
    for (const char c : tag) {
        if (c != ' ') {
            text.push_back(c);
        }
    }
    static const char kKey[] = "weight:";
    const size_t key_at = text.find(kKey);
    size_t i = key_at == std::string::npos ? 0 : key_at + sizeof(kKey) - 1;
    uint64_t weight = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        weight = weight * 10 + static_cast<uint64_t>(text[i] - '0');
        if (weight > UINT32_MAX) {
            // A weight that does not fit is not a weight; wrapping would make it a small one.
            return 0;
        }
    }
    if (i < text.size() && isalpha(static_cast<unsigned char>(text[i]))) {
        return 0;
    }
    return static_cast<uint32_t>(weight);
}

uint32_t WeightOfNewServer(const std::string& tag) {
    const uint32_t weight = ParseWeightFromTag(tag);
    if (weight != 0) {
        return weight;
    }
    if (!FLAGS_wlb_policy_degradation) {
        LOG(ERROR) << "Invalid weight is set: " << tag;
        return 0;
    }
    LOG(WARNING) << "Invalid weight is set: " << tag
                 << ". Now, 'weight' has been set to 1 by default.";
    return 1;
}

uint32_t AdmitWeightedServer(std::map<SocketId, size_t>* server_map, size_t index,
                             const ServerId& server) {
    const uint32_t weight = WeightOfNewServer(server.tag);
    if (weight == 0 || !server_map->emplace(server.id, index).second) {
        return 0;
    }
    return weight;
}

bool WeightedRoundRobinServers::Add(WeightedRoundRobinServers& bg, const ServerId& server) {
    if (bg.server_list.capacity() < 128) {
        bg.server_list.reserve(128);
    }
    const uint32_t weight = AdmitWeightedServer(&bg.server_map, bg.server_list.size(), server);
    if (weight == 0) {
        return false;
    }
    WeightedServer entry;
    entry.id = server.id;
    entry.weight = weight;
    bg.server_list.push_back(entry);
    bg.weight_sum += weight;
    return true;
}

bool WeightedRoundRobinServers::Remove(WeightedRoundRobinServers& bg, const ServerId& server) {
    auto it = bg.server_map.find(server.id);
    if (it == bg.server_map.end()) {
        return false;
    }
    const size_t index = it->second;
    bg.weight_sum -= bg.server_list[index].weight;
    bg.server_list[index] = bg.server_list.back();
    bg.server_map[bg.server_list[index].id] = index;
    bg.server_list.pop_back();
    bg.server_map.erase(it);
    return true;
}

void WeightedRoundRobinServers::PrintServer(std::ostream& os, const WeightedServer& server) {
    os << "{Server";
    PrintVerbose(os, server.id);
    os << " weight=" << server.weight << '}';
}

uint64_t WeightedRoundRobinLoadBalancer::GetStride(uint64_t weight_sum, size_t num) {
    if (weight_sum == 1) {
        return 1;
    }
    const uint32_t average = static_cast<uint32_t>(weight_sum / num);
    const uint64_t* const end = kPrimeStride + sizeof(kPrimeStride) / sizeof(kPrimeStride[0]);
    const uint64_t* it = std::lower_bound(kPrimeStride, end, static_cast<uint64_t>(average));
    while (it != end && GreatestCommonDivisor(*it, weight_sum) != 1) {
        ++it;
    }
    if (it == end) {
        LOG(FATAL) << "Check failed: iter != STDEND(prime_stride). Failed to get stride";
        return 0;
    }
    return *it > weight_sum ? *it % weight_sum : *it;
}

SocketId WeightedRoundRobinLoadBalancer::GetServerInNextStride(
    const std::vector<Server>& server_list, const std::set<SocketId>& filter, TLS& tls) {
    uint64_t stride = tls.stride;
    const size_t n = server_list.size();
    SocketId final_server = INVALID_SOCKET_ID;
    if (tls.remain_server.weight > 0) {
        if (filter.count(tls.remain_server.id) == 0) {
            final_server = tls.remain_server.id;
            if (stride < tls.remain_server.weight) {
                tls.remain_server.weight -= static_cast<uint32_t>(stride);
                return final_server;
            }
            stride -= tls.remain_server.weight;
        }
        tls.remain_server.weight = 0;
        tls.position = (tls.position + 1) % n;
    }
    while (stride > 0) {
        const Server& candidate = server_list[tls.position];
        if (filter.count(candidate.id) != 0) {
            tls.position = (tls.position + 1) % n;
            continue;
        }
        final_server = candidate.id;
        const uint64_t configured_weight = candidate.weight;
        if (stride < configured_weight) {
            tls.remain_server.id = candidate.id;
            tls.remain_server.weight = static_cast<uint32_t>(configured_weight - stride);
            return final_server;
        }
        tls.position = (tls.position + 1) % n;
        if (stride == configured_weight) {
            return final_server;
        }
        stride -= configured_weight;
    }
    return final_server;
}

int WeightedRoundRobinLoadBalancer::SelectServer(const SelectIn& in, SelectOut* out) {
    base::DoublyBufferedData<Servers, TLS>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        return ENOMEM;
    }
    const std::vector<Server>& list = servers->server_list;
    const size_t n = list.size();
    if (n == 0) {
        return ENODATA;
    }
    TLS& tls = servers.tls();
    if (servers->weight_sum != tls.weight_sum || n != tls.servers_num) {
        tls.weight_sum = servers->weight_sum;
        tls.servers_num = n;
        if (tls.stride == 0) {
            tls.position = base::fast_rand_less_than(n);
        }
        tls.stride = GetStride(servers->weight_sum, n);
    }
    tls.position %= n;
    if (tls.remain_server.weight > 0 && list[tls.position].id != tls.remain_server.id) {
        // The list changed under the thread's round.
        tls.remain_server.weight = 0;
    }
    std::set<SocketId> filter;
    TLS tls_temp = tls;
    uint64_t remain_weight = servers->weight_sum;
    size_t remain_servers = n;
    while (true) {
        const SocketId id = GetServerInNextStride(list, filter, tls_temp);
        if (!ExcludedServers::IsExcluded(in.excluded, id) && IsServerUsable(id, out->ptr)) {
            tls.remain_server = tls_temp.remain_server;
            tls.position = tls_temp.position;
            return 0;
        }
        if (--remain_servers == 0) {
            return EHOSTDOWN;
        }
        filter.insert(id);
        auto it = servers->server_map.find(id);
        if (it != servers->server_map.end()) {
            remain_weight -= list[it->second].weight;
        }
        tls_temp.stride = GetStride(remain_weight, remain_servers);
        tls_temp.position = tls.position;
        tls_temp.remain_server = tls.remain_server;
    }
}

LoadBalancer* WeightedRoundRobinLoadBalancer::New() const {
    return new (std::nothrow) WeightedRoundRobinLoadBalancer("WeightedRoundRobin");
}

void WeightedRoundRobinLoadBalancer::Describe(std::ostream& os, const DescribeOptions& options) {
    DescribeList(os, options, "wrr", "WeightedRoundRobin");
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
