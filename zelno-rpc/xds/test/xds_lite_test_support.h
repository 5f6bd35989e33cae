// Builders of xDS resources and a recording watcher for the xDS-lite manager's tests and bench.

#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "proto/envoy/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "zelno-rpc/xds/xds_lite_manager.h"
#include "zelno-rpc/xds/xds_util.h"

namespace zelno {
namespace rpc {
namespace xds {
namespace testing {

// A STRICT_DNS cluster with one endpoint 10.0.0.1:8080 and round robin, then `edit`.
inline envoy::api::v2::Cluster ClusterProto(
    const std::string& name, const std::function<void(envoy::api::v2::Cluster&)>& edit = nullptr) {
    envoy::api::v2::Cluster cluster;
    cluster.set_name(name);
    cluster.set_type(envoy::api::v2::Cluster::STRICT_DNS);
    auto* assignment = cluster.mutable_load_assignment();
    assignment->set_cluster_name(name);
    auto* socket = assignment->add_endpoints()
                       ->add_lb_endpoints()
                       ->mutable_endpoint()
                       ->mutable_address()
                       ->mutable_socket_address();
    socket->set_address("10.0.0.1");
    socket->set_port_value(8080);
    if (edit) {
        edit(cluster);
    }
    return cluster;
}

inline ClusterConfigPtr MakeCluster(
    const std::string& name, const std::string& version = "",
    const std::function<void(envoy::api::v2::Cluster&)>& edit = nullptr) {
    auto config = std::make_shared<ClusterConfig>();
    config->version_info = version;
    config->cluster = std::make_shared<envoy::api::v2::Cluster>(ClusterProto(name, edit));
    return config;
}

// A listener on address:port whose connection manager (typed) names route configuration `rds`.
inline envoy::api::v2::Listener ListenerProto(const std::string& name, const std::string& rds,
                                              const std::string& address = "127.0.0.1",
                                              uint32_t port = 8080) {
    envoy::api::v2::Listener listener;
    listener.set_name(name);
    listener.mutable_address()->mutable_socket_address()->set_address(address);
    listener.mutable_address()->mutable_socket_address()->set_port_value(port);
    envoy::config::filter::network::http_connection_manager::v2::HttpConnectionManager manager;
    manager.mutable_rds()->set_route_config_name(rds);
    auto* filter = listener.add_filter_chains()->add_filters();
    filter->set_name("envoy.http_connection_manager");
    filter->mutable_typed_config()->set_type_url(TypeUrlOf(manager.GetDescriptor()));
    manager.SerializeToString(filter->mutable_typed_config()->mutable_value());
    return listener;
}

inline ListenerConfigPtr MakeListener(
    const std::string& name, const std::string& rds, const std::string& version = "",
    const std::function<void(envoy::api::v2::Listener&)>& edit = nullptr) {
    auto config = std::make_shared<ListenerConfig>();
    config->version_info = version;
    auto listener = std::make_shared<envoy::api::v2::Listener>(ListenerProto(name, rds));
    if (edit) {
        edit(*listener);
    }
    config->listener = listener;
    return config;
}

// One virtual host per (domain, cluster), each with a single catch-all route to its cluster.
inline envoy::api::v2::RouteConfiguration RoutesProto(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& hosts) {
    envoy::api::v2::RouteConfiguration routes;
    routes.set_name(name);
    for (const auto& host : hosts) {
        auto* vhost = routes.add_virtual_hosts();
        vhost->set_name("vh-" + host.first);
        vhost->add_domains(host.first);
        auto* route = vhost->add_routes();
        route->mutable_match()->set_prefix("/");
        route->mutable_route()->set_cluster(host.second);
    }
    return routes;
}

inline RouteConfigurationConfigPtr MakeRoutes(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& hosts,
    const std::string& version = "",
    const std::function<void(envoy::api::v2::RouteConfiguration&)>& edit = nullptr) {
    auto config = std::make_shared<RouteConfigurationConfig>();
    config->version_info = version;
    auto routes = std::make_shared<envoy::api::v2::RouteConfiguration>(RoutesProto(name, hosts));
    if (edit) {
        edit(*routes);
    }
    config->route_config = routes;
    return config;
}

// A configuration dump in JSON (the local-file source's format) with each resource and its version.
struct DumpContent {
    std::vector<std::pair<std::string, envoy::api::v2::Cluster>> clusters;
    std::vector<std::pair<std::string, envoy::api::v2::Listener>> listeners;
    std::vector<std::pair<std::string, envoy::api::v2::RouteConfiguration>> routes;
};

inline std::string ConfigDumpJson(const DumpContent& content) {
    using namespace envoy::admin::v2alpha;
    ClustersConfigDump clusters;
    for (const auto& entry : content.clusters) {
        auto* cluster = clusters.add_dynamic_active_clusters();
        cluster->set_version_info(entry.first);
        *cluster->mutable_cluster() = entry.second;
    }
    ListenersConfigDump listeners;
    for (const auto& entry : content.listeners) {
        auto* listener = listeners.add_dynamic_active_listeners();
        listener->set_version_info(entry.first);
        *listener->mutable_listener() = entry.second;
    }
    RoutesConfigDump routes;
    for (const auto& entry : content.routes) {
        auto* route = routes.add_dynamic_route_configs();
        route->set_version_info(entry.first);
        *route->mutable_route_config() = entry.second;
    }
    ConfigDump dump;
    for (const google::protobuf::Message* section :
         std::vector<const google::protobuf::Message*>{&clusters, &listeners, &routes}) {
        auto* any = dump.add_configs();
        any->set_type_url(TypeUrlOf(section->GetDescriptor()));
        section->SerializeToString(any->mutable_value());
    }
    std::string json;
    ProtobufMessageToJson(dump, json);
    return json;
}

// Records "added <service>", "modified <service>" and "removed <service>", and the last record
// of each service. Thread-safe.
class RecordingLiteWatcher : public XdsLiteWatcher {
public:
    void OnAdded(std::shared_ptr<mesh::MeshServiceDiscoveryInfo> info) override {
        Add("added " + info->service_name(), info);
    }
    void OnModified(std::shared_ptr<mesh::MeshServiceDiscoveryInfo> info) override {
        Add("modified " + info->service_name(), info);
    }
    void OnRemoved(const std::string& zns_name) override { Add("removed " + zns_name, nullptr); }

    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(_mutex);
        std::vector<std::string> events;
        events.swap(_events);
        return events;
    }
    // Waits at most `timeout_ms` until `count` events arrived, then takes them.
    std::vector<std::string> WaitFor(size_t count, int timeout_ms = 3000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(_mutex);
                if (_events.size() >= count) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return Take();
    }
    size_t CountEvents() {
        std::lock_guard<std::mutex> guard(_mutex);
        return _events.size();
    }
    MeshServiceDiscoveryInfoPtr Last(const std::string& service) {
        std::lock_guard<std::mutex> guard(_mutex);
        auto it = _last.find(service);
        return it == _last.end() ? nullptr : it->second;
    }

    // Runs once inside the next callback (to add or remove watchers from there).
    std::function<void()> on_next_callback;

private:
    void Add(const std::string& event, const MeshServiceDiscoveryInfoPtr& info) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            _events.push_back(event);
            if (info != nullptr) {
                _last[info->service_name()] = info;
            }
            hook.swap(on_next_callback);
        }
        if (hook) {
            hook();
        }
    }

    std::mutex _mutex;
    std::vector<std::string> _events;
    std::map<std::string, MeshServiceDiscoveryInfoPtr> _last;
};

}  // namespace testing
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
