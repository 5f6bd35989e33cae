// zelno::rpc::xds::XdsLiteManager: turns the clusters, listeners and route configurations that
// the xDS manager holds into one compact discovery record per mesh service
// (mesh::MeshServiceDiscoveryInfo) and tells the watchers of a service, and those of every
// service ("*"), when its record is added, replaced or removed.
//
// A service is named after the first domain of a virtual host; its record joins that virtual
// host with the listener whose connection manager names the route configuration and with every
// cluster its routes name. The process-wide manager is made by Instance() on first use (which
// starts the xDS manager and waits, bounded by wait_istio_xds_config_timeout_ms, for the first
// resources) and is never destroyed.
//
// Threads and locks: the resource events run one at a time on the xDS source's thread; naming
// channels add and remove watchers from their threads; the built-in pages use the black list and
// the dump. The configuration mutex guards every map but the watcher map and is released while
// watchers are told; the watcher mutex guards the watcher map. The two are never held together.
// Watchers are called under the watcher mutex for changes and with no mutex for the replay of
// AddWatcher; a callback may add or remove watchers: the change is queued and applied right
// after the notification, and a watcher removed from a callback is not called again.

#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/message.h>

#include "base/synchronization/lock.h"
#include "zelno-rpc/xds/mesh_service_discovery_info_wrapper.h"
#include "zelno-rpc/xds/xds_config.h"
#include "zelno-rpc/xds/xds_lite_records.h"
#include "zelno-rpc/xds/xds_source.h"

namespace zelno {
namespace rpc {

class NamingServiceWatcher;

namespace xds {

class XdsManager;

// Process-wide options of the manager.
struct XdsLiteOptions {
    // Directory of the sidecar's egress unix-domain sockets; empty means none.
    std::string sidecar_egress_uds_dir;
    // True for an empty directory (the file system is not asked) or an existing, writable one;
    // false with a WARNING otherwise.
    bool IsValid() const;
};

// Milliseconds of a duration: seconds * 1000 + nanos / 1000000 (truncating).
int64_t DurationToMilliseconds(const zelno::protobuf::Duration& duration);
// The value clamped into the int32 range, so a huge duration never wraps to a negative time.
int32_t SaturateToInt32(int64_t value);
// numerator / 100, 10000 or 1000000 by the denominator; 0.0 for any other denominator.
double PercentToDouble(const envoy::type::FractionalPercent& percent);

class XdsLiteManager : public XdsWatcher {
public:
    typedef std::unordered_map<std::string, MeshServiceDiscoveryInfoPtr> DumpResult;

    // The process-wide manager, made and initialised once.
    static XdsLiteManager* Instance();

    // A manager bound to `xds_manager` (not owned), not yet registered with it. The process uses
    // Instance(); tests make their own and call Init().
    explicit XdsLiteManager(XdsManager* xds_manager);
    // A manager fed by hand with the resource events (no xDS manager) whose status is `status`:
    // for tools and tests that replay resources themselves.
    explicit XdsLiteManager(XdsErrorCode status);
    // Unregisters from the xDS manager when Init registered it.
    ~XdsLiteManager() override;

    // Starts the xDS manager and, on SUCCESS, registers as its watcher (which replays what it
    // holds). Run once; the status keeps the start's result.
    void Init();
    XdsErrorCode XdsStatus() const { return _xds_status; }

    // 0, or -1 for an empty name or a null watcher. Registers `watcher` for `zns_name` ("*": every
    // service) and replays the existing record (every record for "*") to it alone with OnAdded.
    // From inside a callback the registration is queued and applied after the notification.
    // The watcher must stay valid until RemoveWatcher returned.
    virtual int AddWatcher(const std::string& zns_name, XdsLiteWatcher* watcher);
    // 0 when removed (also when the watcher was not in the name's set); -1 when the manager did
    // not start, for an empty name or null watcher, or a name never watched (WARNING). From
    // inside a callback the removal is queued and the watcher is not called again.
    virtual int RemoveWatcher(const std::string& zns_name, XdsLiteWatcher* watcher);
    // Lends (replaces) the service's upstream checker; nothing when the service has no record.
    virtual void MarkServerStarted(const std::string& service_name,
                                   std::weak_ptr<UpstreamCheckable> checker);
    virtual void MarkServerStopped(const std::string& service_name);

    // Replaces the process-wide options when `options` are valid; returns IsValid().
    static bool ApplyGlobalXdsLiteOptions(const XdsLiteOptions& options);
    static XdsLiteOptions GlobalXdsLiteOptions();

    // A copy of the joined resources of every service built so far.
    std::unordered_map<std::string, XdsLiteInfo> xdslite_info_map();

