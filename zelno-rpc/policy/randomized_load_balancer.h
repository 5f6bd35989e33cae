// zelno::rpc::policy::RandomizedLoadBalancer ("random"): every call picks a server uniformly at
// random; only when that one is excluded or unusable does it walk on with a random prime stride.
//
// Thread safety: as LoadBalancer says.

#pragma once

#include "zelno-rpc/policy/server_list.h"

namespace zelno {
namespace rpc {
namespace policy {

class RandomizedLoadBalancer : public ListLoadBalancer<ServerList> {
public:
    RandomizedLoadBalancer() {}
    explicit RandomizedLoadBalancer(const std::string& name) : ListLoadBalancer(name) {}

    int SelectServer(const SelectIn& in, SelectOut* out) override;
    LoadBalancer* New() const override;
    // "random"; verbose: "{Randomized n=<count>[ servers=[...]]}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
