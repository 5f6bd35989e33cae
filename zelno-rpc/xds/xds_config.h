// The stored records of the three xDS resource kinds and the observer of their changes.
//
// A record is shared through a shared pointer and never changed once stored: an update stores a
// new record. Watchers may keep the records and messages they are given.

#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "proto/envoy/api/v2/cds.pb.h"
#include "proto/envoy/api/v2/lds.pb.h"
#include "proto/envoy/api/v2/rds.pb.h"
#include "proto/zelno/protobuf/timestamp.pb.h"

namespace zelno {
namespace rpc {
namespace xds {

typedef std::shared_ptr<envoy::api::v2::Listener> ListenerPtr;
typedef std::shared_ptr<envoy::api::v2::RouteConfiguration> RouteConfigurationPtr;
typedef std::shared_ptr<envoy::api::v2::Cluster> ClusterPtr;

// version_info: the version of the delivery that brought this content; last_updated: when the
// store took it (left unset by the sources).
struct ListenerConfig {
    std::string version_info;
    ListenerPtr listener;
    zelno::protobuf::Timestamp last_updated;
};

struct RouteConfigurationConfig {
    std::string version_info;
    RouteConfigurationPtr route_config;
    zelno::protobuf::Timestamp last_updated;
};

struct ClusterConfig {
    std::string version_info;
    ClusterPtr cluster;
    zelno::protobuf::Timestamp last_updated;
};

typedef std::shared_ptr<const ListenerConfig> ListenerConfigPtr;
typedef std::shared_ptr<const RouteConfigurationConfig> RouteConfigurationConfigPtr;
typedef std::shared_ptr<const ClusterConfig> ClusterConfigPtr;

// What a source hands over: name to record.
typedef std::unordered_map<std::string, ListenerConfig> LdsConfigMap;
typedef std::unordered_map<std::string, RouteConfigurationConfig> RdsConfigMap;
typedef std::unordered_map<std::string, ClusterConfig> CdsConfigMap;

// The store and the copies it hands out.
typedef std::unordered_map<std::string, ListenerConfigPtr> LdsConfigPtrMap;
typedef std::unordered_map<std::string, RouteConfigurationConfigPtr> RdsConfigPtrMap;
typedef std::unordered_map<std::string, ClusterConfigPtr> CdsConfigPtrMap;

// Observer of the store. Notifications of a reset run on the source's worker with no manager
// lock held; the replay of AddXdsWatcher runs on the caller's thread under the configuration
// lock (do not read the store from it).
class XdsWatcher {
public:
    virtual ~XdsWatcher() {}
    virtual void OnLdsAdded(const ListenerConfigPtr& config) {}
    virtual void OnLdsRemoved(const std::string& name) {}
    virtual void OnLdsModified(const ListenerConfigPtr& config) {}
    virtual void OnRdsAdded(const RouteConfigurationConfigPtr& config) {}
    virtual void OnRdsRemoved(const std::string& name) {}
    virtual void OnRdsModified(const RouteConfigurationConfigPtr& config) {}
    virtual void OnCdsAdded(const ClusterConfigPtr& config) {}
    virtual void OnCdsRemoved(const std::string& name) {}
    virtual void OnCdsModified(const ClusterConfigPtr& config) {}
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
