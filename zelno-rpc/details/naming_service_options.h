// zelno::rpc::NamingServiceOptions: the parsed form of one service-configuration text a naming
// source delivers (a JSON object telling a channel whether to go through the mesh, or to run in
// mesh-lite mode with a load balancer of its own and with which settings). A plain value, copied
// field by field; used by one thread at a time.

#pragma once

#include <stdint.h>

#include <string>

#include "zelno-rpc/load_balancer.h"

namespace zelno {
namespace rpc {

struct NamingServiceOptions {
    bool is_mesh = false;
    bool is_mesh_lite = false;
    // NS_UNSET_MAGIC_NUM marks a number no configuration gave.
    int32_t timeout_ms = NS_UNSET_MAGIC_NUM;
    int32_t backup_request_ms = NS_UNSET_MAGIC_NUM;
    int max_retry = NS_UNSET_MAGIC_NUM;
    int32_t flow_drop_ratio = NS_UNSET_MAGIC_NUM;
    bool use_rero = false;
    // Registry name of the mesh-lite replacement balancer.
    std::string lb_type;
    // Compact JSON of the replacement's mesh.LbConfig and mesh.TimeoutPolicyConfig.
    std::string lb_config_json;
    std::string timeout_policy_option_json;

    // Reads conf (one JSON object, nothing but white space after it) into the record; fields the
    // text does not set, or sets with another JSON type, keep their values. A text that is not a
    // JSON object changes nothing. Reports nothing.
    void ParseOptions(const std::string& conf);
    // Clears is_mesh, is_mesh_lite and use_rero.
    void TurnOffMeshMode();
    bool isMeshMode() const { return is_mesh || is_mesh_lite; }
};

}  // namespace rpc
}  // namespace zelno
