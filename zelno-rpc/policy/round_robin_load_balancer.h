// zelno::rpc::policy::RoundRobinLoadBalancer ("rr"): every thread walks the server list with a
// prime stride of its own, continuing where its previous call stopped, so consecutive calls of one
// thread and the calls of different threads spread evenly without a shared counter. With
// --round_robin_with_global_balance all threads advance one shared cursor instead.
//
// Thread safety: as LoadBalancer says; the per-thread cursor lives in the double buffer's reader
// state.

#pragma once

#include <stdint.h>

#include <atomic>

#include "zelno-rpc/policy/server_list.h"

namespace zelno {
namespace rpc {
namespace policy {

// Per thread and balancer; zero when a thread first reads the balancer.
struct RoundRobinTLS {
    // The step between consecutive picks of this thread; 0 until chosen.
    uint32_t stride = 0;
    // The index of this thread's last pick.
    uint32_t offset = 0;
};

class RoundRobinLoadBalancer : public ListLoadBalancer<ServerList, RoundRobinTLS> {
public:
    typedef RoundRobinTLS TLS;

    RoundRobinLoadBalancer() : _global_offset(0) {}
    explicit RoundRobinLoadBalancer(const std::string& name);

    int SelectServer(const SelectIn& in, SelectOut* out) override;
    LoadBalancer* New() const override;
    // "rr"; verbose: "{RoundRobin n=<count>[ servers=[...]]}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;

private:
    int SelectServerWithGlobalBalance(const std::vector<ServerId>& server_list,
                                      const SelectIn& in, SelectOut* out);

    // The shared cursor of the global-balance mode.
    std::atomic<uint64_t> _global_offset;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