    // Black list: XDS_ADD withdraws the service ("*": every built service) and ignores its later
    // changes; XDS_DELETE re-announces it from the resources stored meanwhile. Other types and
    // names never built do nothing.
    void HandleZnsBlackList(std::string zns_name, OperatorType type);
    // Appends the black-listed names.
    void PrintZnsBlackList(std::vector<std::string>& blacklist);
    // Every record for "" or "*"; else the one service's record, unless it is black-listed,
    // unknown, or has a mesh endpoint whose lent checker does not answer true (skipped when
    // ignore_server_status). The records are shared: read only.
    DumpResult DumpXdsLite(const std::string& zns_name, bool ignore_server_status);

    // Resource events, called by the xDS manager one at a time.
    void OnLdsAdded(const ListenerConfigPtr& config) override;
    void OnLdsRemoved(const std::string& name) override;
    void OnLdsModified(const ListenerConfigPtr& config) override;
    void OnRdsAdded(const RouteConfigurationConfigPtr& config) override;
    void OnRdsRemoved(const std::string& name) override;
    void OnRdsModified(const RouteConfigurationConfigPtr& config) override;
    void OnCdsAdded(const ClusterConfigPtr& config) override;
    void OnCdsRemoved(const std::string& name) override;
    void OnCdsModified(const ClusterConfigPtr& config) override;

    // ---- Translation, run under the configuration mutex (public for their tables) ----

    // The framework's balancer name for the cluster's policy ("" for CLIENT_SETTING).
    std::string GetLbType(const envoy::api::v2::Cluster& config);
    // Fills `out_proto` from a typed (Any) and then an untyped (Struct) opaque configuration;
    // what does not parse is dropped.
    void TranslateOpaqueConfig(const zelno::protobuf::Any& typed_config_base,
                               const zelno::protobuf::Struct& config,
                               google::protobuf::Message& out_proto);
    // Through the JSON forms of both messages; failures are logged by the helpers only.
    static void JsonConvert(const google::protobuf::Message& from, google::protobuf::Message& to);
    // Null when the cluster's naming cluster does not initialise.
    ClusterInfoPtr GetClusterInfo(const ClusterConfigPtr& config_ptr);
    // Appends one entry per service whose virtual host routes to `cluster`; true when the vector
    // is not empty afterwards.
    bool PrepareXdsInfoOnCds(ClusterInfoPtr& cluster, std::vector<XdsLiteInfo>& xds_lite_infos);
    // Writes `xds_lite_cluster` (cleared first) from the cluster and the route action leading to
    // it; false (logged) when the cluster cannot be translated.
    bool GenerateCluster(const ClusterInfoPtr& cluster, mesh::ClusterDiscovery& xds_lite_cluster,
                         const envoy::api::v2::route::RouteAction& route_action);

    ListenerInfoPtr GetListenerInfo(const ListenerConfigPtr& config_ptr);
    RdsInfoPtr GetRdsInfo(const RouteConfigurationConfigPtr& config_ptr);
    std::unordered_map<std::string, VirtualHostInfoPtr> GetVirtualHostInfos(
        const RouteConfigurationConfigPtr& config_ptr);
    bool PrepareXdsInfoOnRds(VirtualHostInfo& vs_info, XdsLiteInfo& xds_lite_info);
    bool GenerateRouteDiscovery(const std::string& zns, const ListenerInfo& listener_info,
                                const std::map<std::string, ClusterInfoPtr>& cluster_infos,
                                const VirtualHostInfo& vs_info,
                                mesh::MeshServiceDiscoveryInfo& mesh_sd);
    bool GenerateChannel(const std::map<std::string, ClusterInfoPtr>& cluster_infos,
                         const envoy::api::v2::route::VirtualHost& vh,
                         mesh::MeshServiceConf& channel);
    bool GenerateRouter(const std::string& router_name,
                        const std::map<std::string, ClusterInfoPtr>& cluster_infos,
                        const envoy::api::v2::route::Route& route,
                        const envoy::api::v2::route::RetryPolicy* vhost_retry_policy,
                        const HttpFaultPtr fault, mesh::Router& xds_lite_router);
    // The record of one service from its joined resources; false leaves nothing announced.
    bool XdsToXdsLite(std::string& zns_name, XdsLiteInfo& info,
                      mesh::MeshServiceDiscoveryInfo& record);

private:
    struct PendingWatcherChange {
        bool is_add;
        std::string zns_name;
        XdsLiteWatcher* watcher;
    };

