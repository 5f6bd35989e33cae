#include "zelno-rpc/policy/randomized_load_balancer.h"

#include <errno.h>

#include <new>

#include "base/fast_rand.h"

namespace zelno {
namespace rpc {
namespace policy {

int RandomizedLoadBalancer::SelectServer(const SelectIn& in, SelectOut* out) {
    base::DoublyBufferedData<ServerList>::ScopedPtr servers;
    if (_db_servers.Read(&servers) != 0) {
        return ENOMEM;
    }
    const std::vector<ServerId>& list = servers->server_list;
    const size_t n = list.size();
    if (n == 0) {
        return ENODATA;
    }
    uint64_t offset = base::fast_rand_less_than(n);
    uint64_t stride = 0;
    for (size_t i = 1; i <= n; ++i) {
        const SocketId id = list[offset].id;
        // The last attempt takes an excluded server rather than none.
        if ((i == n || !ExcludedServers::IsExcluded(in.excluded, id)) &&
            IsServerUsable(id, out->ptr)) {
            return 0;
        }
        if (stride == 0) {
            stride = RandomPrimeOffset();
        }
        offset = (offset + stride) % n;
    }
    return EHOSTDOWN;
}

LoadBalancer* RandomizedLoadBalancer::New() const {
    return new (std::nothrow) RandomizedLoadBalancer("Randomized");
}

void RandomizedLoadBalancer::Describe(std::ostream& os, const DescribeOptions& options) {
    DescribeList(os, options, "random", "Randomized");
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
