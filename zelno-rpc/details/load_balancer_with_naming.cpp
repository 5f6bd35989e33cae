#include "zelno-rpc/details/load_balancer_with_naming.h"

#include <sstream>

#include "base/logging.h"
#include "proto/mesh/xds_lite.pb.h"
#include "protobuf-json/src/json_to_pb.h"
#include "zelno-rpc/channel_options.h"
#include "zelno-rpc/daza_rododurod.h"
#include "zelno-rpc/details/xds_lite.h"
#include "zelno-rpc/naming_service_plugin.h"
#include "zelno-rpc/periodic_naming_service.h"
#include "zelno-rpc/xds/xds_lite_manager.h"

namespace zelno {
namespace rpc {

LoadBalancerWithNaming::LoadBalancerWithNaming() {}

LoadBalancerWithNaming::~LoadBalancerWithNaming() {
    if (_nsthread_ptr != nullptr) {
        _nsthread_ptr->RemoveWatcher(this);
    }
    _dbd_lb.Modify(InitLb);
    // The xDS-lite watcher goes first: once it has unregistered, no configuration can reach the
    // builder or the options while they are deleted.
    _xds_lite_watcher.reset();
    _dynamic_channel_builder.reset();
    _dynamic_channel.current_channel.reset(nullptr);
}

int LoadBalancerWithNaming::Init(const char* ns_url,
                                 const GetNamingServiceThreadOptions* nst_options,
                                 const ChannelOptions* options,
                                 xds::XdsLiteManager* xds_manager) {
    _channel_options.reset(new ChannelOptions(*options));
    if (SharedLoadBalancer::Init(_channel_options.get()) != 0) {
        return -1;
    }
    InitDazaRododurod(ns_url, _channel_options.get());
    _dbd_lb.Modify(InitLb);
    std::string url = ns_url;
    _xds_lite_watcher.reset(new xds::CommonXdsLiteWatcher);
    _xds_lite_watcher->Init(url, this, xds_manager);
    if (GetNamingServiceThread(&_nsthread_ptr, url.c_str(), nst_options) != 0) {
        LOG(ERROR) << "Fail to get NamingServiceThread for " << url;
        return -1;
    }
    if (_nsthread_ptr->AddWatcher(this, options->ns_filter) != 0) {
        LOG(ERROR) << "Fail to add watcher into _server_list for " << url;
        return -1;
    }
    if (_channel_options->ns_plugin != nullptr) {
        PeriodicNamingService* periodic =
            dynamic_cast<PeriodicNamingService*>(_nsthread_ptr->GetNamingService());
        if (periodic == nullptr) {
            LOG(WARNING) << "Naming service type does not support plugin:" << url;
        } else {
            std::shared_ptr<NamingServicePlugin> plugin = periodic->GetOrNewPlugin(
                _channel_options->ns_plugin->name(), _nsthread_ptr->GetServiceName());
            if (plugin == nullptr) {
                return -1;
            }
            BindNamingServicePlugin(plugin, _channel_options.get());
        }
    }
    return 0;
}

int LoadBalancerWithNaming::Init(const char* ns_url, const char* lb_name,
                                 const NamingServiceFilter* filter,
                                 const GetNamingServiceThreadOptions* nst_options) {
    if (SharedLoadBalancer::Init(lb_name) != 0) {
        return -1;
    }
    if (GetNamingServiceThread(&_nsthread_ptr, ns_url, nst_options) != 0) {
        LOG(ERROR) << "Fail to get NamingServiceThread";
        return -1;
    }
    if (_nsthread_ptr->AddWatcher(this, filter) != 0) {
        LOG(ERROR) << "Fail to add watcher into _server_list";
        return -1;
    }
    return 0;
}

namespace {

// ERROR "Fail to <operation>, expected <n> actually <m>" when the counts differ.
void CheckBatchResult(const char* operation, size_t expected, size_t actual) {
    if (actual != expected) {
        LOG(ERROR) << "Fail to " << operation << ", expected " << expected << " actually "
                   << actual;
    }
}

}  // namespace

LoadBalancerWithNaming::LbPtr LoadBalancerWithNaming::MeshLiteDbdLb() {
    return UseMeshLite() ? ForegroundDbdLb() : nullptr;
}

void LoadBalancerWithNaming::OnAddedServers(const std::vector<ServerId>& servers) {
    CheckBatchResult("AddServersInBatch", servers.size(), AddServersInBatch(servers));
    if (LbPtr dbd = MeshLiteDbdLb()) {
        CheckBatchResult("AddServersInBatch for dbd", servers.size(),
                         dbd->AddServersInBatch(servers));
    }
}

void LoadBalancerWithNaming::OnRemovedServers(const std::vector<ServerId>& servers) {
    CheckBatchResult("RemoveServersInBatch", servers.size(), RemoveServersInBatch(servers));
    if (LbPtr dbd = MeshLiteDbdLb()) {
        CheckBatchResult("RemoveServersInBatch for dbd", servers.size(),
                         dbd->RemoveServersInBatch(servers));
    }
}

void LoadBalancerWithNaming::CheckUpdateResult(const char* operation, ssize_t actual,
                                               const std::vector<ServerId>& removed,
                                               const std::vector<ServerId>& added) {
    const ssize_t expected =
        static_cast<ssize_t>(added.size()) - static_cast<ssize_t>(removed.size());
    if (actual == expected) {
        return;
    }
    DescribeOptions options;
    options.verbose = false;
    options.use_html = false;
    options.verbose_level = 5;
    options.show_class_type = true;
    std::ostringstream description;
    Describe(description, options);
    LOG(ERROR) << "Fail to " << operation << ", expected " << expected << " actually " << actual
               << " removed " << removed.size() << " added " << added.size()
               << " ns_url=" << description.str();
}

void LoadBalancerWithNaming::OnUpdatedServers(const std::vector<ServerId>& removed,
                                              const std::vector<ServerId>& added) {
    CheckUpdateResult("UpdateServersInBatch", UpdateServersInBatch(removed, added), removed,
                      added);
    if (LbPtr dbd = MeshLiteDbdLb()) {
        const ssize_t actual = dbd->UpdateServersInBatch(removed, added);
        CheckUpdateResult("UpdateServersInBatch for dbd", actual, removed, added);
    }
}

void LoadBalancerWithNaming::Describe(std::ostream& os, const DescribeOptions& options) {
    os << "{LoadBalancerWithNaming ns=";
    if (_nsthread_ptr != nullptr) {
        _nsthread_ptr->Describe(os, options);
    } else {
        os << "NULL";
    }
    os << " lb=";
    if (UseMeshLite()) {
        LbPtr dbd = ForegroundDbdLb();
        if (dbd != nullptr) {
            dbd->Describe(os, options);
        } else {
            os << "NULL";
        }
    } else {
        SharedLoadBalancer::Describe(os, options);
    }
    if (_dynamic_channel.available.load(std::memory_order_acquire)) {
        DynamicChannelPtr channel = _dynamic_channel.current_channel.get();
        if (channel) {
            os << " dynamic_channel=";
            channel->Describe(os, options);
            os << " dynamic_channel_health=" << (channel->health() ? 1 : 0);
            if (options.verbose_level > 4 && _dynamic_channel_builder != nullptr) {
                os << " dynamic_channel_builder=";
                _dynamic_channel_builder->Describe(os, options);
            }
            os << " xds_version=" << channel->xds_version();
        }
    }
    os << '}';
}

// ------------------------------------------------------------------------------ mesh operation

size_t LoadBalancerWithNaming::InitLb(LbPtr& lb) {
    lb.reset();
    return 1;
}

size_t LoadBalancerWithNaming::ChangeLb(LbPtr& lb, SharedLoadBalancer* new_lb, bool* executed) {
    // Modify applies this to both copies; only the first (the new foreground) takes the new
    // balancer, so the old foreground keeps the previous one until the next change.
    if (!*executed) {
        lb.reset(new_lb);
        *executed = true;
    }
    return 1;
}

LoadBalancerWithNaming::LbPtr LoadBalancerWithNaming::ForegroundDbdLb() {
    base::DoublyBufferedData<LbPtr>::ScopedPtr ptr;
    if (_dbd_lb.Read(&ptr) != 0) {
        return nullptr;
    }
    return *ptr;
}

boost::intrusive_ptr<SharedLoadBalancer> LoadBalancerWithNaming::DynamicLb() {
    return ForegroundDbdLb();
}

int LoadBalancerWithNaming::ChangeLbForDbd(const char* lb_name, const std::string& lb_config,
                                           const std::string& timeout_policy_option,
                                           const std::vector<ServerId>& servers) {
    LbPtr new_lb(new (std::nothrow) SharedLoadBalancer);
    if (new_lb == nullptr) {
        LOG(FATAL) << "Fail to new SharedLoadBalancer for dbd";
        return -1;
    }
    std::shared_ptr<mesh::TimeoutPolicyConfig> timeout_policy =
        std::make_shared<mesh::TimeoutPolicyConfig>();
    std::string error;
    if (!JsonToProtoMessage(timeout_policy_option, timeout_policy.get(), &error)) {
        LOG(FATAL) << "parse timeout_policy_option failed:" << error;
        return -1;
    }
    ChannelOptions options;
    options.lb_name = lb_name;
    options.lb_config_json = lb_config;
    options.timeout_policy_config = timeout_policy;
    if (new_lb->Init(&options) != 0) {
        return -1;
    }
    if (!servers.empty()) {
        new_lb->AddServersInBatch(servers);
    }
    bool executed = false;
    _dbd_lb.Modify(ChangeLb, new_lb.get(), &executed);
    return 0;
}

void LoadBalancerWithNaming::OnServiceConfChanged(
    const std::map<std::string, std::string>& service_conf, const std::vector<ServerId>& ids) {
    if (_channel_options == nullptr) {
        return;
    }
    const std::string& channel_id = _channel_options->channel_id;
    auto it = service_conf.find(channel_id);
    if (it == service_conf.end()) {
        it = service_conf.find(std::string());
    }
    if (it == service_conf.end()) {
        if (_ns_options.is_mesh || _ns_options.is_mesh_lite) {
            LOG(NOTICE) << "Channel[" << channel_id << "] Turn off MESH(LITE) mode";
        }
        _ns_options.TurnOffMeshMode();
        SetMeshState(MESH_STATE_OFF, 0, "");
        return;
    }
    NamingServiceOptions options;
    options.ParseOptions(it->second);
    if (options.is_mesh) {
        SetMeshState(MESH_STATE_MESH, options.timeout_ms, options.lb_type);
    } else if (options.is_mesh_lite) {
        ChangeLbForDbd(options.lb_type.c_str(), options.lb_config_json,
                       options.timeout_policy_option_json, ids);
        SetMeshState(MESH_STATE_MESH_LITE, options.timeout_ms, options.lb_type);
    }
    LOG(WARNING) << "Channel[" << channel_id << "] ChangeConf[" << it->second << "]";
    _ns_options = options;
}

void LoadBalancerWithNaming::OnMeshConfChanged(const MeshConf* mesh_conf) {
    if (_channel_options == nullptr) {
        return;
    }
    if (_dynamic_channel_builder != nullptr) {
        _dynamic_channel_builder->OnMeshConfChanged(mesh_conf);
        return;
    }
    if (mesh_conf != nullptr && mesh_conf->msdi() != nullptr) {
        _dynamic_channel_builder.reset(
            new DynamicChannelBuilder(_channel_options.get(), &_dynamic_channel));
        _dynamic_channel_builder->OnMeshConfChanged(mesh_conf);
    }
}

}  // namespace rpc
}  // namespace zelno
