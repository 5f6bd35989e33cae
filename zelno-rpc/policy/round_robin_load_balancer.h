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

class RoundRobinLoadBalancer : public LoadBalancer {
public:
    // Per thread and balancer; zero when a thread first reads the balancer.
    struct TLS {
        // The step between consecutive picks of this thread; 0 until chosen.
        uint32_t stride = 0;
        // The index of this thread's last pick.
        uint32_t offset = 0;
    };

    RoundRobinLoadBalancer() : _global_offset(0) {}
    explicit RoundRobinLoadBalancer(const std::string& name);

    bool AddServer(const ServerId& server) override;
    bool RemoveServer(const ServerId& server) override;
    size_t AddServersInBatch(const std::vector<ServerId>& servers) override;
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers) override;
    ssize_t UpdateServersInBatch(const std::vector<ServerId>& removed,
                                 const std::vector<ServerId>& added) override;
    int SelectServer(const SelectIn& in, SelectOut* out) override;
    LoadBalancer* New() const override;
    void Destroy() override;
    // "rr"; verbose: "{RoundRobin n=<count>[ servers=[...]]}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;

private:
    int SelectServerWithGlobalBalance(const std::vector<ServerId>& server_list,
                                      const SelectIn& in, SelectOut* out);

    base::DoublyBufferedData<ServerList, TLS> _db_servers;
    // The shared cursor of the global-balance mode.
    std::atomic<uint64_t> _global_offset;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
