// zelno::rpc::policy::LocalityAwarePlusLoadBalancer ("la_plus"): the locality-aware balancer with
// four additions driven by the `la_plus` part of a mesh::LbConfig: a punishment percent per error
// code, HTTP status or server-reported balancer code (how heavily a failure counts, as a share of
// the call's timeout), a latency multiplier, a ceiling on how far one server's weight may rise,
// and two-choice selection, in which calls whose context carries a configured value pick the
// lighter or the heavier of two independently drawn servers.
//
// Thread safety: as LocalityAwareLoadBalancer; LoadConfig runs before the balancer is shared.

#pragma once

#include "zelno-rpc/policy/locality_aware_load_balancer.h"

namespace zelno {
namespace rpc {
namespace policy {

class LocalityAwarePlusLoadBalancer : public LocalityAwareLoadBalancer {
public:
    LocalityAwarePlusLoadBalancer();

    // Reads the `la_plus` part (nothing without one); entries accumulate over calls. Always 0.
    int LoadConfig(const mesh::LbConfig* config) override;
    LoadBalancer* New() const override;

    double weight_ratio() const { return _plus.weight_ratio; }
    // The punishment percent mapped to `code`, 0 when none.
    int32_t PercentOf(int32_t code) const;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
