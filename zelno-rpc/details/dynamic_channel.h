// DynamicChannel and DynamicChannelBuilder: the channel that a service's mesh configuration turns
// into, and the object that builds it.
//
// The owner of a naming URL (a LoadBalancerWithNaming, or an adaptive partition channel's
// implementation) hands each mesh configuration it learns to its DynamicChannelBuilder. The
// builder makes a DynamicChannel around one inner channel (a plain channel to the sidecar, a
// channel on a naming URL, an adaptive partition channel, or a route channel over several of
// these) and publishes it in the owner's DynamicChannelData. While a healthy DynamicChannel is
// published (and the flag enable_mesh is on) the owner's calls go through it; a configuration
// that cannot be applied leaves the published channel in place; an absent one withdraws it
// ("direct mode") and the owner's own servers serve again.
//
// Threads: the builder runs on the owner's naming (or xDS-lite) thread, one update at a time.
// Callers read the published channel lock-free through the atomic shared pointer and hold a
// counted reference (in a DynamicChannelCallback) until their call ended. A DynamicChannel runs at
// most one health-check zthread at a time; its destructor stops and joins it.

#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <ostream>
#include <string>

#include <google/protobuf/service.h>

#include "zelno-rpc/atomic_shared_pointer.h"
#include "zelno-rpc/channel_base.h"
#include "zelno-rpc/channel_options.h"
#include "zelno-rpc/shared_object_cache.h"
#include "zthread/types.h"

namespace google {
namespace protobuf {
class Message;
template <typename T>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace mesh {
class ClusterDiscovery;
class Endpoint;
class MeshServiceDiscoveryInfo;
class RouteAction;
class RouteDiscovery;
class Router;
class ZnsEndpoint;
}  // namespace mesh

namespace zelno {
namespace rpc {

class Controller;
class MeshConf;
class AdaptivePartitionChannelOptions;

class DynamicChannel : public ChannelBase {
public:
    explicit DynamicChannel(zelno::rpc::MeshState state);
    // Stops and joins a running health check, deletes the inner channel, then runs the deferred
    // functions in order.
    ~DynamicChannel() override;

    // Forwarded unchanged to the inner channel.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;
    // -1: a dynamic channel is never weighed as a sub channel.
    int Weight() override { return -1; }
    // The inner channel's CheckHealth (0: healthy); -1 without one.
    int CheckHealth() override;
    // The inner channel's description.
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    // Checks at once; when unhealthy, starts the health-check zthread that checks every
    // ns_access_interval seconds until healthy. Any thread; one check thread at a time.
    void StartHealthCheck();
    // One check: stores and returns whether the inner channel is healthy (logs a change).
    bool DoHealthCheck();
    // The result of the last check; true until the first one.
    bool health() const { return _cached_health.load(std::memory_order_relaxed); }

    ChannelBase* channel() const { return _channel.get(); }
    // Takes `channel`, deleting a previous inner channel.
    void set_channel(ChannelBase* channel) { _channel.reset(channel); }
    void set_channel_id(const std::string& channel_id) { _channel_id = channel_id; }
    const std::string& channel_id() const { return _channel_id; }
    zelno::rpc::MeshState MeshState() const { return _mesh_state; }
    const std::string& xds_version() const { return _xds_version; }
    void set_xds_version(const std::string& version) { _xds_version = version; }
    // Runs `fn` after the inner channel was deleted.
    void AddDeferDelete(std::function<void()> fn) { _defer_deletes.push_back(std::move(fn)); }

private:
    static void* RunHealthCheck(void* arg);

    std::unique_ptr<ChannelBase> _channel;
    std::string _channel_id;
    std::list<std::function<void()>> _defer_deletes;
    // Written by whichever thread checks, read by callers without a lock.
    std::atomic<bool> _cached_health;
    // True while a check thread runs or is being started.
    std::atomic<bool> _health_check_started;
    zthread_t _health_check_thread;
    const zelno::rpc::MeshState _mesh_state;
    std::string _xds_version;

    DynamicChannel(const DynamicChannel&) = delete;
    DynamicChannel& operator=(const DynamicChannel&) = delete;
};

typedef AtomicSharedResource::Ptr<DynamicChannel> DynamicChannelPtr;

// What an owner shares with its builder and its call path.
struct DynamicChannelData {
    // True once a channel was published, false again in direct mode. Written by the builder's
    // thread, read by callers.
    std::atomic<bool> available{false};
    AtomicSharedPointer<DynamicChannel> current_channel;

