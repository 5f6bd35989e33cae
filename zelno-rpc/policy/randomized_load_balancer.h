// zelno::rpc::policy::RandomizedLoadBalancer ("random"): every call picks a server uniformly at
// random; only when that one is excluded or unusable does it walk on with a random prime stride.
//
// Thread safety: as LoadBalancer says.

#pragma once

#include "zelno-rpc/policy/server_list.h"

namespace zelno {
namespace rpc {
namespace policy {

class RandomizedLoadBalancer : public LoadBalancer {
public:
    RandomizedLoadBalancer() {}
    explicit RandomizedLoadBalancer(const std::string& name) : LoadBalancer(name) {}

    bool AddServer(const ServerId& server) override;
    bool RemoveServer(const ServerId& server) override;
    size_t AddServersInBatch(const std::vector<ServerId>& servers) override;
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers) override;
    ssize_t UpdateServersInBatch(const std::vector<ServerId>& removed,
                                 const std::vector<ServerId>& added) override;
    int SelectServer(const SelectIn& in, SelectOut* out) override;
    LoadBalancer* New() const override;
    void Destroy() override;
    // "random"; verbose: "{Randomized n=<count>[ servers=[...]]}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;

private:
    base::DoublyBufferedData<ServerList> _db_servers;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
