// The listener and route side of the xDS-lite translation: a listener gives the route
// configuration it serves, a route configuration one virtual host per service, and a service's
// virtual host its channel (route table and default cluster). Runs under the manager's
// configuration mutex.

#include <string>

#include "base/logging.h"
#include "proto/envoy/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "protobuf-json/src/pb_to_json.h"
#include "zelno-rpc/xds/xds_lite_manager.h"

namespace zelno {
namespace rpc {
namespace xds {

namespace {

const char* const kConnectionManagerFilter = "envoy.http_connection_manager";
const char* const kConnectionManagerName = "http_connection_manager";
const int32_t kDefaultRouteTimeoutMs = 15000;

bool IsCatchAllMatch(const envoy::api::v2::route::RouteMatch& match) {
    return match.has_prefix() && match.prefix() == "/" && match.headers_size() == 0 &&
           match.query_parameters_size() == 0;
}

void FillHeaderMatcher(const envoy::api::v2::route::HeaderMatcher& from,
                       mesh::HeaderMatcher* to) {
    to->set_name(from.name());
    to->set_invert_match(from.invert_match());
    if (from.has_exact_match()) {
        to->set_exact_match(from.exact_match());
    } else if (from.has_regex_match()) {
        to->set_regex_match(from.regex_match());
    } else if (from.has_range_match()) {
        to->mutable_range_match()->set_start(from.range_match().start());
        to->mutable_range_match()->set_end(from.range_match().end());
    } else if (from.has_present_match()) {
        to->set_present_match(from.present_match());
    } else if (from.has_prefix_match()) {
        to->set_prefix_match(from.prefix_match());
    } else if (from.has_suffix_match()) {
        to->set_suffix_match(from.suffix_match());
    } else if (from.in_match().items_size() > 0) {
        for (const std::string& item : from.in_match().items()) {
            to->add_in_match(item);
        }
    } else {
        to->set_present_match(false);
    }
}

void FillMatch(const envoy::api::v2::route::RouteMatch& from, mesh::Router* router) {
    mesh::RouteMatch* match = nullptr;
    auto target = [&match, router]() {
        if (match == nullptr) {
            match = router->mutable_match();
        }
        return match;
    };
    for (const auto& query : from.query_parameters()) {
        mesh::QueryParameterMatcher* matcher = target()->add_query_parameters();
        matcher->set_name(query.name());
        if (!query.value().empty()) {
            matcher->set_value(query.value());
        }
        matcher->set_regex(query.has_regex() ? query.regex().value() : false);
    }
    if (from.has_prefix() && from.prefix() != "/") {
        mesh::HeaderMatcher* path = target()->add_headers();
        path->set_name(":path");
        path->set_prefix_match(from.prefix());
    } else if (from.has_path()) {
        mesh::HeaderMatcher* path = target()->add_headers();
        path->set_name(":path");
        path->set_exact_match(from.path());
    } else if (from.has_regex()) {
        mesh::HeaderMatcher* path = target()->add_headers();
        path->set_name(":path");
        path->set_regex_match(from.regex());
    }
    for (const auto& header : from.headers()) {
        FillHeaderMatcher(header, target()->add_headers());
    }
}

}  // namespace

double PercentToDouble(const envoy::type::FractionalPercent& percent) {
    switch (percent.denominator()) {
    case envoy::type::FractionalPercent::HUNDRED:
        return percent.numerator() / 100.0;
    case envoy::type::FractionalPercent::TEN_THOUSAND:
        return percent.numerator() / 10000.0;
    case envoy::type::FractionalPercent::MILLION:
        return percent.numerator() / 1000000.0;
    default:
        return 0.0;
    }
}

ListenerInfoPtr XdsLiteManager::GetListenerInfo(const ListenerConfigPtr& config_ptr) {
    const envoy::api::v2::Listener& listener = *config_ptr->listener;
    if (listener.filter_chains_size() == 0) {
        LOG(WARNING) << "[xds] filter_chains must have at least one";
        return nullptr;
    }
    if (listener.filter_chains(0).filters_size() == 0) {
        LOG(WARNING) << "[xds] filters must have at least one";
        return nullptr;
    }
    const envoy::api::v2::listener::Filter& filter = listener.filter_chains(0).filters(0);
    if (filter.name() != kConnectionManagerFilter) {
        LOG(WARNING) << "[xds] listener filter name should be http connection manager for "
                     << listener.name();
        return nullptr;
    }
    ListenerInfoPtr info = std::make_shared<ListenerInfo>();
    info->listener_name = listener.name();
    info->version_info = config_ptr->version_info;
    info->filter_name = kConnectionManagerName;
    info->traffic_mode = listener.has_use_mixed_mode() && listener.use_mixed_mode().value()
                             ? mesh::PROXYLESS_MODE
                             : mesh::PROXY_MODE;
    info->config = config_ptr->listener;
    envoy::config::filter::network::http_connection_manager::v2::HttpConnectionManager manager;
    TranslateOpaqueConfig(filter.typed_config(), filter.config(), manager);
    if (manager.has_rds()) {
        info->rds_name = manager.rds().route_config_name();
    }
    return info;
}

std::unordered_map<std::string, VirtualHostInfoPtr> XdsLiteManager::GetVirtualHostInfos(
    const RouteConfigurationConfigPtr& config_ptr) {
    std::unordered_map<std::string, VirtualHostInfoPtr> result;
    const envoy::api::v2::RouteConfiguration& route_config = *config_ptr->route_config;
    const std::string& rds = route_config.name();
    const ListenerInfo* listener = nullptr;
    for (const auto& entry : _listener_info_map) {
        if (entry.second->rds_name == rds) {
            listener = entry.second.get();
            break;
        }
    }
    if (listener == nullptr) {
        LOG(WARNING) << "[xds] listener not found for rds:" << rds;
        return result;
    }
    if (route_config.virtual_hosts_size() == 0) {
        LOG(WARNING) << "[xds] virtual hosts is empty rds:" << rds;
        return result;
    }
    for (const auto& host : route_config.virtual_hosts()) {
        VirtualHostInfoPtr info = std::make_shared<VirtualHostInfo>();
        info->rds_name = rds;
        info->virtual_host_name = host.name();
        info->listener_name = listener->listener_name;
        info->version_info = config_ptr->version_info;
        if (host.domains_size() == 0) {
            LOG(WARNING) << "[xds] domain not found for rds:" << rds
                         << " virtual_hosts name:" << host.name();
            continue;
        }
        info->domain_name = host.domains(0);
        info->virtual_host = host;
        info->config = config_ptr->route_config;
        for (const auto& route : host.routes()) {
            if (!route.has_route()) {
                continue;
            }
            const envoy::api::v2::route::RouteAction& action = route.route();
            if (action.has_weighted_clusters()) {
                for (const auto& weighted : action.weighted_clusters().clusters()) {
                    info->cluster_names.insert(weighted.name());
                }
            } else if (!action.cluster().empty()) {
                info->cluster_names.insert(action.cluster());
            }
            if (action.has_request_mirror_policy()) {
                info->cluster_names.insert(action.request_mirror_policy().cluster());
            }
        }
        if (info->cluster_names.empty()) {
            LOG(WARNING) << "[xds] cluster not found for rds:" << rds
                         << " virtual_hosts name:" << host.name()
                         << " domain_name:" << info->domain_name;
            continue;
        }
        result[info->domain_name] = info;
    }
    return result;
}

RdsInfoPtr XdsLiteManager::GetRdsInfo(const RouteConfigurationConfigPtr& config_ptr) {
    RdsInfoPtr info = std::make_shared<RdsInfo>();
    info->rds_name = config_ptr->route_config->name();
    info->version_info = config_ptr->version_info;
    info->virtual_hosts_info = GetVirtualHostInfos(config_ptr);
    for (const auto& entry : info->virtual_hosts_info) {
        info->domain_names.insert(entry.second->domain_name);
    }
    info->config = config_ptr->route_config;
    return info;
}

bool XdsLiteManager::PrepareXdsInfoOnRds(VirtualHostInfo& vs_info, XdsLiteInfo& xds_lite_info) {
    auto listener = _listener_info_map.find(vs_info.listener_name);
    if (listener == _listener_info_map.end()) {
        LOG(WARNING) << "[xds] listener not found in prepare xds info on rds, listener_name:"
                     << vs_info.listener_name;
        return false;
    }
    xds_lite_info.listener_info = listener->second;
    xds_lite_info.vs_info = vs_info;
    for (const std::string& name : vs_info.cluster_names) {
        auto cluster = _cluster_info_map.find(name);
        if (cluster == _cluster_info_map.end()) {
            LOG(WARNING) << "[xds] cluster no found in prepare xds info on rds, cluster_name:"
                         << name;
            return false;
        }
        LOG(INFO) << "[xds] PrepareXdsInfoOnRds cluster_name:" << name;
        xds_lite_info.cluster_infos[name] = cluster->second;
    }
    xds_lite_info.zns_name = vs_info.domain_name;
    LOG(INFO) << "[xds] PrepareXdsInfoOnRds for listener_name:" << vs_info.listener_name
              << ", zns_name:" << xds_lite_info.zns_name;
    return true;
}

bool XdsLiteManager::GenerateRouteDiscovery(
    const std::string& zns, const ListenerInfo& listener_info,
    const std::map<std::string, ClusterInfoPtr>& cluster_infos, const VirtualHostInfo& vs_info,
    mesh::MeshServiceDiscoveryInfo& mesh_sd) {
    if (listener_info.filter_name != kConnectionManagerName) {
        LOG(WARNING) << "[xds] listener filter name should be http connection manager for "
                     << zns;
        return false;
    }
    if (!GenerateChannel(cluster_infos, vs_info.virtual_host, *mesh_sd.add_channels())) {
        return false;
    }
    // A record that misses a required field cannot be sent on; the JSON text itself is made
    // only when the line is written.
    if (!mesh_sd.IsInitialized()) {
        LOG(WARNING) << "[xds] ProtoMessageToJson failed for " << zns
                     << ", error:missing required fields " << mesh_sd.InitializationErrorString();
        return false;
    }
    if (LOG_IS_ON(INFO)) {
        std::string json;
        std::string error;
        if (!ProtoMessageToJson(mesh_sd, &json, &error)) {
            LOG(WARNING) << "[xds] ProtoMessageToJson failed for " << zns << ", error:" << error;
            return false;
        }
        LOG(INFO) << "[xds] router_discovery proto for " << zns << ", proto:" << json;
    }
    return true;
}

bool XdsLiteManager::GenerateChannel(const std::map<std::string, ClusterInfoPtr>& cluster_infos,
                                     const envoy::api::v2::route::VirtualHost& vh,
                                     mesh::MeshServiceConf& channel) {
    channel.set_channel_id("");
    const envoy::api::v2::route::RetryPolicy* vhost_retry_policy =
        vh.has_retry_policy() ? &vh.retry_policy() : nullptr;
    channel.mutable_route_discovery()->set_name(vh.name());
    int nameless_routes = 0;
    for (const auto& route : vh.routes()) {
        if (!route.has_route()) {
            continue;
        }
        const envoy::api::v2::route::RouteAction& action = route.route();
        // The first catch-all route gives the channel's default cluster; a later one must not
        // replace it.
        if (IsCatchAllMatch(route.match()) && !action.has_weighted_clusters() &&
            !action.cluster().empty() && !channel.has_cluster()) {
            auto cluster = cluster_infos.find(action.cluster());
            if (cluster == cluster_infos.end() ||
                !GenerateCluster(cluster->second, *channel.mutable_cluster(), action)) {
                return false;
            }
        }
        mesh::Router* router = channel.mutable_route_discovery()->add_routers();
        const std::string name =
            route.name().empty() ? std::to_string(nameless_routes++) : route.name();
        HttpFaultPtr fault;
        const zelno::protobuf::Struct no_struct;
        for (const auto& filter : route.typed_per_filter_config()) {
            if (filter.key() == "envoy.fault") {
                fault = std::make_shared<envoy::config::filter::http::fault::v2::HTTPFault>();
                TranslateOpaqueConfig(filter.value(), no_struct, *fault);
            }
        }
        if (!GenerateRouter(name, cluster_infos, route, vhost_retry_policy, fault, *router)) {
            return false;
        }
    }
    return true;
}

bool XdsLiteManager::GenerateRouter(const std::string& router_name,
                                    const std::map<std::string, ClusterInfoPtr>& cluster_infos,
                                    const envoy::api::v2::route::Route& route,
                                    const envoy::api::v2::route::RetryPolicy* vhost_retry_policy,
                                    const HttpFaultPtr fault, mesh::Router& xds_lite_router) {
    const envoy::api::v2::route::RouteAction& action = route.route();
    xds_lite_router.set_name(router_name);
    mesh::RouteAction* out = xds_lite_router.mutable_route();
    out->set_timeout_ms(action.has_timeout()
                            ? SaturateToInt32(DurationToMilliseconds(action.timeout()))
                            : kDefaultRouteTimeoutMs);
    if (!IsCatchAllMatch(route.match())) {
        FillMatch(route.match(), &xds_lite_router);
    }
    if (action.has_overwrite_controller_timeout()) {
        out->set_overwrite_controller_timeout(action.overwrite_controller_timeout().value());
    }
    const envoy::api::v2::route::RetryPolicy* retry =
        action.has_retry_policy() ? &action.retry_policy() : vhost_retry_policy;
    mesh::RetryPolicy* retry_out = out->mutable_retry_policy();
    if (retry != nullptr) {
        if (retry->has_num_retries()) {
            retry_out->set_num_retries(retry->num_retries().value());
        }
        retry_out->set_per_try_timeout_ms(
            retry->has_per_try_timeout()
                ? SaturateToInt32(DurationToMilliseconds(retry->per_try_timeout()))
                : 0);
        for (uint32_t code : retry->retriable_status_codes()) {
            retry_out->add_retriable_status_code(static_cast<int32_t>(code));
        }
    }
    if (fault != nullptr) {
        if (fault->has_abort()) {
            out->mutable_abort()->set_percentage(PercentToDouble(fault->abort().percentage()));
            out->mutable_abort()->set_error_code(static_cast<int32_t>(fault->abort().http_status()));
        }
        if (fault->has_delay()) {
            out->mutable_delay()->set_percentage(PercentToDouble(fault->delay().percentage()));
            out->mutable_delay()->set_fixed_delay_ms(
                SaturateToInt32(DurationToMilliseconds(fault->delay().fixed_delay())));
        }
    }
    if (action.has_weighted_clusters()) {
        for (const auto& weighted : action.weighted_clusters().clusters()) {
            auto cluster = cluster_infos.find(weighted.name());
            mesh::ClusterWeight* entry = xds_lite_router.add_clusters();
            entry->set_weight(weighted.has_weight() ? weighted.weight().value() : 100);
            if (cluster == cluster_infos.end() ||
                !GenerateCluster(cluster->second, *entry->mutable_cluster(), action)) {
                return false;
            }
        }
    } else if (!action.cluster().empty()) {
        auto cluster = cluster_infos.find(action.cluster());
        mesh::ClusterWeight* entry = xds_lite_router.add_clusters();
        entry->set_weight(100);
        if (cluster == cluster_infos.end() ||
            !GenerateCluster(cluster->second, *entry->mutable_cluster(), action)) {
            return false;
        }
    }
    if (action.has_request_mirror_policy()) {
        const auto& mirror = action.request_mirror_policy();
        auto cluster = cluster_infos.find(mirror.cluster());
        if (cluster != cluster_infos.end()) {
            mesh::Router::RequestMirrorPolicy* out_mirror =
                xds_lite_router.mutable_request_mirror_policy();
            if (!GenerateCluster(cluster->second, *out_mirror->mutable_cluster(), action)) {
                return false;
            }
            out_mirror->set_fraction(PercentToDouble(mirror.runtime_fraction().default_value()));
        } else {
            LOG(WARNING) << "[xds] mirror destination:" << mirror.cluster()
                         << " is not found, ignore mirror policy";
        }
    }
    return true;
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