    // The published channel when `available` (and enable_mesh, unless `ignore_enable_mesh`);
    // otherwise empty.
    DynamicChannelPtr Get(bool ignore_enable_mesh = false) const;
};

// Installed on a controller whose call goes through a DynamicChannel: keeps the channel alive
// until the call ended and, on a failure that may mean broken servers, starts a health check.
class DynamicChannelCallback : public google::protobuf::Closure {
public:
    DynamicChannelCallback(Controller* cntl, DynamicChannelPtr ptr)
        : _cntl(cntl), _ptr(std::move(ptr)) {}
    // Deletes itself.
    void Run() override;

private:
    Controller* _cntl;
    DynamicChannelPtr _ptr;
};

// Sends the call through `channel` when it is healthy: the controller gets a callback holding the
// reference. False (the reference is dropped) when the caller must take its own path.
bool CallThroughDynamicChannel(DynamicChannelPtr channel,
                               const google::protobuf::MethodDescriptor* method,
                               google::protobuf::RpcController* controller,
                               const google::protobuf::Message* request,
                               google::protobuf::Message* response,
                               google::protobuf::Closure* done);

class DynamicChannelBuilder : public Describable {
public:
    // `options` (the owner's; an AdaptivePartitionChannelOptions for an adaptive partition
    // channel) and `channel_data` must outlive the builder.
    DynamicChannelBuilder(const ChannelOptions* options, DynamicChannelData* channel_data);
    ~DynamicChannelBuilder() override;

    // Applies `conf` (null or empty: direct mode). True when a new DynamicChannel was published.
    // One call at a time.
    bool OnMeshConfChanged(const MeshConf* conf);

    // "{DynamicChannelBuilder cache=<cache>}".
    void Describe(std::ostream& os, const DescribeOptions& options) const override;

    // "zns_without_mesh://" and the endpoints (zns_name[:named_port]) joined by zns_separator;
    // empty (logged) for no endpoint.
    static std::string GetZnsNamingUrl(
        const google::protobuf::RepeatedPtrField<mesh::ZnsEndpoint>& endpoints);
    // The message's JSON, or the converter's error text URL-encoded (logged).
    static std::string PbToJson(const google::protobuf::Message& msg);
    // The naming URL of a proxyless cluster; empty (logged) when there is none.
    static std::string ClusterNamingUrl(const mesh::ClusterDiscovery& cluster);

    // Building blocks of one update; public for their tests. Null or false (logged) on failure.
    ChannelBase* CreateChannel(const mesh::ClusterDiscovery& cluster,
                               const mesh::RouteAction* route);
    ChannelBase* CreateRouteChannel(const mesh::RouteDiscovery& rds,
                                    const mesh::ClusterDiscovery& cluster);
    bool ProcessClusterDiscovery(const mesh::ClusterDiscovery& cluster,
                                 AdaptivePartitionChannelOptions& options, std::string& lb_type);
    static bool ProcessRouteAction(const mesh::RouteAction& route, ChannelOptions& options);
    // A copy of `router`, fewer header matchers when the channel id decides them now; null when
    // the router can never apply to this channel.
    std::unique_ptr<mesh::Router> GetMatchedRouter(const mesh::Router& router) const;

    // Sidecar endpoint of the update in progress (null: proxyless). For tests.
    void set_sidecar_endpoint(const mesh::Endpoint* endpoint) { _tmp_sidecar_addr = endpoint; }

private:
    bool OnMeshConfChangedImpl(const mesh::MeshServiceDiscoveryInfo& msdi);
    bool IsAdaptivePartition() const { return _apc_options != nullptr; }

    const ChannelOptions* _options;
    // _options seen as adaptive partition options, or null.
    const AdaptivePartitionChannelOptions* _apc_options;
    const mesh::Endpoint* _tmp_sidecar_addr;
    DynamicChannel* _tmp_dynamic_channel;
    SharedObjectCache _shared_object_cache;
    DynamicChannelData* _channel_data;

    DynamicChannelBuilder(const DynamicChannelBuilder&) = delete;
    DynamicChannelBuilder& operator=(const DynamicChannelBuilder&) = delete;
};

}  // namespace rpc
}  // namespace zelno