    // The event's record stored in its map; null (WARNING naming the event) when unusable.
    ClusterInfoPtr StoreClusterInfo(const ClusterConfigPtr& config, const char* event);
    ListenerInfoPtr StoreListenerInfo(const ListenerConfigPtr& config, const char* event);
    // The route record when it has virtual hosts; null (WARNING) otherwise. Not stored.
    RdsInfoPtr RdsInfoWithHosts(const RouteConfigurationConfigPtr& config, const char* event);
    // Records the built service under its listener, stores its joined resources and makes the
    // discovery response.
    void StoreAndAnnounce(XdsLiteInfo&& info, OperatorType type,
                          std::unique_lock<base::Mutex>& lock);
    // Stores or erases the service's record and tells its watchers, then the "*" watchers.
    // `lock` holds the configuration mutex on entry and on return; it is free while watchers run.
    void OnDiscoveryResponse(std::string zns_name, XdsLiteInfo& info, OperatorType type,
                             std::unique_lock<base::Mutex>& lock);
    // Calls each watcher of `watchers` (the set registered under `set_name`) that no callback
    // has removed meanwhile.
    void NotifyWatchersByOperatorType(OperatorType type,
                                      const std::unordered_set<XdsLiteWatcher*>& watchers,
                                      const MeshServiceDiscoveryInfoPtr& info,
                                      const std::string& zns_name, const std::string& set_name);
    bool IsServiceInBlackList(const std::string& name);
    void DoBlackListZns(std::string zns_name, OperatorType type,
                        std::unique_lock<base::Mutex>& lock);
    // Registers and replays, with no mutex held on entry.
    void AddWatcherNow(const std::string& zns_name, XdsLiteWatcher* watcher);
    int RemoveWatcherNow(const std::string& zns_name, XdsLiteWatcher* watcher);
    // Applies what callbacks queued; with no mutex held.
    void ApplyPendingWatcherChanges();
    bool IsRemovedByCallback(const std::string& set_name, XdsLiteWatcher* watcher);
    // The discovery response for a removal: a joined entry whose listener record passes the
    // translation.
    static XdsLiteInfo DeletePlaceholder();

    XdsErrorCode _xds_status;
    base::Mutex _watcher_mutex;
    base::Mutex _config_mutex;
    std::unordered_map<std::string, MeshServiceDiscoveryInfoWrapper> _mesh_lite_info;
    // Services built under each listener, each once: its removal deletes each once.
    std::unordered_map<std::string, std::set<std::string>> _lds_zns;
    std::unordered_map<std::string, ClusterInfoPtr> _cluster_info_map;
    std::unordered_map<std::string, ListenerInfoPtr> _listener_info_map;
    std::unordered_map<std::string, RdsInfoPtr> _rds_info_map;
    std::unordered_map<std::string, std::unordered_set<XdsLiteWatcher*>> _watcher_map;
    XdsManager* _xds_manager;
    // True: black-listed; false: taken off again (the entry stays).
    std::unordered_map<std::string, bool> _blacklist_map;
    std::unordered_map<std::string, XdsLiteInfo> _xdslite_info_map;
    bool _is_registered;

    // Watcher changes made from callbacks, in call order; guarded by _pending_mutex alone, which
    // is taken inside callbacks (under the watcher mutex) and never around another lock.
    base::Mutex _pending_mutex;
    std::vector<PendingWatcherChange> _pending_changes;

    XdsLiteManager(const XdsLiteManager&) = delete;
    XdsLiteManager& operator=(const XdsLiteManager&) = delete;
};

// The standard watcher of a naming channel: forwards each record to the channel's naming-service
// watcher as a mesh configuration (null on removal). Owned by the channel; unregisters itself
// when destroyed.
class CommonXdsLiteWatcher : public XdsLiteWatcher {
public:
    CommonXdsLiteWatcher() : _ns_watcher(nullptr), _manager(nullptr) {}
    ~CommonXdsLiteWatcher() override;

    // For a "zns://" URL while the manager started: watches the service named by the rest of the
    // URL for `ns_watcher` (not owned, must outlive this watcher) and rewrites `ns_url` to
    // "zns_without_mesh://...". Otherwise leaves the URL (WARNING when the manager failed).
    // `manager` null means the process-wide one.
    void Init(std::string& ns_url, NamingServiceWatcher* ns_watcher,
              XdsLiteManager* manager = nullptr);

    void OnAdded(std::shared_ptr<mesh::MeshServiceDiscoveryInfo> info) override;
    void OnModified(std::shared_ptr<mesh::MeshServiceDiscoveryInfo> info) override;
    void OnRemoved(const std::string& zns_name) override;

    const std::string& ns_name() const { return _ns_name; }

private:
    std::string _ns_name;
    NamingServiceWatcher* _ns_watcher;
    XdsLiteManager* _manager;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
