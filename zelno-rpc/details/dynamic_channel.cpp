#include "zelno-rpc/details/dynamic_channel.h"

#include <set>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "proto/mesh/xds_lite.pb.h"
#include "protobuf-json/src/pb_to_json.h"
#include "zelno-rpc/adaptive_partition_channel.h"
#include "zelno-rpc/builtin/mesh_service_discovery_service.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/details/xds_lite.h"
#include "zelno-rpc/errno.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/label_selector_ns_filter.h"
#include "zelno-rpc/naming_service.h"
#include "zelno-rpc/policy/condition_selective_channel.h"
#include "zelno-rpc/policy/dynamic_retry_policy.h"
#include "zelno-rpc/policy/zelno_naming_service.h"
#include "zelno-rpc/uri.h"
#include "zelno-rpc/weighted_selective_channel.h"
#include "zthread/zthread.h"

DECLARE_int32(ns_access_interval);

namespace zelno {
namespace rpc {

// ------------------------------------------------------------------------------ DynamicChannel

DynamicChannel::DynamicChannel(zelno::rpc::MeshState state)
    : _cached_health(true),
      _health_check_started(false),
      _health_check_thread(0),
      _mesh_state(state) {}

DynamicChannel::~DynamicChannel() {
    if (_health_check_thread != 0) {
        zthread_stop(_health_check_thread);
        zthread_join(_health_check_thread, nullptr);
    }
    _channel.reset();
    for (std::function<void()>& fn : _defer_deletes) {
        fn();
    }
}

void DynamicChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                google::protobuf::RpcController* controller,
                                const google::protobuf::Message* request,
                                google::protobuf::Message* response,
                                google::protobuf::Closure* done) {
    _channel->CallMethod(method, controller, request, response, done);
}

int DynamicChannel::CheckHealth() { return _channel != nullptr ? _channel->CheckHealth() : -1; }

void DynamicChannel::Describe(std::ostream& os, const DescribeOptions& options) const {
    if (_channel != nullptr) {
        _channel->Describe(os, options);
    } else {
        os << "NULL";
    }
}

bool DynamicChannel::DoHealthCheck() {
    const bool healthy = CheckHealth() == 0;
    if (healthy != _cached_health.load(std::memory_order_relaxed)) {
        LOG(WARNING) << "DynamicChannel health changed:" << (healthy ? 1 : 0)
                     << " channel:" << _channel_id;
        _cached_health.store(healthy, std::memory_order_relaxed);
    }
    if (healthy) {
        _health_check_started.store(false, std::memory_order_release);
    }
    return healthy;
}

void DynamicChannel::StartHealthCheck() {
    if (_health_check_started.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (DoHealthCheck()) {
        return;
    }
    // A previous check thread has seen the channel healthy and is on its way out: reap it so
    // that the destructor has only the newest one to join.
    if (_health_check_thread != 0) {
        zthread_join(_health_check_thread, nullptr);
        _health_check_thread = 0;
    }
    zthread_t tid = 0;
    if (zthread_start_background(&tid, nullptr, RunHealthCheck, this) != 0) {
        LOG(ERROR) << "Start health check thread failed!";
        _health_check_started.store(false, std::memory_order_release);
        return;
    }
    _health_check_thread = tid;
}

void* DynamicChannel::RunHealthCheck(void* arg) {
    DynamicChannel* channel = static_cast<DynamicChannel*>(arg);
    const zthread_t self = zthread_self();
    while (!zthread_stopped(self)) {
        const int interval_s = FLAGS_ns_access_interval;
        const uint64_t sleep_us = interval_s > 0 ? interval_s * 1000000UL : 1000UL;
        if (zthread_usleep(sleep_us) != 0 && zthread_stopped(self)) {
            break;
        }
        if (channel->DoHealthCheck()) {
            break;
        }
    }
    return nullptr;
}

DynamicChannelPtr DynamicChannelData::Get(bool ignore_enable_mesh) const {
    if ((!ignore_enable_mesh && !FLAGS_enable_mesh) ||
        !available.load(std::memory_order_acquire)) {
        return DynamicChannelPtr();
    }
    return current_channel.get();
}

void DynamicChannelCallback::Run() {
    const int code = _cntl->ErrorCode();
    if (code != 0 && code != EREQUEST && code != EHTTP && code != EFLOWDROP && _ptr) {
        _ptr->StartHealthCheck();
    }
    delete this;
}

bool CallThroughDynamicChannel(DynamicChannelPtr channel,
                               const google::protobuf::MethodDescriptor* method,
                               google::protobuf::RpcController* controller,
                               const google::protobuf::Message* request,
                               google::protobuf::Message* response,
                               google::protobuf::Closure* done) {
    if (!channel || !channel->health()) {
        return false;
    }
    Controller* cntl = static_cast<Controller*>(controller);
    // The call may end, and its callback drop the reference, while CallMethod still runs (a
    // route channel then sends the mirror copies): this reference keeps the channel until then.
    DynamicChannelPtr hold = channel;
    cntl->set_dynamic_channel_callback(new DynamicChannelCallback(cntl, std::move(channel)));
    hold->CallMethod(method, controller, request, response, done);
    return true;
}

// ------------------------------------------------------------------------ DynamicChannelBuilder

DynamicChannelBuilder::DynamicChannelBuilder(const ChannelOptions* options,
                                             DynamicChannelData* channel_data)
    : _options(options),
      _apc_options(dynamic_cast<const AdaptivePartitionChannelOptions*>(options)),
      _tmp_sidecar_addr(nullptr),
      _tmp_dynamic_channel(nullptr),
      _channel_data(channel_data) {}

DynamicChannelBuilder::~DynamicChannelBuilder() {}

void DynamicChannelBuilder::Describe(std::ostream& os, const DescribeOptions& options) const {
    os << "{DynamicChannelBuilder cache=";
    _shared_object_cache.Describe(os, options);
    os << '}';
}

bool DynamicChannelBuilder::OnMeshConfChanged(const MeshConf* conf) {
    if (conf == nullptr || conf->msdi() == nullptr) {
        LOG(WARNING) << "OnMeshConfChanged conf:NULL channel:" << _options->channel_id
                     << ", switch to direct mode";
        _channel_data->available.store(false, std::memory_order_release);
        _channel_data->current_channel.reset(nullptr);
        _shared_object_cache.ClearAll();
        HideXdsLite(_options->channel_id);
        return false;
    }
    const bool success = OnMeshConfChangedImpl(*conf->msdi());
    const std::string json = PbToJson(*conf->msdi());
    if (success) {
        ExposeXdsLite(_options->channel_id, json);
    }
    LOG(WARNING) << "OnMeshConfChanged " << (success ? "success" : "failure")
                 << " available:" << (_channel_data->available.load() ? 1 : 0)
                 << " channel:" << _options->channel_id << " conf:" << json;
    return success;
}

bool DynamicChannelBuilder::OnMeshConfChangedImpl(const mesh::MeshServiceDiscoveryInfo& msdi) {
    if (msdi.channels_size() == 0) {
        LOG(ERROR) << "Invalid channels size in mesh conf";
        return false;
    }
    const mesh::MeshServiceConf* entry = nullptr;
    for (const mesh::MeshServiceConf& channel : msdi.channels()) {
        if (channel.channel_id().empty()) {
            entry = &channel;
            break;
        }
    }
    if (entry == nullptr) {
        LOG(ERROR) << "Channel conf for channel_id:" << _options->channel_id << " not found";
        return false;
    }
    zelno::rpc::MeshState state = MESH_STATE_OFF;
    switch (msdi.traffic_mode()) {
    case mesh::PROXY_MODE:
        if (!msdi.has_mesh_endpoint()) {
            LOG(ERROR) << "mesh_endpoint is not set";
            return false;
        }
        _tmp_sidecar_addr = &msdi.mesh_endpoint();
        state = MESH_STATE_MESH;
        break;
    case mesh::PROXYLESS_MODE:
        _tmp_sidecar_addr = nullptr;
        state = MESH_STATE_MESH_LITE;
        break;
    default:
        LOG(ERROR) << "Invalid traffic mode:" << static_cast<int>(msdi.traffic_mode());
        return false;
    }
    std::unique_ptr<DynamicChannel> dynamic_channel(new DynamicChannel(state));
    _tmp_dynamic_channel = dynamic_channel.get();
    ChannelBase* inner = entry->has_route_discovery()
                             ? CreateRouteChannel(entry->route_discovery(), entry->cluster())
                             : CreateChannel(entry->cluster(), nullptr);
    _tmp_dynamic_channel = nullptr;
    _tmp_sidecar_addr = nullptr;
    if (inner == nullptr) {
        return false;
    }
    dynamic_channel->set_xds_version(msdi.xds_version());
    dynamic_channel->set_channel(inner);
    dynamic_channel->set_channel_id(_options->channel_id);
    dynamic_channel->StartHealthCheck();
    DynamicChannel* published = dynamic_channel.get();
    if (_channel_data->current_channel.reset(published) != 0) {
        LOG(ERROR) << "Fail to publish the dynamic channel of " << _options->channel_id;
        return false;
    }
    dynamic_channel.release();
    _channel_data->available.store(true, std::memory_order_release);
    _shared_object_cache.ClearUnused();
    return true;
}

std::string DynamicChannelBuilder::GetZnsNamingUrl(
    const google::protobuf::RepeatedPtrField<mesh::ZnsEndpoint>& endpoints) {
    if (endpoints.empty()) {
        LOG(ERROR) << "zns_endpoints is empty";
        return std::string();
    }
    std::string url = "zns_without_mesh://";
    for (int i = 0; i < endpoints.size(); ++i) {
        if (i > 0) {
            url.append(FLAGS_zns_separator);
        }
        url.append(endpoints.Get(i).zns_name());
        if (endpoints.Get(i).has_named_port()) {
            url.append(":").append(endpoints.Get(i).named_port());
        }
    }
    return url;
}

std::string DynamicChannelBuilder::PbToJson(const google::protobuf::Message& msg) {
    std::string json;
    std::string error;
    if (!ProtoMessageToJson(msg, &json, &error)) {
        LOG(WARNING) << "ProtoMessageToJson failed:" << error;
        return UrlEncode::Encode(error, 0);
    }
    return json;
}

std::string DynamicChannelBuilder::ClusterNamingUrl(const mesh::ClusterDiscovery& cluster) {
    if (!cluster.has_naming_address()) {
        return GetZnsNamingUrl(cluster.zns_endpoints());
    }
    const mesh::NamingAddress& address = cluster.naming_address();
    std::string url;
    switch (address.naming_type()) {
    case mesh::ZNS:
        url = GetZnsNamingUrl(address.zns_endpoints());
        if (!url.empty() && address.naming_params_size() > 0) {
            url.push_back('?');
            for (int i = 0; i < address.naming_params_size(); ++i) {
                if (i > 0) {
                    url.push_back('&');
                }
                url.append(UrlEncode::Encode(address.naming_params(i).key(), 0))
                    .append("=")
                    .append(UrlEncode::Encode(address.naming_params(i).value(), 0));
            }
        }
        break;
    case mesh::STATIC:
        url = "list://";
        for (int i = 0; i < address.endpoints_size(); ++i) {
            if (i > 0) {
                url.push_back(',');
            }
            url.append(address.endpoints(i).ip())
                .append(":")
                .append(std::to_string(address.endpoints(i).port()));
        }
        break;
    case mesh::QARN:
        // Without a naming service of that scheme the channel's naming thread would fail on
        // every attempt; the configuration is refused here, once, instead.
        if (NamingServiceExtension()->Find("qarn") == nullptr) {
            LOG(ERROR) << "No naming service is registered for qarn://" << address.service_name()
                       << ", the cluster is refused";
            break;
        }
        url = "qarn://" + address.service_name();
        break;
    default:
        LOG(ERROR) << "Unknown naming type:" << static_cast<int>(address.naming_type());
        break;
    }
    return url;
}

bool DynamicChannelBuilder::ProcessClusterDiscovery(const mesh::ClusterDiscovery& cluster,
                                                    AdaptivePartitionChannelOptions& options,
                                                    std::string& lb_type) {
    MeshLifecycleOptions* lifecycle = options.mesh_lifecycle_options.get();
    if (cluster.has_ctimeout_ms()) {
        options.connect_timeout_ms = static_cast<int32_t>(cluster.ctimeout_ms());
    }
    if (cluster.has_lb_type() && !cluster.lb_type().empty()) {
        lb_type = cluster.lb_type();
    }
    if (cluster.has_lb_config()) {
        options.lb_config = std::make_shared<mesh::LbConfig>(cluster.lb_config());
    }
    if (cluster.has_use_rero()) {
        options.use_rero = cluster.use_rero();
    }
    if (cluster.has_naming_service_plugin() && !cluster.naming_service_plugin().name().empty()) {
        lifecycle->ns_plugin =
            std::make_shared<mesh::NamingServicePlugin>(cluster.naming_service_plugin());
        options.ns_plugin = lifecycle->ns_plugin.get();
    }
    if (IsAdaptivePartition()) {
        if (!cluster.has_partition_stat()) {
            LOG(ERROR) << "AdaptivePartitionChannel needs partition_stat in mesh conf";
            return false;
        }
        const mesh::AdaptivePartitionState& stat = cluster.partition_stat();
        if (stat.shard_key() != options.partition_key) {
            LOG(ERROR) << "Shard_key:" << stat.shard_key() << " not match:"
                       << options.partition_key;
            return false;
        }
        if (stat.shard_count_key() != options.partition_count_key) {
            LOG(ERROR) << "Shard_count_key:" << stat.shard_count_key() << " not match:"
                       << options.partition_count_key;
            return false;
        }
        if (static_cast<size_t>(stat.group_keys_size()) != options.group_keys.size()) {
            LOG(ERROR) << "Group_key_size:" << stat.group_keys_size() << " not match:"
                       << options.group_keys.size();
            return false;
        }
        std::set<std::string> seen;
        for (const std::string& key : stat.group_keys()) {
            if (options.group_keys.count(key) == 0) {
                LOG(ERROR) << "Group key not found in apc_options:" << key;
                return false;
            }
            if (!seen.insert(key).second) {
                LOG(ERROR) << "Duplicated group key:" << key;
                return false;
            }
        }
    }
    if (cluster.has_backup_request_ms()) {
        options.backup_request_ms = cluster.backup_request_ms();
    }
    if (cluster.has_timeout_policy()) {
        options.timeout_policy_config =
            std::make_shared<mesh::TimeoutPolicyConfig>(cluster.timeout_policy());
        if (cluster.timeout_policy().retry_enable() &&
            dynamic_cast<const policy::DynamicRetryPolicy*>(options.retry_policy) == nullptr) {
            lifecycle->retry_policy.reset(
                new policy::DynamicRetryPolicy(DefaultRetryPolicy(), std::set<int>()));
            options.retry_policy = lifecycle->retry_policy.get();
        }
    }
    if (cluster.has_healthy_check_config()) {
        options.healthy_check_config =
            std::make_shared<mesh::HealthyCheckConfig>(cluster.healthy_check_config());
    }
    if (cluster.has_stats_prefix()) {
        options.stats_prefix = cluster.stats_prefix();
    }
    if (cluster.stats_tags_size() > 0) {
        options.stats_tags.clear();
        options.stats_tags.insert(cluster.stats_tags().begin(), cluster.stats_tags().end());
    }
    return true;
}

bool DynamicChannelBuilder::ProcessRouteAction(const mesh::RouteAction& route,
                                               ChannelOptions& options) {
    if (options.mesh_lifecycle_options == nullptr) {
        options.mesh_lifecycle_options = std::make_shared<MeshLifecycleOptions>();
    }
    if (route.has_timeout_ms() && route.timeout_ms() > 0) {
        options.timeout_ms = route.timeout_ms();
        options.overwrite_controller_timeout = route.overwrite_controller_timeout();
    }
    if (route.has_retry_policy()) {
        const mesh::RetryPolicy& retry = route.retry_policy();
        if (retry.has_num_retries()) {
            options.max_retry = static_cast<int>(retry.num_retries());
        }
        if (retry.retriable_status_code_size() > 0) {
            const std::set<int> codes(retry.retriable_status_code().begin(),
                                      retry.retriable_status_code().end());
            options.mesh_lifecycle_options->retry_policy.reset(
                new policy::DynamicRetryPolicy(DefaultRetryPolicy(), codes));
            options.retry_policy = options.mesh_lifecycle_options->retry_policy.get();
        }
    }
    if (route.has_abort()) {
        options.flow_drop_ratio = route.abort().percentage();
    }
    if (route.has_delay()) {
        options.fault_delay_config = std::make_shared<mesh::FaultDelay>(route.delay());
    }
    return true;
}

ChannelBase* DynamicChannelBuilder::CreateChannel(const mesh::ClusterDiscovery& cluster,
                                                  const mesh::RouteAction* route) {
    AdaptivePartitionChannelOptions options;
    if (_apc_options != nullptr) {
        options = *_apc_options;
    } else {
        static_cast<ChannelOptions&>(options) = *_options;
    }
    options.mesh_lifecycle_options = std::make_shared<MeshLifecycleOptions>();
    std::string lb_type = options.lb_name.empty() ? "rr" : options.lb_name;
    if (!ProcessClusterDiscovery(cluster, options, lb_type)) {
        return nullptr;
    }
    if (route != nullptr) {
        ProcessRouteAction(*route, options);
    } else if (cluster.has_route()) {
        ProcessRouteAction(cluster.route(), options);
    }
    if (_tmp_sidecar_addr != nullptr) {
        options.mesh_state = MESH_STATE_MESH;
        if (IsAdaptivePartition()) {
            LOG(ERROR) << "AdaptivePartitionChannel with proxy mode is currently no supported";
            return nullptr;
        }
        std::unique_ptr<Channel> channel(new Channel);
        if (channel->Init(_tmp_sidecar_addr->ip().c_str(),
                          static_cast<int>(_tmp_sidecar_addr->port()), &options) != 0) {
            return nullptr;
        }
        return channel.release();
    }
    options.mesh_state = MESH_STATE_MESH_LITE;
    const std::string url = ClusterNamingUrl(cluster);
    if (cluster.has_naming_address() && cluster.naming_address().has_selector()) {
        std::shared_ptr<NamingServiceFilter> filter = std::make_shared<LabelSelectorNSFilter>(
            cluster.naming_address().selector(), CommaTagSplitter::Instance());
        options.mesh_lifecycle_options->ns_filter = filter;
        options.ns_filter = filter.get();
    }
    if (url.empty()) {
        return nullptr;
    }
    options.shared_object_cache = &_shared_object_cache;
    if (IsAdaptivePartition()) {
        std::unique_ptr<AdaptivePartitionChannel> channel(new AdaptivePartitionChannel);
        if (channel->Init(url.c_str(), lb_type.c_str(), &options) != 0) {
            return nullptr;
        }
        return channel.release();
    }
    std::unique_ptr<Channel> channel(new Channel);
    if (channel->Init(url.c_str(), lb_type.c_str(), &options) != 0) {
        return nullptr;
    }
    return channel.release();
}

std::unique_ptr<mesh::Router> DynamicChannelBuilder::GetMatchedRouter(
    const mesh::Router& router) const {
    std::unique_ptr<mesh::Router> copy(new mesh::Router(router));
    if (!router.has_match()) {
        return copy;
    }
    if (router.match().headers_size() > 0 && _options->user_specified_channel_id) {
        auto* headers = copy->mutable_match()->mutable_headers();
        headers->Clear();
        for (const mesh::HeaderMatcher& matcher : router.match().headers()) {
            if (matcher.has_exact_match() && matcher.name() == S_CHANNEL_ID_HEADER_KEY) {
                if (matcher.exact_match() != _options->channel_id) {
                    return nullptr;
                }
                continue;
            }
            *headers->Add() = matcher;
        }
    }
    return copy;
}

ChannelBase* DynamicChannelBuilder::CreateRouteChannel(const mesh::RouteDiscovery& rds,
                                                       const mesh::ClusterDiscovery& cluster) {
    if (rds.routers_size() == 0) {
        LOG(ERROR) << "No router in RouteDiscovery";
        return nullptr;
    }
    std::unique_ptr<ConditionSelectiveChannel> selective(
        new ConditionSelectiveChannel(static_cast<ProtocolType>(_options->protocol)));
    std::vector<std::unique_ptr<mesh::Router>> routers;
    for (const mesh::Router& router : rds.routers()) {
        std::unique_ptr<mesh::Router> matched = GetMatchedRouter(router);
        if (matched != nullptr) {
            routers.push_back(std::move(matched));
        }
    }
    if (routers.empty()) {
        return selective.release();
    }
    for (const std::unique_ptr<mesh::Router>& router : routers) {
        const mesh::RouteAction* route = router->has_route() ? &router->route() : nullptr;
        std::unique_ptr<ChannelBase> mirror;
        double mirror_fraction = 0;
        if (router->has_request_mirror_policy()) {
            mirror_fraction = router->request_mirror_policy().fraction();
            mirror.reset(CreateChannel(router->request_mirror_policy().cluster(), route));
            if (mirror == nullptr) {
                return nullptr;
            }
        }
        std::unique_ptr<ChannelBase> main;
        if (router->clusters_size() == 0) {
            if (!router->has_request_mirror_policy()) {
                main.reset(CreateChannel(cluster, route));
                if (main == nullptr) {
                    return nullptr;
                }
            }
        } else if (router->clusters_size() == 1) {
            main.reset(CreateChannel(router->clusters(0).cluster(), route));
            if (main == nullptr) {
                return nullptr;
            }
        } else {
            std::unique_ptr<WeightedSelectiveChannel> weighted(new WeightedSelectiveChannel);
            for (const mesh::ClusterWeight& weight : router->clusters()) {
                ChannelBase* sub = CreateChannel(weight.cluster(), route);
                if (sub == nullptr || weighted->AddSubChannel(weight.weight(), sub) < 0) {
                    return nullptr;
                }
            }
            main = std::move(weighted);
        }
        if (routers.size() == 1 && !router->has_match() && !router->has_request_mirror_policy()) {
            return main.release();
        }
        const mesh::RouteMatch& match =
            router->has_match() ? router->match() : mesh::RouteMatch::default_instance();
        if (selective->AddRouter(router->name(), &match, main.release(), mirror.release(),
                                 mirror_fraction) < 0) {
            return nullptr;
        }
    }
    return selective.release();
}

}  // namespace rpc
}  // namespace zelno
