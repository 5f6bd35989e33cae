// zelno::rpc::NamingServicePlugin: a per-source object of a registered plugin kind that sees every
// list a periodic naming source fetches and the feedback of every call of the shared load
// balancers bound to it. Kinds are registered by name in NamingServicePluginExtension() as
// prototypes; a PeriodicNamingService makes one instance per kind with New and keeps it.
//
// Thread safety: Process runs in the naming source's thread while Collect runs in the threads
// ending calls and AddLoadBalancer/RemoveLoadBalancer in the threads setting up and tearing down
// channels: implementations guard their own state.

#pragma once

#include <string>
#include <vector>

#include "zelno-rpc/extension.h"
#include "zelno-rpc/load_balancer.h"
#include "zelno-rpc/naming_service.h"

namespace mesh {
class NamingServicePluginConf;
}  // namespace mesh

namespace zelno {
namespace rpc {

class NamingServicePlugin {
public:
    virtual ~NamingServicePlugin() {}
    // A new instance of the same kind; the caller owns it.
    virtual NamingServicePlugin* New() const = 0;
    // The feedback of one call of a bound balancer, after the policy's own.
    virtual void Collect(const LoadBalancer::CallInfo& info, const LoadBalancer* lb) = 0;
    virtual void AddLoadBalancer(LoadBalancer* lb, bool user_specified_channel_id,
                                 const std::string& channel_id,
                                 const mesh::NamingServicePluginConf& conf) = 0;
    virtual void RemoveLoadBalancer(LoadBalancer* lb, bool user_specified_channel_id,
                                    const std::string& channel_id) = 0;
    // Each fetched list; the result is not used.
    virtual int Process(const std::vector<ServerNode>& servers) = 0;
    // Once, when the plugin is made for a source.
    virtual void SetServiceName(const char* service_name) = 0;
};

// The registry of plugin kinds, names without regard to case. The framework registers none.
inline Extension<const NamingServicePlugin>* NamingServicePluginExtension() {
    return Extension<const NamingServicePlugin>::instance();
}

}  // namespace rpc
}  // namespace zelno
