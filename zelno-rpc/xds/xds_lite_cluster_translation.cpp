// The cluster side of the xDS-lite translation: an Envoy cluster becomes the manager's
// ClusterInfo and, for each route that leads to it, a mesh::ClusterDiscovery. Runs under the
// manager's configuration mutex.

#include <limits.h>
#include <stdint.h>

#include <limits>

#include <google/protobuf/io/coded_stream.h>

#include "base/endpoint.h"
#include "base/logging.h"
#include "proto/zelno/protobuf/struct.pb.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/load_balancer.h"
#include "zelno-rpc/xds/xds_lite_manager.h"
#include "zelno-rpc/xds/xds_util.h"

namespace zelno {
namespace rpc {
namespace xds {

namespace {

const char* const kZnsClusterType = "envoy.cluster.zelno_naming";
const char* const kPartitionClusterType = "envoy.cluster.partition_naming";
const char* const kPolicyOptionKey = "envoy.filters.network.zelno_proxy";

// Whether a balancer of this name can be made by a channel.
bool IsRegisteredBalancer(const std::string& name) {
    GlobalInitializeOrDie();
    return LoadBalancerExtension()->Find(name.c_str()) != nullptr;
}

// Copies la_plus pairs; a code or weight beyond 32 bits cannot be represented in the mesh record
// and is refused rather than wrapped into another code.
void CopyLaPlusPairs(
    const google::protobuf::RepeatedPtrField<envoy::api::v2::Cluster::LaPlusLbConfig::laPlusPair>&
        from,
    const std::string& cluster_name,
    google::protobuf::RepeatedPtrField<mesh::LbConfig::LaPlusConfig::ErrorCodeWeight>* to) {
    for (const auto& pair : from) {
        const uint64_t code = pair.error_code().value();
        const uint64_t weight = pair.weight().value();
        if (code > static_cast<uint64_t>(INT32_MAX) || weight > static_cast<uint64_t>(INT32_MAX)) {
            LOG(WARNING) << "[xds] la_plus pair out of range (error_code:" << code
                         << " weight:" << weight << "), ignored, cluster:" << cluster_name;
            continue;
        }
        auto* out = to->Add();
        out->set_error_code(static_cast<int32_t>(code));
        out->set_weight(static_cast<int32_t>(weight));
    }
}

void FillLaPlus(const envoy::api::v2::Cluster& cluster, mesh::LbConfig::LaPlusConfig* la_plus) {
    const envoy::api::v2::Cluster::LaPlusLbConfig& config = cluster.la_plus_lb_config();
    CopyLaPlusPairs(config.la_plus_pair(), cluster.name(), la_plus->mutable_la_plus_pair());
    CopyLaPlusPairs(config.la_plus_http_pair(), cluster.name(),
                    la_plus->mutable_la_plus_http_pair());
    if (config.has_up_bound_weight()) {
        la_plus->set_up_bound_ratio(config.up_bound_weight().value());
    }
    if (config.has_use_minimal_servers_percent()) {
        la_plus->set_use_minimal_servers_percent(config.use_minimal_servers_percent().value());
    }
    if (config.has_minimal_servers_percent()) {
        la_plus->set_minimal_servers_percent(config.minimal_servers_percent().value());
    }
    if (config.has_maximum_pv_percent_per_instance()) {
        la_plus->set_maximum_pv_percent_per_instance(
            config.maximum_pv_percent_per_instance().value());
    }
    if (config.has_two_choice()) {
        auto* two_choice = la_plus->mutable_two_choice();
        two_choice->set_tag_key(config.two_choice().tag_key().value());
        for (const auto& choice : config.two_choice().choices()) {
            auto* out = two_choice->add_choices();
            out->set_tag_value(choice.tag_value());
            if (choice.choice_type() == envoy::api::v2::Cluster::LaPlusLbConfig::TwoChoice::LOW_WEIGHT ||
                choice.choice_type() ==
                    envoy::api::v2::Cluster::LaPlusLbConfig::TwoChoice::HIGH_WEIGHT) {
                out->set_choice_type(
                    static_cast<mesh::LbConfig::LaPlusConfig::TwoChoice::ChoiceType>(
                        choice.choice_type()));
            }
            out->set_percent(choice.has_percent() ? choice.percent().value() : 1.0);
        }
    }
}

bool FillStrictDnsEndpoints(const envoy::api::v2::Cluster& cluster,
                            mesh::ClusterDiscovery& out) {
    mesh::NamingAddress* naming = out.mutable_naming_address();
    naming->set_naming_type(mesh::STATIC);
    for (const auto& locality : cluster.load_assignment().endpoints()) {
        for (const auto& lb_endpoint : locality.lb_endpoints()) {
            const auto& socket = lb_endpoint.endpoint().address().socket_address();
            base::EndPoint point;
            // Only literal addresses: a host name here would need a lookup on the xDS thread.
            if (socket.address().compare(0, 5, "unix:") != 0 &&
                socket.port_value() <= 65535 &&
                base::str2endpoint(socket.address().c_str(), static_cast<int>(socket.port_value()),
                                   &point) == 0) {
                mesh::Endpoint* endpoint = naming->add_endpoints();
                endpoint->set_ip(socket.address());
                endpoint->set_port(socket.port_value());
            } else {
                LOG(WARNING) << "[xds] Invalid socket addr:" << socket.address()
                             << " port:" << socket.port_value();
            }
        }
    }
    if (naming->endpoints_size() == 0) {
        LOG(WARNING) << "[xds] No endpoint found, cluster:" << cluster.name();
        return false;
    }
    return true;
}

bool FillZnsNaming(const envoy::api::v2::Cluster& cluster, const NamingClusterPtr& naming_cluster,
                   mesh::ClusterDiscovery& out) {
    const ZelnoNamingCluster* zns = dynamic_cast<const ZelnoNamingCluster*>(naming_cluster.get());
    if (zns == nullptr) {
        LOG(ERROR) << "[xds] Malformed ZNS cluster";
        return false;
    }
    if (zns->HasPartitionConfig()) {
        mesh::AdaptivePartitionState* partition = out.mutable_partition_stat();
        for (const std::string& key : zns->PartitionGroupKeys()) {
            partition->add_group_keys(key);
        }
        partition->set_shard_key(zns->PartitionShardKey());
        partition->set_shard_count_key(zns->PartitionShardCountKey());
    }
    for (const ZnsService& service : zns->ZnsEndpointsUrl()) {
        mesh::ZnsEndpoint* endpoint = out.add_zns_endpoints();
        endpoint->set_zns_name(service.zns_name);
        endpoint->set_named_port(service.named_port);
        LOG(INFO) << "[xds] zns end point zns_name=" << service.zns_name
                  << ", named_port=" << service.named_port;
    }
    if (cluster.naming_params_size() > 0 || !zns->InSetTags().empty()) {
        mesh::NamingAddress* naming = out.mutable_naming_address();
        naming->set_naming_type(mesh::ZNS);
        for (const ZnsService& service : zns->ZnsEndpointsUrl()) {
            mesh::ZnsEndpoint* endpoint = naming->add_zns_endpoints();
            endpoint->set_zns_name(service.zns_name);
            endpoint->set_named_port(service.named_port);
        }
        for (const auto& param : cluster.naming_params()) {
            mesh::KVPair* pair = naming->add_naming_params();
            pair->set_key(param.key());
            pair->set_value(param.value());
        }
        for (const auto& label : zns->InSetTags()) {
            mesh::MatchExpression* expression = naming->mutable_selector()->add_match_expressions();
            expression->set_key(label.first);
            expression->set_operator_(mesh::MatchExpression::In);
            for (const std::string& value : label.second) {
                expression->add_values(value);
            }
        }
    }
    return true;
}

bool FillNaming(const ClusterInfo& info, mesh::ClusterDiscovery& out) {
    const envoy::api::v2::Cluster& cluster = info.cluster_proto;
    if (cluster.has_type()) {
        if (cluster.type() != envoy::api::v2::Cluster::STRICT_DNS) {
            LOG(WARNING) << "[xds] Discovery type:" << static_cast<int>(cluster.type())
                         << " is not supported" << " cluster:" << cluster.name();
            return false;
        }
        return FillStrictDnsEndpoints(cluster, out);
    }
    if (!cluster.has_cluster_type() || !cluster.cluster_type().has_name()) {
        LOG(WARNING) << "[xds] No type or cluster_type found, cluster:" << cluster.name();
        return false;
    }
    const std::string& type = cluster.cluster_type().name();
    if (type == kZnsClusterType) {
        return FillZnsNaming(cluster, info.naming_cluster, out);
    }
    if (type == kPartitionClusterType) {
        const PartitionNamingCluster* partition =
            dynamic_cast<const PartitionNamingCluster*>(info.naming_cluster.get());
        if (partition == nullptr) {
            LOG(ERROR) << "[xds] Malformed QARN cluster";
            return false;
        }
        mesh::NamingAddress* naming = out.mutable_naming_address();
        naming->set_naming_type(mesh::QARN);
        naming->set_service_name(partition->resource_address());
        return true;
    }
    LOG(WARNING) << "[xds] Cluster type:" << type << " is not supported";
    return false;
}

void FillPolicyBlock(const envoy::config::filter::network::zelno_proxy::ZelnoSpecifiedPolicyConfig&
                         policy,
                     mesh::ClusterDiscovery& out) {
    if (policy.has_backup_request()) {
        const int64_t backup_ms = DurationToMilliseconds(policy.backup_request());
        if (backup_ms > 0) {
            out.set_backup_request_ms(SaturateToInt32(backup_ms));
        }
    }
    mesh::TimeoutPolicyConfig* timeout = nullptr;
    auto timeout_policy = [&out, &timeout]() {
        if (timeout == nullptr) {
            timeout = out.mutable_timeout_policy();
        }
        return timeout;
    };
    if (policy.has_timeout_latency_ratio()) {
        timeout_policy()->set_dynamic_timeout_ratio(policy.timeout_latency_ratio().value());
    }
    if (policy.has_timeout_circuit_breaker_boundary()) {
        timeout_policy()->set_timeout_circuit_breaker_boundary(
            policy.timeout_circuit_breaker_boundary().value());
    }
    if (policy.has_dynamic_latency_ratio()) {
        timeout_policy()->set_dynamic_backup_request_ratio(policy.dynamic_latency_ratio().value());
    }
    if (policy.has_circuit_breaker_lower_boundary()) {
        timeout_policy()->set_circuit_breaker_lower_boundary(
            policy.circuit_breaker_lower_boundary().value());
    }
    if (policy.has_circuit_bucket_size()) {
        timeout_policy()->set_bp_circuit_bucket_size(
            SaturateToInt32(DurationToMilliseconds(policy.circuit_bucket_size())));
    }
    if (policy.has_circuit_bucket_threshold()) {
        timeout_policy()->set_bp_circuit_bucket_threshold(
            policy.circuit_bucket_threshold().value());
    }
    if (policy.has_dynamic_timeout_ratio_for_backup()) {
        timeout_policy()->set_dynamic_timeout_ratio_for_backup(
            policy.dynamic_timeout_ratio_for_backup().value());
    }
    if (policy.has_dynamic_backup_request_quota_ratio()) {
        timeout_policy()->set_dynamic_backup_request_quota_ratio(
            policy.dynamic_backup_request_quota_ratio().value());
    }
    if (policy.has_use_dynamic_backup_request_quota_ratio()) {
        timeout_policy()->set_use_dynamic_backup_request_quota_ratio(
            policy.use_dynamic_backup_request_quota_ratio().value());
    }
    if (policy.has_minimum_backup_request_ms()) {
        const uint64_t minimum = policy.minimum_backup_request_ms().value();
        timeout_policy()->set_minimum_backup_request_ms(
            minimum > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX
                                                       : static_cast<int32_t>(minimum));
    }
}

bool FillHealthCheck(const envoy::api::v2::Cluster& cluster, mesh::ClusterDiscovery& out) {
    const auto& outlier = cluster.outlier_detection();
    if (outlier.base_ejection_time().seconds() <= 0) {
        LOG(WARNING) << "[xds] base_ejection_time must > 0, value:"
                     << outlier.base_ejection_time().seconds();
        return false;
    }
    if (outlier.max_ejection_percent().value() > 100) {
        LOG(WARNING) << "[xds] max_ejection_percent must be <= 100, value:"
                     << outlier.max_ejection_percent().value();
        return false;
    }
    mesh::PassiveHealthyCheckConfig* check =
        out.mutable_healthy_check_config()->mutable_passive_healthy_check_config();
    const int64_t ejection_ms = DurationToMilliseconds(outlier.base_ejection_time());
    check->set_base_ejection_time_ms(
        ejection_ms > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX
                                                       : static_cast<uint32_t>(ejection_ms));
    check->set_consecutive_gateway_failure(outlier.consecutive_gateway_failure().value());
    check->set_max_ejection_percent(outlier.max_ejection_percent().value() / 100.0);
    if (cluster.has_common_lb_config()) {
        check->set_healthy_panic_threshold(
            cluster.common_lb_config().healthy_panic_threshold().value() / 100.0);
    }
    return true;
}

void FillStatsTags(const envoy::api::v2::Cluster& cluster, mesh::ClusterDiscovery& out) {
    for (const auto& filter : cluster.metadata().filter_metadata()) {
        if (filter.key() != "colour_meta") {
            continue;
        }
        for (const auto& field : filter.value().fields()) {
            if (field.key() != "colour_keys") {
                continue;
            }
            out.clear_stats_tags();
            for (const auto& value : field.value().list_value().values()) {
                out.add_stats_tags(value.string_value());
            }
            LOG(INFO) << "[xds] Stats tags size: " << out.stats_tags_size();
            return;
        }
        return;
    }
}

}  // namespace

int64_t DurationToMilliseconds(const zelno::protobuf::Duration& duration) {
    // Unsigned arithmetic wraps instead of overflowing; the saturating callers clamp afterwards.
    return static_cast<int64_t>(static_cast<uint64_t>(duration.seconds()) * 1000u +
                                static_cast<uint64_t>(duration.nanos() / 1000000));
}

int32_t SaturateToInt32(int64_t value) {
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

std::string XdsLiteManager::GetLbType(const envoy::api::v2::Cluster& config) {
    switch (config.lb_policy()) {
    case envoy::api::v2::Cluster::ROUND_ROBIN:
        return "rr";
    case envoy::api::v2::Cluster::LEAST_REQUEST:
    case envoy::api::v2::Cluster::LAPLUS:
        return "la_plus";
    case envoy::api::v2::Cluster::RING_HASH:
    case envoy::api::v2::Cluster::MURMURHASH:
        return "c_murmurhash";
    case envoy::api::v2::Cluster::LOCALITY_AWARE:
        return "la";
    case envoy::api::v2::Cluster::SMART_LAPLUS:
        return "slaplus";
    case envoy::api::v2::Cluster::SMART_ROUND_ROBIN:
        return "srr";
    case envoy::api::v2::Cluster::FAILURE_CURVE:
        return "fc";
    case envoy::api::v2::Cluster::CLIENT_SETTING:
        return "";
    default:
        return "random";
    }
}

void XdsLiteManager::JsonConvert(const google::protobuf::Message& from,
                                 google::protobuf::Message& to) {
    std::string json;
    ProtobufMessageToJson(from, json);
    JsonToProtobufMessage(json, to);
}

void XdsLiteManager::TranslateOpaqueConfig(const zelno::protobuf::Any& typed_config_base,
                                           const zelno::protobuf::Struct& config,
                                           google::protobuf::Message& out_proto) {
    static const std::string struct_name = zelno::protobuf::Struct::descriptor()->full_name();
    if (!typed_config_base.value().empty()) {
        const std::string type_name = TypeNameOfUrl(typed_config_base.type_url());
        const std::string& out_name = out_proto.GetDescriptor()->full_name();
        if (type_name == struct_name && out_name != struct_name) {
            zelno::protobuf::Struct typed_struct;
            if (typed_struct.ParseFromString(typed_config_base.value())) {
                JsonConvert(typed_struct, out_proto);
            }
        } else if (type_name == out_name) {
            const std::string& bytes = typed_config_base.value();
            google::protobuf::io::CodedInputStream input(
                reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
            out_proto.MergePartialFromCodedStream(&input);
        }
    }
    if (config.fields_size() > 0) {
        JsonConvert(config, out_proto);
    }
}

ClusterInfoPtr XdsLiteManager::GetClusterInfo(const ClusterConfigPtr& config_ptr) {
    const envoy::api::v2::Cluster& cluster = *config_ptr->cluster;
    NamingClusterPtr naming_cluster;
    if (cluster.has_cluster_type() && cluster.cluster_type().has_name()) {
        const std::string& type = cluster.cluster_type().name();
        if (type == kZnsClusterType) {
            naming_cluster = std::make_shared<ZelnoNamingCluster>(cluster);
            naming_cluster->set_naming_type(mesh::ZNS);
        } else if (type == kPartitionClusterType) {
            naming_cluster = std::make_shared<PartitionNamingCluster>(cluster);
            naming_cluster->set_naming_type(mesh::QARN);
        }
        if (naming_cluster != nullptr) {
            const int rc = naming_cluster->Init();
            if (rc != 0) {
                LOG(WARNING) << "[xds] Fail to initialize " << type << ". rc=" << rc;
                return nullptr;
            }
        }
    }
    ClusterInfoPtr info = std::make_shared<ClusterInfo>();
    info->cluster_name = cluster.name();
    info->version_info = config_ptr->version_info;
    info->cluster_proto = cluster;
    info->naming_cluster = naming_cluster;
    const zelno::protobuf::Struct no_struct;
    for (const auto& option : cluster.typed_extension_protocol_options()) {
        if (option.key() == kPolicyOptionKey) {
            TranslateOpaqueConfig(option.value(), no_struct, info->zelno_specific_proto);
        }
    }
    return info;
}

bool XdsLiteManager::PrepareXdsInfoOnCds(ClusterInfoPtr& cluster,
                                         std::vector<XdsLiteInfo>& xds_lite_infos) {
    for (const auto& rds : _rds_info_map) {
        for (const auto& entry : rds.second->virtual_hosts_info) {
            const VirtualHostInfo& host = *entry.second;
            if (host.cluster_names.count(cluster->cluster_name) == 0) {
                continue;
            }
            XdsLiteInfo info;
            info.zns_name = host.domain_name;
            info.vs_info = host;
            auto listener = _listener_info_map.find(host.listener_name);
            if (listener == _listener_info_map.end()) {
                LOG(WARNING) << "[xds] listener no found in prepare xds info on cds for:"
                             << host.listener_name;
                continue;
            }
            info.listener_info = listener->second;
            bool is_complete = true;
            for (const std::string& name : host.cluster_names) {
                auto found = _cluster_info_map.find(name);
                if (found == _cluster_info_map.end()) {
                    LOG(WARNING) << "[xds] cluster no found in prepare xds info on cds, "
                                    "cluster_name:"
                                 << name;
                    is_complete = false;
                    break;
                }
                info.cluster_infos[name] = found->second;
            }
            if (is_complete) {
                xds_lite_infos.push_back(std::move(info));
            }
        }
    }
    return !xds_lite_infos.empty();
}

bool XdsLiteManager::GenerateCluster(const ClusterInfoPtr& cluster,
                                     mesh::ClusterDiscovery& xds_lite_cluster,
                                     const envoy::api::v2::route::RouteAction& route_action) {
    // A reused target must not keep entries of an earlier cluster.
    xds_lite_cluster.Clear();
    const envoy::api::v2::Cluster& config = cluster->cluster_proto;
    xds_lite_cluster.set_use_rero(config.use_rero());
    const int64_t connect_ms = DurationToMilliseconds(config.connect_timeout());
    if (connect_ms > 0) {
        xds_lite_cluster.set_ctimeout_ms(
            connect_ms > static_cast<int64_t>(INT32_MAX) ? INT32_MAX
                                                         : static_cast<uint32_t>(connect_ms));
    }
    const std::string lb_type = GetLbType(config);
    if (!lb_type.empty() && !IsRegisteredBalancer(lb_type)) {
        LOG(WARNING) << "[xds] Load balancer \"" << lb_type << "\" of cluster:" << config.name()
                     << " is not available, cluster ignored";
        return false;
    }
    xds_lite_cluster.set_lb_type(lb_type);
    if (config.has_name_service_plugin()) {
        *xds_lite_cluster.mutable_naming_service_plugin() = config.name_service_plugin();
    }
    if (lb_type == "la_plus" || lb_type == "slaplus") {
        FillLaPlus(config, xds_lite_cluster.mutable_lb_config()->mutable_la_plus());
    } else if (lb_type == "fc") {
        *xds_lite_cluster.mutable_lb_config()->mutable_fc() = config.failure_curve_lb_config();
    }
    if (!FillNaming(*cluster, xds_lite_cluster)) {
        return false;
    }
    FillPolicyBlock(cluster->zelno_specific_proto, xds_lite_cluster);
    if (config.retry_policy().enable()) {
        mesh::TimeoutPolicyConfig* timeout = xds_lite_cluster.mutable_timeout_policy();
        timeout->set_retry_enable(true);
        timeout->set_retry_circuit_breaker_boundary(config.retry_policy().window_threshold());
        timeout->set_retry_circuit_bucket_threshold(config.retry_policy().bucket_threshold());
        timeout->set_retry_circuit_bucket_size(1000);
        auto* codes = xds_lite_cluster.mutable_route()->mutable_retry_policy();
        for (int32_t code : config.retry_policy().rpc_errorcode()) {
            codes->add_retriable_status_code(code);
        }
        for (int32_t code : config.retry_policy().http_errorcode()) {
            codes->add_retriable_status_code(code);
        }
    }
    for (const auto& policy : config.propagated_timeout_policy()) {
        *xds_lite_cluster.mutable_timeout_policy()->add_propagated_timeout_policy() = policy;
    }
    if (config.has_outlier_detection() && !FillHealthCheck(config, xds_lite_cluster)) {
        return false;
    }
    xds_lite_cluster.set_stats_prefix(config.has_alt_stat_name() ? config.alt_stat_name()
                                                                 : config.name());
    FillStatsTags(config, xds_lite_cluster);
    for (const auto& param : config.ext_params()) {
        mesh::KVPair* pair = xds_lite_cluster.add_ext_params();
        pair->set_key(param.key());
        pair->set_value(param.value());
    }
    if (route_action.naming_params_size() > 0) {
        if (!xds_lite_cluster.has_naming_address()) {
            mesh::NamingAddress* naming = xds_lite_cluster.mutable_naming_address();
            naming->set_naming_type(mesh::ZNS);
            naming->mutable_zns_endpoints()->Swap(xds_lite_cluster.mutable_zns_endpoints());
        }
        for (const auto& param : route_action.naming_params()) {
            mesh::KVPair* pair = xds_lite_cluster.mutable_naming_address()->add_naming_params();
            pair->set_key(param.key());
            pair->set_value(param.value());
        }
    }
    return true;
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
