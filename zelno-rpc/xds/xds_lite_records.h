// The records the xDS-lite manager keeps and passes between its translation steps: the kind of a
// change, the observer interfaces it calls, the joined resources of one service and the records
// built from one cluster, listener, route configuration and virtual host.
//
// Records built from resources are shared through shared pointers and never changed once built;
// a changed resource builds a new record, so any thread may read a record it holds. XdsLiteInfo is
// a value the manager copies freely under its configuration lock.

#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "proto/envoy/api/v2/cds.pb.h"
#include "proto/envoy/api/v2/lds.pb.h"
#include "proto/envoy/api/v2/rds.pb.h"
#include "proto/envoy/config/filter/http/fault/v2/fault.pb.h"
#include "proto/envoy/config/filter/network/zelno_proxy/zelno_specified_policy_config.pb.h"
#include "proto/mesh/xds_lite.pb.h"
#include "zelno-rpc/xds/naming_cluster.h"
#include "zelno-rpc/xds/xds_config.h"

namespace zelno {
namespace rpc {
namespace xds {

// The kind of a change of a service's record; also the command of the black list (Add puts a
// service on it, Delete takes it off).
enum OperatorType {
    XDS_ADD = 1,
    XDS_MODIFY = 2,
    XDS_DELETE = 3,
};

typedef std::shared_ptr<mesh::MeshServiceDiscoveryInfo> MeshServiceDiscoveryInfoPtr;

// Observer of one service or, registered under "*", of every service. The record passed in is
// shared and must only be read. Callbacks may add or remove watchers (the change is applied after
// the callback returns; a removed watcher is not called again).
class XdsLiteWatcher {
public:
    virtual ~XdsLiteWatcher() {}
    // A record for the service appeared.
    virtual void OnAdded(std::shared_ptr<mesh::MeshServiceDiscoveryInfo> info) = 0;
    // The service's record was replaced.
    virtual void OnModified(std::shared_ptr<mesh::MeshServiceDiscoveryInfo> info) = 0;
    // The service's record was removed; the argument is the service name.
    virtual void OnRemoved(const std::string& zns_name) = 0;
};

// Lent by a local server that serves a mesh service; the dump asks it whether the service's
// upstream works. Called under the manager's configuration lock: it must not call the manager.
class UpstreamCheckable {
public:
    virtual ~UpstreamCheckable() {}
    virtual bool CheckUpstream() { return false; }
};

typedef std::shared_ptr<NamingCluster> NamingClusterPtr;
typedef std::shared_ptr<envoy::config::filter::http::fault::v2::HTTPFault> HttpFaultPtr;

// One cluster as the translation needs it.
struct ClusterInfo {
    std::string cluster_name;
    // The version of the delivery that carried the cluster.
    std::string version_info;
    envoy::api::v2::Cluster cluster_proto;
    // A ZelnoNamingCluster or PartitionNamingCluster when the cluster's custom type names one.
    NamingClusterPtr naming_cluster;
    // The timeout and backup-request policy carried in the cluster's typed options.
    envoy::config::filter::network::zelno_proxy::ZelnoSpecifiedPolicyConfig zelno_specific_proto;
};
typedef std::shared_ptr<ClusterInfo> ClusterInfoPtr;

struct ListenerInfo {
    std::string listener_name;
    std::string version_info;
    // The route configuration its HTTP connection manager names; empty when none.
    std::string rds_name;
    std::string zns_name;
    // "http_connection_manager" for every accepted listener.
    std::string filter_name;
    mesh::MeshTrafficMode traffic_mode = mesh::PROXY_MODE;
    ListenerPtr config;
};
typedef std::shared_ptr<ListenerInfo> ListenerInfoPtr;

struct VirtualHostInfo {
    std::string rds_name;
    std::string virtual_host_name;
    // The listener whose connection manager names the route configuration.
    std::string listener_name;
    // The host's first domain: the service name.
    std::string domain_name;
    // Every cluster a route of the host names (route, weighted and mirror clusters).
    std::unordered_set<std::string> cluster_names;
    envoy::api::v2::route::VirtualHost virtual_host;
    RouteConfigurationPtr config;
    std::string version_info;
};
typedef std::shared_ptr<VirtualHostInfo> VirtualHostInfoPtr;

struct RdsInfo {
    std::string rds_name;
    std::string version_info;
    std::unordered_set<std::string> domain_names;
    // Domain to the kept virtual host.
    std::unordered_map<std::string, VirtualHostInfoPtr> virtual_hosts_info;
    RouteConfigurationPtr config;
};
typedef std::shared_ptr<RdsInfo> RdsInfoPtr;

// Everything known about one service: its virtual host joined with its listener and clusters.
struct XdsLiteInfo {
    std::string zns_name;
    std::map<std::string, ClusterInfoPtr> cluster_infos;
    ListenerInfoPtr listener_info;
    VirtualHostInfo vs_info;
    // "<cluster>-<listener>-<route>" versions, filled by the translation.
    std::string xds_version;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
