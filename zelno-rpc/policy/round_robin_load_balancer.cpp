#include "zelno-rpc/policy/round_robin_load_balancer.h"

#include <errno.h>

#include <new>

#include <gflags/gflags.h>

#include "base/fast_rand.h"
#include "zelno-rpc/socket.h"

DEFINE_bool(round_robin_with_global_balance, false,
            "Select server with global balance instead of thread local balance in round robin "
            "load balancer");

namespace zelno {
namespace rpc {
namespace policy {

RoundRobinLoadBalancer::RoundRobinLoadBalancer(const std::string& name)
    : ListLoadBalancer(name), _global_offset(base::fast_rand()) {}

int RoundRobinLoadBalancer::SelectServer(const SelectIn& in, SelectOut* out) {
    base::DoublyBufferedData<ServerList, TLS>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        return ENOMEM;
    }
    const std::vector<ServerId>& list = servers->server_list;
    const size_t n = list.size();
    if (n == 0) {
        return ENODATA;
    }
    if (FLAGS_round_robin_with_global_balance) {
        return SelectServerWithGlobalBalance(list, in, out);
    }
    TLS tls = servers.tls();
    if (tls.stride == 0) {
        tls.stride = RandomPrimeOffset();
        tls.offset = 0;
    }
    for (size_t i = 1; i <= n; ++i) {
        tls.offset = static_cast<uint32_t>((tls.stride + tls.offset) % n);
        const SocketId id = list[tls.offset].id;
        // The last attempt takes an excluded server rather than none.
        if (i != n && ExcludedServers::IsExcluded(in.excluded, id)) {
            continue;
        }
        if (IsServerUsable(id, out->ptr)) {
            servers.tls() = tls;
            return 0;
        }
    }
    servers.tls() = tls;
    return EHOSTDOWN;
}

int RoundRobinLoadBalancer::SelectServerWithGlobalBalance(const std::vector<ServerId>& list,
                                                          const SelectIn& in, SelectOut* out) {
    const size_t n = list.size();
    if (n == 0) {
        return EHOSTDOWN;
    }
    for (size_t i = 0; i < n; ++i) {
        // Without a controller every selection scans from the first server.
        const size_t index =
            in.controller != nullptr ? _global_offset.fetch_add(1, std::memory_order_relaxed) % n
                                     : i;
        const SocketId id = list[index].id;
        if (i == n - 1) {
            return IsServerUsable(id, out->ptr) ? 0 : EHOSTDOWN;
        }
        if (!ExcludedServers::IsExcluded(in.excluded, id) && IsServerUsable(id, out->ptr)) {
            return 0;
        }
    }
    return EHOSTDOWN;
}

LoadBalancer* RoundRobinLoadBalancer::New() const {
    return new (std::nothrow) RoundRobinLoadBalancer("RoundRobin");
}

void RoundRobinLoadBalancer::Describe(std::ostream& os, const DescribeOptions& options) {
    DescribeList(os, options, "rr", "RoundRobin");
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
