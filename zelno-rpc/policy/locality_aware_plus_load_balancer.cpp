#include "zelno-rpc/policy/locality_aware_plus_load_balancer.h"

#include <new>

#include <gflags/gflags.h>

#include "proto/mesh/xds_lite.pb.h"

DEFINE_int64(laplus_rpc_timedout_punishment_percent, 800,
             "Default punishment percent on ERPCTIMEDOUT. This can be overrided by LbConfig.");

namespace zelno {
namespace rpc {
namespace policy {

namespace {

// The code that carries the latency multiplier (percent) among the error-code pairs.
const int32_t kWeightRatioCode = 100001;

}  // namespace

LocalityAwarePlusLoadBalancer::LocalityAwarePlusLoadBalancer()
    : LocalityAwareLoadBalancer("LocalityAwarePlus") {
    _plus.enabled = true;
}

int LocalityAwarePlusLoadBalancer::LoadConfig(const mesh::LbConfig* config) {
    if (config == nullptr || !config->has_la_plus()) {
        return 0;
    }
    const mesh::LbConfig::LaPlusConfig& la_plus = config->la_plus();
    for (const auto& pair : la_plus.la_plus_pair()) {
        if (pair.error_code() == kWeightRatioCode) {
            _plus.weight_ratio = pair.weight() / 100.0;
        } else {
            // The first entry for a code wins.
            _plus.errors.emplace(pair.error_code(), pair.weight());
        }
    }
    for (const auto& pair : la_plus.la_plus_http_pair()) {
        _plus.errors.emplace(pair.error_code(), pair.weight());
    }
    if (la_plus.has_up_bound_ratio()) {
        _plus.up_bound_ratio = la_plus.up_bound_ratio();
    }
    if (la_plus.has_use_minimal_servers_percent()) {
        _plus.use_minimal_servers_percent = la_plus.use_minimal_servers_percent();
    }
    if (la_plus.has_minimal_servers_percent()) {
        _plus.minimal_servers_percent = la_plus.minimal_servers_percent();
    }
    if (la_plus.has_maximum_pv_percent_per_instance()) {
        _plus.maximum_pv_percent_per_instance = la_plus.maximum_pv_percent_per_instance();
    }
    if (la_plus.has_stats_queue_size()) {
        _plus.stats_queue_size = la_plus.stats_queue_size();
    }
    if (la_plus.has_two_choice() && la_plus.two_choice().has_tag_key()) {
        _plus.choice_key = la_plus.two_choice().tag_key();
        for (const auto& choice : la_plus.two_choice().choices()) {
            const uint64_t percent = static_cast<uint64_t>(100 * choice.percent());
            if (percent == 0) {
                _plus.choices.push_back(Choice{choice.tag_value(), ONCE, 0});
            } else if (choice.choice_type() == mesh::LbConfig::LaPlusConfig::TwoChoice::LOW_WEIGHT) {
                _plus.choices.push_back(Choice{choice.tag_value(), LOW_WEIGHT, percent});
            } else if (choice.choice_type() ==
                       mesh::LbConfig::LaPlusConfig::TwoChoice::HIGH_WEIGHT) {
                _plus.choices.push_back(Choice{choice.tag_value(), HIGH_WEIGHT, percent});
            }
        }
    }
    if (la_plus.has_weight_ratio()) {
        _plus.weight_ratio = la_plus.weight_ratio();
    }
    return 0;
}

LoadBalancer* LocalityAwarePlusLoadBalancer::New() const {
    return new (std::nothrow) LocalityAwarePlusLoadBalancer;
}

int32_t LocalityAwarePlusLoadBalancer::PercentOf(int32_t code) const {
    auto it = _plus.errors.find(code);
    return it != _plus.errors.end() ? it->second : 0;
}

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
