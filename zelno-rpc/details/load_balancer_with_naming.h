// zelno::rpc::LoadBalancerWithNaming: the shared load balancer of a channel on a naming URL. It
// watches the URL's naming-service thread and feeds its policy with every server change, keeping
// the weight sum right; binds a naming plugin when the channel's options name one; and unregisters
// from the thread when it goes.
//
// It is also where the channel follows the mesh. The service configuration a naming source
// delivers switches it between plain, mesh (calls go to the sidecar) and mesh-lite operation (calls
// select through a replacement balancer built from that configuration, kept double-buffered so
// selections never wait); mesh configurations go to a DynamicChannelBuilder whose published
// channel then serves the calls; and for "zns://" URLs, while the process-wide xDS-lite manager
// runs, the mesh configurations come from the manager and the URL is watched as
// "zns_without_mesh://".
//
// Made by Channel::Init(ns_url, lb_name, options) and shared by intrusive reference like every
// SharedLoadBalancer. The watcher callbacks run in the naming thread under its lock, one at a
// time (mesh configurations of a rewritten URL come from the xDS-lite manager's thread instead),
// concurrently with selections and calls, which read the mode and the replacement without a lock.

#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "base/containers/doubly_buffered_data.h"
#include "zelno-rpc/details/dynamic_channel.h"
#include "zelno-rpc/details/naming_service_options.h"
#include "zelno-rpc/details/naming_service_thread.h"
#include "zelno-rpc/shared_load_balancer.h"

namespace zelno {
namespace rpc {

class ChannelOptions;
namespace xds {
class CommonXdsLiteWatcher;
class XdsLiteManager;
}  // namespace xds

class LoadBalancerWithNaming : public SharedLoadBalancer, public NamingServiceWatcher {
public:
    LoadBalancerWithNaming();
    ~LoadBalancerWithNaming() override;

    // The channel's form: copies `options` (which carries lb_name), makes the policy and the call
    // metrics, watches the naming thread of `ns_url` with options->ns_filter and binds the naming
    // plugin that the options name. 0, or -1 (logged, except for a plugin that cannot be made).
    // A "zns://" URL is watched as "zns_without_mesh://" while `xds_manager` (null: the
    // process-wide one) runs.
    int Init(const char* ns_url, const GetNamingServiceThreadOptions* nst_options,
             const ChannelOptions* options, xds::XdsLiteManager* xds_manager = nullptr);
    // The short form: policy by name and a watcher with `filter` (may be null); no options are
    // kept and no metrics or plugin are made. 0 or -1 (logged).
    int Init(const char* ns_url, const char* lb_name, const NamingServiceFilter* filter,
             const GetNamingServiceThreadOptions* nst_options);

    void OnAddedServers(const std::vector<ServerId>& servers) override;
    void OnRemovedServers(const std::vector<ServerId>& servers) override;
    void OnUpdatedServers(const std::vector<ServerId>& removed,
                          const std::vector<ServerId>& added) override;
    // Picks the entry of this channel's id (else the one of the empty id) and switches the mode;
    // a map with neither turns the mode plain.
    void OnServiceConfChanged(const std::map<std::string, std::string>& service_conf,
                              const std::vector<ServerId>& servers) override;
    // To the builder, made on the first configuration that holds discovery info.
    void OnMeshConfChanged(const MeshConf* mesh_conf) override;

    // "{LoadBalancerWithNaming ns=<thread or NULL> lb=<balancer>" and, with a published dynamic
    // channel, its description, health, builder (verbose_level above 4) and xDS version; "}".
    void Describe(std::ostream& os, const DescribeOptions& options) override;

    bool UseMesh() override { return _ns_options.is_mesh && !_ns_options.is_mesh_lite; }
    bool UseRero() override { return UseMesh() && _ns_options.use_rero; }
    // A new reference to the current replacement balancer; null when there is none.
    boost::intrusive_ptr<SharedLoadBalancer> DynamicLb() override;
    bool UseMeshLite() override { return _ns_options.is_mesh_lite && !_ns_options.is_mesh; }
    int32_t MeshTimeoutMs() override { return _ns_options.timeout_ms; }
    int32_t FlowDropRatio() override { return _ns_options.flow_drop_ratio; }

    // The published dynamic channel while enable_mesh is on; empty otherwise.
    DynamicChannelPtr DynamicChannel() const { return _dynamic_channel.Get(); }

    // Builds the replacement balancer of mesh-lite operation over `servers` and makes it the
    // current one. 0, or -1 (logged; the previous replacement stays).
    int ChangeLbForDbd(const char* lb_name, const std::string& lb_config,
                       const std::string& timeout_policy_option,
                       const std::vector<ServerId>& servers);

private:
    typedef boost::intrusive_ptr<SharedLoadBalancer> LbPtr;
    static size_t InitLb(LbPtr& lb);
    static size_t ChangeLb(LbPtr& lb, SharedLoadBalancer* new_lb, bool* executed);
    // The replacement of mesh-lite operation, or null.
    LbPtr ForegroundDbdLb();
    // The replacement while in mesh-lite operation, else null.
    LbPtr MeshLiteDbdLb();
    // ERROR with this balancer's description when a batch update of `operation` did not change
    // the count by added minus removed.
    void CheckUpdateResult(const char* operation, ssize_t actual,
                           const std::vector<ServerId>& removed,
                           const std::vector<ServerId>& added);

    boost::intrusive_ptr<NamingServiceThread> _nsthread_ptr;
    // Written by the naming thread, read by calls without a lock: each field is a word, and a
    // call that sees half of a change sees a mode it would have seen a moment earlier or later.
    NamingServiceOptions _ns_options;
    std::unique_ptr<ChannelOptions> _channel_options;
    base::DoublyBufferedData<LbPtr> _dbd_lb;
    DynamicChannelData _dynamic_channel;
    std::unique_ptr<DynamicChannelBuilder> _dynamic_channel_builder;
    std::unique_ptr<xds::CommonXdsLiteWatcher> _xds_lite_watcher;
};

}  // namespace rpc
}  // namespace zelno
