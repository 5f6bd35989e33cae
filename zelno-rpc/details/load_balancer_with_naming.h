// zelno::rpc::LoadBalancerWithNaming: the shared load balancer of a channel on a naming URL. It
// watches the URL's naming-service thread and feeds its policy with every server change, keeping
// the weight sum right; binds a naming plugin when the channel's options name one; and unregisters
// from the thread when it goes.
//
// Made by Channel::Init(ns_url, lb_name, options) and shared by intrusive reference like every
// SharedLoadBalancer. The watcher callbacks run in the naming thread under its lock, one at a
// time, concurrently with selections. Service and mesh configurations are not acted on here: the
// balancer stays in plain operation.

#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "zelno-rpc/details/naming_service_thread.h"
#include "zelno-rpc/shared_load_balancer.h"

namespace zelno {
namespace rpc {

class ChannelOptions;

class LoadBalancerWithNaming : public SharedLoadBalancer, public NamingServiceWatcher {
public:
    LoadBalancerWithNaming();
    ~LoadBalancerWithNaming() override;

    // The channel's form: copies `options` (which carries lb_name), makes the policy and the call
    // metrics, watches the naming thread of `ns_url` with options->ns_filter and binds the naming
    // plugin that the options name. 0, or -1 (logged, except for a plugin that cannot be made).
    int Init(const char* ns_url, const GetNamingServiceThreadOptions* nst_options,
             const ChannelOptions* options);
    // The short form: policy by name and a watcher with `filter` (may be null); no options are
    // kept and no metrics or plugin are made. 0 or -1 (logged).
    int Init(const char* ns_url, const char* lb_name, const NamingServiceFilter* filter,
             const GetNamingServiceThreadOptions* nst_options);

    void OnAddedServers(const std::vector<ServerId>& servers) override;
    void OnRemovedServers(const std::vector<ServerId>& servers) override;
    void OnUpdatedServers(const std::vector<ServerId>& removed,
                          const std::vector<ServerId>& added) override;

    // "{LoadBalancerWithNaming ns=<thread or NULL> lb=<SharedLoadBalancer>}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;

private:
    boost::intrusive_ptr<NamingServiceThread> _nsthread_ptr;
    std::unique_ptr<ChannelOptions> _channel_options;
};

}  // namespace rpc
}  // namespace zelno
