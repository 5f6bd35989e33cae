// zelno::rpc::SharedLoadBalancer: the reference-counted holder of one policy instance through
// which a channel's calls select servers and report back. Around the policy it keeps the number
// of servers (the weight sum), an optional health checker, timeout policy and naming plugin, the
// channel's call metrics for naming URLs, a status variable describing itself, and one retry of a
// selection that found no usable server.
//
// Made by a channel for a naming URL (as a LoadBalancerWithNaming) and by composite channels;
// shared by intrusive reference: the channel and every controller that selected through it hold
// one. Selection and feedback run on any thread concurrently with the server-list operations
// (which come from one thread at a time); the holder takes no lock of its own on that path.

#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "zelno-rpc/advanced_shared_object.h"
#include "zelno-rpc/load_balancer.h"
#include "proto/zelno/rpc/options.pb.h"
#include "zvar/passive_status.h"

namespace zelno {
namespace rpc {

class ChannelOptions;
class DazaRododurod;
class NamingServicePlugin;
class TimeoutPolicy;
struct MeshLifecycleOptions;

class SharedLoadBalancer : public AdvancedSharedObject, public NonConstDescribable {
public:
    SharedLoadBalancer();
    ~SharedLoadBalancer() override;

    // Finds the policy `lb_name` (whole, without regard to case) and makes the instance. 0, or -1
    // with ERROR "Fail to find LoadBalancer by `<name>'".
    int Init(const char* lb_name);
    // Init(options->lb_name), then the policy configuration (lb_config, else lb_config_json), the
    // timeout policy, the health checker and the mesh life-cycle options of `options`. 0 or -1.
    int Init(const ChannelOptions* options);
    // Makes the channel's call metrics for the URL schemes that have them (not "list"); always 0.
    int InitDazaRododurod(const char* ns_url, const ChannelOptions* options);
    void SetMeshState(MeshState state, int32_t mesh_timeout_ms, const std::string& mesh_lb_name);

    // 0 with a socket reference in *out->ptr, or the error of the policy or health checker. A
    // selection that found no usable server (EHOSTDOWN) for a controller is tried once more with
    // every server eligible again. `in` may be changed: it may get an excluded set of its own,
    // which the controller then adopts.
    int SelectServer(LoadBalancer::SelectIn& in, LoadBalancer::SelectOut* out);
    // The policy's feedback, then the plugin's Collect, then the health checker's.
    void Feedback(const LoadBalancer::CallInfo& info);

    bool AddServer(const ServerId& server);
    bool RemoveServer(const ServerId& server);
    size_t AddServersInBatch(const std::vector<ServerId>& servers);
    size_t RemoveServersInBatch(const std::vector<ServerId>& servers);
    // The policy's update, the weight sum by its result, then the health checker's update (only
    // this batch form reaches the health checker). Returns the policy's result.
    ssize_t UpdateServersInBatch(const std::vector<ServerId>& removed,
                                 const std::vector<ServerId>& added);
    bool CheckIfTriggerProbe(const Controller* controller);

    TimeoutPolicy* GetTimeoutPolicy() const { return _timeout_policy; }
    DazaRododurod* GetDazaRododurod() const { return _gold_indicator; }
    std::shared_ptr<HealthyChecker> GetHealthyChecker() const { return _healthy_checker; }

    // Binds a plugin (may be null) with the channel id of `options`; the plugin then sees every
    // feedback and is told when this holder goes.
    void BindNamingServicePlugin(std::shared_ptr<NamingServicePlugin> plugin,
                                 const ChannelOptions* options);

    // "{SharedLoadBalancer NULL}" without a policy; with verbose_level above 4 " lb=" and the
    // policy's description, else " type=<name> n=<weight>".
    void Describe(std::ostream& os, const DescribeOptions& options) override;
    // The status variable's callback: Describe of the holder `arg`, verbose, level 5.
    static void DescribeLB(std::ostream& os, void* arg);
    // Exposes the status variable as "_load_balancer_<n>", at most once.
    void ExposeLB();

    // The servers held, as counted from the policy's answers.
    virtual int Weight() { return _weight_sum.load(std::memory_order_relaxed); }
    // The mesh accessors; the mesh operation of the naming balancer overrides them.
    virtual bool UseMesh() { return false; }
    virtual bool UseRero() { return false; }
    virtual boost::intrusive_ptr<SharedLoadBalancer> DynamicLb() { return nullptr; }
    virtual bool UseMeshLite() { return false; }
    virtual int32_t MeshTimeoutMs() { return NS_UNSET_MAGIC_NUM; }
    virtual int32_t FlowDropRatio() { return NS_UNSET_MAGIC_NUM; }

protected:
    LoadBalancer* _lb;
    std::atomic<int> _weight_sum;

private:
    TimeoutPolicy* _timeout_policy;
    DazaRododurod* _gold_indicator;
    std::atomic<bool> _exposed;
    std::mutex _st_mutex;
    zvar::PassiveStatus<std::string> _st;
    std::shared_ptr<HealthyChecker> _healthy_checker;
    std::shared_ptr<NamingServicePlugin> _ns_plugin;
    std::shared_ptr<MeshLifecycleOptions> _mesh_lifecycle_options;
    std::string _channel_id;
    bool _user_specified_channel_id;
};

typedef boost::intrusive_ptr<SharedLoadBalancer> SharedLoadBalancerPtr;

}  // namespace rpc
}  // namespace zelno
