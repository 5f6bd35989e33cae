#include "zelno-rpc/xds/xds_source_istio.h"

#include <errno.h>
#include <stdlib.h>

#include <gflags/gflags.h>
#include <rapidjson/document.h>

#include "base/errno.h"
#include "base/fast_rand.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/memory/leaky_singleton.h"
#include "base/strings/string_split.h"
#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "proto/envoy/service/discovery/v2/ads.pb.h"
#include "zelno-rpc/details/stream_channel.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/version.h"
#include "zelno-rpc/xds/xds_util.h"
#include "zthread/log_every_second.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

namespace zelno {
namespace rpc {
namespace xds {

DEFINE_string(istio_addr, "", "istio zns address, eg: zns://xxx or list://yyy");
DEFINE_string(mesh_build_version, "", "Build version for connecting to Istio");
DEFINE_bool(istio_ads_allow_plaintext, false,
            "Speak the discovery stream to the control plane in cleartext HTTP/2 instead of TLS");
DEFINE_string(istio_ads_tls_ca_file, "",
              "CA bundle that verifies the control plane's certificate; the system's when empty");
DEFINE_string(istio_ads_tls_server_name, "",
              "Name the control plane's certificate must carry; its IP address when empty");

const char* const ClusterTypeUrl = "type.googleapis.com/envoy.api.v2.Cluster";
const char* const ListenerTypeUrl = "type.googleapis.com/envoy.api.v2.Listener";
const char* const RouteConfigurationTypeUrl =
    "type.googleapis.com/envoy.api.v2.RouteConfiguration";

namespace {

const std::map<std::string, std::string> g_xds_type_url = {
    {"Cluster", ClusterTypeUrl},
    {"Listener", ListenerTypeUrl},
    {"RouteConfiguration", RouteConfigurationTypeUrl},
};

const int kReadTimeoutMs = 5000;
const int kPauseUs = 100000;

// Sets `key` of a struct in place (the first entry of that key), or appends it.
zelno::protobuf::Value* StructEntry(zelno::protobuf::Struct* object, const std::string& key) {
    for (auto& field : *object->mutable_fields()) {
        if (field.key() == key) {
            return field.mutable_value();
        }
    }
    auto* field = object->add_fields();
    field->set_key(key);
    return field->mutable_value();
}

void SetString(zelno::protobuf::Struct* object, const std::string& key, const std::string& value) {
    zelno::protobuf::Value* entry = StructEntry(object, key);
    entry->Clear();
    entry->set_string_value(value);
}

std::string BuildVersion() {
    return FLAGS_mesh_build_version.empty() ? VersionInfo::XDSVersion()
                                            : FLAGS_mesh_build_version;
}

std::string EnvOrEmpty(const char* name, bool* is_set) {
    const char* value = getenv(name);
    *is_set = value != nullptr;
    return value == nullptr ? "" : value;
}

typedef void (envoy::service::discovery::v2::AggregatedDiscoveryService_Stub::*AdsMethod)(
    google::protobuf::RpcController*, const envoy::api::v2::DiscoveryRequest*,
    envoy::api::v2::DiscoveryResponse*, google::protobuf::Closure*);
typedef GrpcReaderWriter<AdsMethod, envoy::service::discovery::v2::AggregatedDiscoveryService_Stub,
                         envoy::api::v2::DiscoveryRequest, envoy::api::v2::DiscoveryResponse>
    AdsReaderWriter;

}  // namespace

XdsSourceIstioVars::XdsSourceIstioVars() {
    istio_addr_var.expose("xds_mesh_istio_addr");
    istio_endpoint_var.expose("xds_mesh_istio_endpoint");
    mesh_node_metadata_var.expose("xds_mesh_node_metadata_status");
    mesh_paas_env_var.expose("xds_mesh_paas_env");
    mesh_istio_address_discovery_var.expose("xds_mesh_istio_address_discovery");
}

void ExportMeshCoreNode(const envoy::api::v2::core::Node& node, XdsSourceIstioVars& vars) {
    std::string json;
    if (ProtobufMessageToJson(node, json)) {
        vars.mesh_node_metadata_var.set_value("%s", json.c_str());
        LOG(INFO) << "[xds] Mesh core node metadata:" << json;
    }
}

CoreNodeManager* CoreNodeManager::Instance() {
    return base::get_leaky_singleton<CoreNodeManager>();
}

void CoreNodeManager::SetCoreNode(const envoy::api::v2::core::Node& node) {
    std::lock_guard<std::mutex> guard(_mutex);
    _core_node = node;
    _has_set_core_node = true;
}

bool CoreNodeManager::GetCoreNode(envoy::api::v2::core::Node* node) const {
    std::lock_guard<std::mutex> guard(_mutex);
    if (!_has_set_core_node) {
        return false;
    }
    *node = _core_node;
    return true;
}

bool CoreNodeManager::HasCoreNode() const {
    std::lock_guard<std::mutex> guard(_mutex);
    return _has_set_core_node;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

XdsSourceIstio::XdsSourceIstio()
    : _tid(0),
      _actions(nullptr),
      _servers_changed(false),
      _servers_zutex(static_cast<std::atomic<int>*>(::zthread::zutex_create())),
      _has_wake(false),
      _has_recv_rds_config(false),
      _select_istio_server_cnt(0),
      _istio_addr_discovery(nullptr),
      _istio_address_changed(false) {
    _servers_zutex->store(0);
}

XdsSourceIstio::~XdsSourceIstio() {
    Stop();
    ::zthread::zutex_destroy(_servers_zutex);
}

int XdsSourceIstio::Init(XdsConfigActions* actions) {
    GlobalInitializeOrDie();
    _actions = actions;
    int rc = InitPaasEnv();
    if (rc != 0) {
        LOG(INFO) << "[xds] Fail to init paas env rc:" << rc;
        return rc;
    }
    rc = InitIstioAddr();
    if (rc != 0) {
        return rc;
    }
    if (InitCoreNode() != 0) {
        LOG(WARNING) << "[xds] Fail to init core node info";
        return INIT_XDS_SOURCE_ERROR;
    }
    return 0;
}

int XdsSourceIstio::Start() {
    if (StartIstioAddrDiscovery() != 0) {
        LOG(ERROR) << "[xds] Fail to start istio addr discovery";
        return -1;
    }
    if (!FLAGS_enable_mesh_istio_addr_discovery && StartNsthread() != 0) {
        LOG(ERROR) << "[xds] Fail to start nsthread";
        return -1;
    }
    if (StartRunThread() != 0) {
        LOG(WARNING) << "[xds] Fail to start run thread";
        return -1;
    }
    return 0;
}

int XdsSourceIstio::Stop() {
    StopIstioAddrDiscovery();
    StopNsthread();
    StopRunThread();
    return 0;
}

int XdsSourceIstio::StartRunThread() {
    const int rc =
        zthread_start_background(&_tid, nullptr, Runnable<XdsSourceIstio>::RunThis, this);
    if (rc != 0) {
        _tid = 0;
        LOG(ERROR) << "[xds] Fail to create zthread:" << berror(rc);
        return -1;
    }
    WaitForFirstXdsConfigs();
    return 0;
}

void XdsSourceIstio::StopRunThread() {
    if (_tid != 0) {
        zthread_stop(_tid);
        // A selection waiting for the first server report ends with the stop.
        ::zthread::zutex_wake_all(_servers_zutex);
        zthread_join(_tid, nullptr);
        _tid = 0;
    }
    _has_wake = false;
    _has_recv_rds_config = false;
}

int XdsSourceIstio::WaitForFirstXdsConfigs() {
    const int rc = _actions->WaitForFirstXdsConfigs();
    if (rc != 0) {
        LOG(WARNING) << "[xds] Wait for first xds configs from istio timeout:" << rc;
    }
    return 0;
}

void XdsSourceIstio::Describe(envoy::admin::v2alpha::ConfigDump* dump) {
    if (dump == nullptr) {
        return;
    }
    envoy::admin::v2alpha::BootstrapConfigDump bootstrap;
    *bootstrap.mutable_bootstrap()->mutable_node() = CoreNode();
    zelno::protobuf::Any* any = dump->add_configs();
    any->set_type_url(TypeUrlOf(bootstrap.GetDescriptor()));
    bootstrap.SerializePartialToString(any->mutable_value());
}

envoy::api::v2::core::Node XdsSourceIstio::CoreNode() const {
    std::lock_guard<std::mutex> guard(_core_node_mutex);
    return _core_node;
}

// ---------------------------------------------------------------------------------------------
// Node identity

int XdsSourceIstio::InitPaasEnv() {
    if (!FLAGS_enable_mesh_istio_addr_discovery) {
        return 0;
    }
    PaasRuntime* runtime = PaasRuntime::Instance();
    if (runtime == nullptr || !runtime->is_initialized()) {
        LOG(WARNING) << "[xds] Fail to init Paas runtime";
        return INIT_XDS_SOURCE_ERROR;
    }
    _paas_env = runtime->env();
    _xds_vars.mesh_paas_env_var.set_value("%s", _paas_env.Describe().c_str());
    return 0;
}

int XdsSourceIstio::InitCoreNode() {
    envoy::api::v2::core::Node preset;
    if (CoreNodeManager::Instance()->GetCoreNode(&preset)) {
        std::lock_guard<std::mutex> guard(_core_node_mutex);
        _core_node = preset;
    } else {
        const int rc = FLAGS_enable_mesh_istio_addr_discovery ? InitCoreNodeFromPaasEnv()
                                                              : InitCoreNodeFromSelfEnv();
        if (rc != 0) {
            return -1;
        }
    }
    std::lock_guard<std::mutex> guard(_core_node_mutex);
    ExportMeshCoreNode(_core_node, _xds_vars);
    return 0;
}

int XdsSourceIstio::InitCoreNodeFromPaasEnv() {
    std::lock_guard<std::mutex> guard(_core_node_mutex);
    const PaasEnv& env = _paas_env;
    _host_ip = env.host_ip.empty() ? std::string(base::my_ip_cstr()) : env.host_ip;
    std::string id = "sidecar~" + _host_ip;
    if (env.container_id.empty()) {
        LOG(WARNING) << "[xds] Fail to get paas_env.container_id";
        return -1;
    }
    _core_node.set_id(id + "~" + env.container_id + "~DNSDomain");
    _core_node.set_cluster(env.cluster.empty() ? "DefaultServiceCluster" : env.cluster);
    zelno::protobuf::Struct* metadata = _core_node.mutable_metadata();
    SetString(metadata, "INSTANCE_IPS", _host_ip);
    SetString(metadata, "MAIN_PORT", env.main_port);
    SetString(metadata, "INGRESS_PORT", env.ingress_port.empty() ? env.main_port : env.ingress_port);
    std::string admin_port = env.admin_port;
    if (admin_port.empty()) {
        LOG(WARNING) << "[xds] Fail to get admin port from PaaS env";
        admin_port = env.main_port.empty() ? "8080" : env.main_port;
    }
    SetString(metadata, "ADMIN_PORT", admin_port);
    SetString(metadata, "EGRESS_PORT",
              !env.egress_port.empty() ? env.egress_port
                                       : (!env.main_port.empty() ? env.main_port : "8080"));
    if (env.hostname.empty()) {
        LOG(WARNING) << "[xds] Fail to get paas_env.hostname";
        return -1;
    }
    SetString(metadata, "HOSTNAME", env.hostname);
    SetString(metadata, "INTERCEPTION_MODE", "NONE");
    SetString(metadata, "CONFIG_NAMESPACE", "default");
    SetString(metadata, "MESH_POD", env.mesh_pod);
    SetString(metadata, "MESH_NAMESPACE", env.mesh_namespace);
    zelno::protobuf::Struct* labels = StructEntry(metadata, "LABELS")->mutable_struct_value();
    if (env.labels.empty()) {
        LOG(WARNING) << "[xds] Fail to get paas_env.labels";
        return -1;
    }
    for (const auto& label : env.labels) {
        SetString(labels, label.first, label.second);
    }
    _core_node.set_build_version(BuildVersion());
    return 0;
}

int XdsSourceIstio::InitCoreNodeFromSelfEnv() {
    std::lock_guard<std::mutex> guard(_core_node_mutex);
    bool is_set = false;
    const std::string host_ip = EnvOrEmpty("CORVEX_HOST_IP", &is_set);
    _host_ip = is_set ? host_ip : std::string(base::my_ip_cstr());
    std::string id = "sidecar~" + _host_ip + "~";
    const std::string container_id = EnvOrEmpty("CONTAINER_ID", &is_set);
    if (!is_set) {
        LOG(WARNING) << "[xds] Fail to get env CONTAINER_ID";
        return -1;
    }
    std::vector<std::string> parts;
    base::SplitString(container_id, '.', &parts);
    const std::string app_name = parts.empty() ? "" : parts.back();
    id += container_id;
    if (app_name.empty()) {
        LOG(WARNING) << "[xds] Fail to get app_name";
        return -1;
    }
    _core_node.set_id(id + "~DNSDomain");
    const std::string cluster = EnvOrEmpty("MESH_CLUSTER_NAME", &is_set);
    _core_node.set_cluster(is_set ? cluster : "DefaultServiceCluster");
    zelno::protobuf::Struct* metadata = _core_node.mutable_metadata();
    SetString(metadata, "INSTANCE_IPS", _host_ip);
    const std::string port_ranges = EnvOrEmpty("CORVEX_RESOURCE_PORT_RANGE", &is_set);
    if (!is_set) {
        LOG(WARNING) << "[xds] Fail to get env CORVEX_RESOURCE_PORT_RANGE";
        return -1;
    }
    std::vector<std::string> ranges;
    base::SplitString(port_ranges, ',', &ranges);
    if (ranges.empty()) {
        LOG(WARNING) << "[xds] Fail to get mesh ports from env CORVEX_RESOURCE_PORT_RANGE";
        return -1;
    }
    const int port = FindMinPortFromPortRanges(port_ranges);
    const bool is_single = ranges.size() == 1;
    SetString(metadata, "ADMIN_PORT", std::to_string(port));
    SetString(metadata, "EGRESS_PORT", std::to_string(is_single ? port : port + 2));
    SetString(metadata, "INGRESS_PORT", std::to_string(is_single ? port : port + 1));
    SetString(metadata, "MAIN_PORT", "");
    const std::string hostname = EnvOrEmpty("HOSTNAME", &is_set);
    SetString(metadata, "HOSTNAME",
              StripDomainSuffix(is_set ? hostname : std::string(base::my_hostname())));
    SetString(metadata, "INTERCEPTION_MODE", "NONE");
    std::string config_namespace = "default";
    const std::string from_env = EnvOrEmpty("MESH_CONFIG_NAMESPACE", &is_set);
    if (is_set) {
        config_namespace = from_env;
    } else {
        ParseConfigNamespaceFromInstanceMetaTolmin(config_namespace);
    }
    SetString(metadata, "CONFIG_NAMESPACE", config_namespace);
    zelno::protobuf::Struct* labels = StructEntry(metadata, "LABELS")->mutable_struct_value();
    SetString(labels, "app", app_name);
    _core_node.set_build_version(BuildVersion());
    return 0;
}

void XdsSourceIstio::ParseConfigNamespaceFromInstanceMetaTolmin(
    std::string& config_namespace) const {
    const char* home = getenv("HOME");
    if (home == nullptr) {
        LOG(WARNING) << "[xds] Fail to get HOME env";
        return;
    }
    std::string first = std::string(home) + "/mavocloud";
    const char* container_id = getenv("CONTAINER_ID");
    if (container_id != nullptr) {
        first += std::string("/") + container_id;
    }
    first += "/instance_meta.tolmen";
    const std::string second = std::string(home) + "/kyt/instance_meta.tolmen";
    std::string path;
    if (base::PathExists(base::FilePath(first))) {
        path = first;
    } else if (base::PathExists(base::FilePath(second))) {
        path = second;
    } else {
        LOG(INFO) << "[xds] No such file:" << first << " or " << second;
        return;
    }
    std::string text;
    if (!base::ReadFileToString(base::FilePath(path), &text)) {
        LOG(WARNING) << "[xds] Fail to read file:" << path << " to string";
        return;
    }
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        LOG(WARNING) << "[xds] Fail to parse file:" << path << " contents";
        return;
    }
    auto attribute = document.FindMember("attribute");
    if (attribute == document.MemberEnd() || !attribute->value.IsObject()) return;
    auto selectors = attribute->value.FindMember("selectors");
    if (selectors == attribute->value.MemberEnd() || !selectors->value.IsObject()) return;
    auto tag = selectors->value.FindMember("tag");
    if (tag == selectors->value.MemberEnd() || !tag->value.IsString()) return;
    config_namespace.assign(tag->value.GetString(), tag->value.GetStringLength());
    if (config_namespace.empty() || config_namespace == "null") {
        config_namespace = "default";
    }
}

int XdsSourceIstio::UpdateCoreNodeConfigNamespaces(const std::string& config_namespace) {
    if (CoreNodeManager::Instance()->HasCoreNode()) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(_core_node_mutex);
    SetString(_core_node.mutable_metadata(), "CONFIG_NAMESPACE", config_namespace);
    ExportMeshCoreNode(_core_node, _xds_vars);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Control-plane servers

int XdsSourceIstio::InitIstioAddr() {
    return FLAGS_enable_mesh_istio_addr_discovery ? InitIstioAddrDiscovery() : InitIstioAddrSelf();
}

int XdsSourceIstio::InitIstioAddrSelf() {
    std::string url = FLAGS_istio_addr;
    if (url.empty()) {
        const char* from_env = getenv("MESH_ISTIO_ADDR");
        if (from_env != nullptr) {
            url = from_env;
        }
    }
    if (url.empty()) {
        return DISABLE_XDS_MANAGER;
    }
    std::lock_guard<std::mutex> guard(_istio_address_mutex);
    _xds_vars.istio_addr_var.set_value("%s", url.c_str());
    _istio_address.ns_url = url;
    LOG(INFO) << "[xds] Init mesh istio addr with " << url;
    return 0;
}

int XdsSourceIstio::InitIstioAddrDiscovery() {
    IstioAddressDiscovery* discovery = IstioAddressDiscovery::Instance();
    if (discovery == nullptr || !discovery->is_initialized()) {
        LOG(WARNING) << "[xds] Fail to init istio address discovery";
        return INIT_XDS_SOURCE_ERROR;
    }
    _istio_addr_discovery = discovery;
    return 0;
}

int XdsSourceIstio::StartIstioAddrDiscovery() {
    if (!FLAGS_enable_mesh_istio_addr_discovery || _istio_addr_discovery == nullptr) {
        return 0;
    }
    if (_istio_addr_discovery->AddWatcher(this) != 0) {
        LOG(WARNING) << "[xds] Fail to add istio addr discovery watcher";
        return -1;
    }
    return 0;
}

void XdsSourceIstio::StopIstioAddrDiscovery() {
    if (_istio_addr_discovery != nullptr) {
        _istio_addr_discovery->RemoveWatcher(this);
    }
}

std::string XdsSourceIstio::IstioAddr() const {
    std::lock_guard<std::mutex> guard(_istio_address_mutex);
    return _istio_address.ns_url;
}

int XdsSourceIstio::StartNsthread() {
    const std::string url = IstioAddr();
    if (url.empty()) {
        LOG(ERROR) << "[xds] Empty istio addr";
        return -1;
    }
    std::lock_guard<std::mutex> guard(_nsthread_mutex);
    if (_nsthread_ptr == nullptr) {
        if (GetNamingServiceThread(&_nsthread_ptr, url.c_str(), nullptr) != 0) {
            LOG(ERROR) << "[xds] Fail to get NamingServiceThread istio_addr:" << url;
            _nsthread_ptr.reset();
            return -1;
        }
        if (_nsthread_ptr->AddWatcher(this) != 0) {
            LOG(ERROR) << "[xds] Fail to add watcher istio_addr:" << url;
            return -1;
        }
    }
    return 0;
}

void XdsSourceIstio::StopNsthread() {
    {
        std::lock_guard<std::mutex> guard(_nsthread_mutex);
        if (_nsthread_ptr != nullptr) {
            _nsthread_ptr->RemoveWatcher(this);
            _nsthread_ptr.reset();
        }
    }
    _servers_changed.store(false);
    _servers_zutex->store(0);
}

void XdsSourceIstio::OnUpdatedServers(const std::vector<ServerId>& removed,
                                      const std::vector<ServerId>& added) {
    if (removed.empty() && added.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_servers_mutex);
        bool expected = true;
        if (_istio_address_changed.compare_exchange_strong(expected, false)) {
            _servers.clear();
        }
        _servers.insert(_servers.end(), added.begin(), added.end());
        for (const ServerId& gone : removed) {
            for (auto it = _servers.begin(); it != _servers.end(); ++it) {
                if (*it == gone) {
                    _servers.erase(it);
                    break;
                }
            }
        }
    }
    _servers_changed.store(true);
    _servers_zutex->store(1);
    ::zthread::zutex_wake_all(_servers_zutex);
}

void XdsSourceIstio::OnAddressChanged(const IstioAddress& address) {
    if (address.ns_url.empty() || address.config_namespace.empty()) {
        LOG(WARNING) << "[xds] Invalid discovery istio address";
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_istio_address_mutex);
        LOG(INFO) << "[xds] Mesh istio address changed " << address.Describe();
        _istio_address = address;
        _xds_vars.mesh_istio_address_discovery_var.set_value("%s",
                                                             _istio_address.Describe().c_str());
        _xds_vars.istio_addr_var.set_value("%s", _istio_address.ns_url.c_str());
    }
    _istio_address_changed.store(true);
    UpdateCoreNodeConfigNamespaces(address.config_namespace);
    StopNsthread();
    StartNsthread();
}

int XdsSourceIstio::SelectIstioServer(base::EndPoint* endpoint) {
    if (FLAGS_enable_mesh_istio_addr_discovery) {
        while (_servers_zutex->load() == 0 && !zthread_stopped(zthread_self())) {
            ::zthread::zutex_wait(_servers_zutex, 0, nullptr);
        }
    }
    SocketId id = 0;
    {
        std::lock_guard<std::mutex> guard(_servers_mutex);
        _servers_changed.store(false);
        if (_servers.empty()) {
            ZTHREAD_LOG_EVERY_SECOND(WARNING) << "[xds] No istio instance";
            return -1;
        }
        id = _servers[base::fast_rand_less_than(_servers.size())].id;
    }
    SocketUniquePtr socket;
    if (Socket::Address(id, &socket) != 0) {
        ZTHREAD_LOG_EVERY_SECOND(WARNING) << "[xds] Fail to convert istio endpoint to socket";
        return -1;
    }
    *endpoint = socket->remote_side();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The stream

envoy::api::v2::DiscoveryRequest XdsSourceIstio::BuildXdsRequest(
    const envoy::api::v2::core::Node& node, const std::string& type_name,
    const std::vector<std::string>& names) {
    envoy::api::v2::DiscoveryRequest request;
    *request.mutable_node() = node;
    auto it = g_xds_type_url.find(type_name);
    request.set_type_url(it == g_xds_type_url.end() ? "" : it->second);
    for (const std::string& name : names) {
        request.add_resource_names(name);
    }
    return request;
}

envoy::api::v2::DiscoveryRequest XdsSourceIstio::BuildXdsAckRequest(
    const envoy::api::v2::core::Node& node, const envoy::api::v2::DiscoveryResponse& response,
    const std::vector<std::string>& names) {
    envoy::api::v2::DiscoveryRequest request;
    request.set_version_info(response.version_info());
    *request.mutable_node() = node;
    request.set_type_url(response.type_url());
    for (const std::string& name : names) {
        request.add_resource_names(name);
    }
    request.set_response_nonce(response.nonce());
    return request;
}

namespace {

// Unpacks one element into `message`: the element's type name must be the message's.
bool Unpack(const zelno::protobuf::Any& any, google::protobuf::Message* message) {
    return TypeNameOfUrl(any.type_url()) == message->GetDescriptor()->full_name() &&
           message->ParseFromString(any.value());
}

// The element as a `Message`, logged; null (with the reason in *error) when it does not unpack.
template <typename Message>
std::shared_ptr<Message> UnpackResource(const zelno::protobuf::Any& element, const char* kind,
                                        const char* short_kind, std::string* error) {
    auto message = std::make_shared<Message>();
    if (!Unpack(element, message.get())) {
        LOG(WARNING) << "[xds] Fail to Unpack resource to " << kind
                     << " resource:" << element.ShortDebugString();
        *error = "resource of type " + element.type_url() + " does not unpack as " + kind;
        return nullptr;
    }
    LOG(INFO) << "[xds] Recv " << kind << "(" << short_kind << ") name:" << message->name() << " "
              << short_kind << ":" << message->ShortDebugString();
    return message;
}

}  // namespace

int XdsSourceIstio::XdsParser(const envoy::api::v2::DiscoveryResponse& response,
                              std::vector<std::string>& route_config_names,
                              std::vector<std::string>& accepted_names, std::string* error) {
    if (!_has_wake && response.resources_size() == 0) {
        _actions->EndWait(0);
        _has_wake = true;
        return 0;
    }
    const std::string version = response.has_version_info() ? response.version_info() : "";
    const std::string& type_url = response.type_url();
    if (type_url.empty()) {
        LOG(WARNING) << "[xds] Fail to parse type_url";
        *error = "empty type_url";
        return -1;
    }
    if (type_url != ClusterTypeUrl && type_url != ListenerTypeUrl &&
        type_url != RouteConfigurationTypeUrl) {
        LOG(WARNING) << "[xds] Unknown type_url:" << type_url;
        *error = "unknown type_url " + type_url;
        return -1;
    }
    CdsConfigMap cds;
    LdsConfigMap lds;
    RdsConfigMap rds;
    std::vector<std::string> accepted;
    bool has_rds_with_hosts = false;
    for (const zelno::protobuf::Any& element : response.resources()) {
        if (type_url == ClusterTypeUrl) {
            auto cluster = UnpackResource<envoy::api::v2::Cluster>(element, "Cluster", "cds", error);
            if (cluster == nullptr) return 1;
            cds.emplace(cluster->name(), ClusterConfig{version, cluster, {}});
        } else if (type_url == ListenerTypeUrl) {
            auto listener =
                UnpackResource<envoy::api::v2::Listener>(element, "Listener", "lds", error);
            if (listener == nullptr) return 1;
            lds.emplace(listener->name(), ListenerConfig{version, listener, {}});
        } else {
            auto route = UnpackResource<envoy::api::v2::RouteConfiguration>(
                element, "RouteConfiguration", "rds", error);
            if (route == nullptr) return 1;
            if (route->virtual_hosts_size() == 0) {
                LOG(INFO) << "[xds] Rds has no virtual hosts, name:" << route->name();
                continue;
            }
            rds.emplace(route->name(), RouteConfigurationConfig{version, route, {}});
            accepted.push_back(route->name());
            has_rds_with_hosts = true;
        }
    }
    // Every resource unpacked: only now is the set handed over.
    if (type_url == ClusterTypeUrl) {
        _actions->ResetCdsConfigs(cds);
    } else if (type_url == ListenerTypeUrl) {
        _actions->ResetLdsConfigs(lds, route_config_names);
    } else {
        _actions->ResetRdsConfigs(rds);
        accepted_names.insert(accepted_names.end(), accepted.begin(), accepted.end());
        if (!_has_wake && has_rds_with_hosts) {
            _has_recv_rds_config = true;
        }
    }
    if (!_has_wake && _has_recv_rds_config) {
        _actions->EndWait(0);
        _has_wake = true;
    }
    return 0;
}

void XdsSourceIstio::Run() {
    using envoy::service::discovery::v2::AggregatedDiscoveryService_Stub;
    while (!zthread_stopped(zthread_self())) {
        base::EndPoint endpoint;
        bool selected = false;
        while (!zthread_stopped(zthread_self())) {
            const int rc = SelectIstioServer(&endpoint);
            ++_select_istio_server_cnt;
            if (rc == 0) {
                LOG(INFO) << "[xds] Succeed to select istio server from:" << IstioAddr()
                          << " istio:" << endpoint
                          << " select istio server count:" << _select_istio_server_cnt;
                selected = true;
                break;
            }
            ZTHREAD_LOG_EVERY_SECOND(WARNING)
                << "[xds] Fail to select istio server from:" << IstioAddr()
                << " select istio server count:" << _select_istio_server_cnt;
            zthread_usleep(kPauseUs);
        }
        if (!selected) {
            return;
        }
        _istio_endpoint = endpoint;
        const std::string endpoint_text = base::endpoint2str(endpoint).c_str();
        _xds_vars.istio_endpoint_var.set_value("%s", endpoint_text.c_str());
        const envoy::api::v2::core::Node node = CoreNode();

        bool servers_changed = false;
        {
            StreamChannel channel;
            int init_rc = -1;
            if (FLAGS_istio_ads_allow_plaintext) {
                init_rc = channel.Init(endpoint_text.c_str());
            } else {
                ChannelSSLOptions ssl;
                ssl.enable = true;
                ssl.sni_name = FLAGS_istio_ads_tls_server_name;
                ssl.verify.ca_file_path = FLAGS_istio_ads_tls_ca_file;
                init_rc = channel.Init(endpoint_text.c_str(), &ssl);
            }
            if (init_rc != 0) {
                ZTHREAD_LOG_EVERY_SECOND(ERROR)
                    << "[xds] Fail to init stream channel istio:" << endpoint_text;
                zthread_usleep(kPauseUs);
                continue;
            }
            StreamController cntl;
            cntl.http_request().uri().set_host("xds_cluster");
            cntl.http_request().SetHeader("x-forwarded-for", _host_ip);
            AggregatedDiscoveryService_Stub stub(&channel);
            AdsReaderWriter stream(&AggregatedDiscoveryService_Stub::StreamAggregatedResources,
                                   &stub, &cntl);
            envoy::api::v2::DiscoveryResponse response;
            // The version last accepted per resource type on this stream, for refusals.
            std::map<std::string, std::string> accepted_versions;

            if (!stream.Write(BuildXdsRequest(node, "Cluster", {}))) {
                LOG(WARNING) << "[xds] Fail to send cds request to istio:" << endpoint_text;
                zthread_usleep(kPauseUs);
                continue;
            }
            LOG(INFO) << "[xds] Succeed to send cds request to istio:" << endpoint_text;
            if (!stream.Write(BuildXdsRequest(node, "Listener", {}))) {
                LOG(WARNING) << "[xds] Fail to send lds request to istio:" << endpoint_text;
                zthread_usleep(kPauseUs);
                continue;
            }
            LOG(INFO) << "[xds] Succeed to send lds request to istio:" << endpoint_text;

            bool interrupted = false;
            while (!zthread_stopped(zthread_self())) {
                response.Clear();
                if (!stream.Read(&response, kReadTimeoutMs)) {
                    interrupted = true;
                    break;
                }
                if (cntl.is_stream_read_timeout()) {
                    if (!_servers_changed.load()) {
                        continue;
                    }
                    LOG(INFO) << "[xds] Find Istio servers changed when read from stream channel"
                              << " select istio server count:" << _select_istio_server_cnt
                              << " istio endpoint:" << endpoint_text;
                    servers_changed = true;
                    break;
                }
                const std::string type = response.type_url();
                const size_t size = response.ByteSizeLong();
                LOG(INFO) << "[xds] Succeed to read from istio:" << endpoint_text
                          << " resource type:" << type << " bytesize:" << size;
                std::vector<std::string> route_names;
                std::vector<std::string> accepted_names;
                std::string error;
                const int parsed = XdsParser(response, route_names, accepted_names, &error);
                if (parsed < 0) {
                    LOG(WARNING) << "[xds] Fail to parse xds response type:" << type
                                 << " bytesize:" << size << " from istio:" << endpoint_text;
                    interrupted = true;
                    break;
                }
                if (parsed > 0) {
                    // Refused: the last accepted version with this nonce tells the control plane
                    // that the response was not applied; the stored set stays as it was.
                    envoy::api::v2::DiscoveryResponse refused = response;
                    refused.set_version_info(accepted_versions[type]);
                    LOG(WARNING) << "[xds] Refuse xds response type:" << type
                                 << " version:" << response.version_info() << " from istio:"
                                 << endpoint_text << " error:" << error;
                    if (!stream.Write(BuildXdsAckRequest(node, refused, {}))) {
                        LOG(WARNING) << "[xds] Fail to send xds nack response to istio:"
                                     << endpoint_text << " resource type:" << type;
                        interrupted = true;
                        break;
                    }
                    continue;
                }
                LOG(INFO) << "[xds] Succeed to parse xds response type:" << type
                          << " bytesize:" << size << " from istio:" << endpoint_text;
                accepted_versions[type] = response.version_info();
                if (!stream.Write(BuildXdsAckRequest(node, response, accepted_names))) {
                    LOG(WARNING) << "[xds] Fail to send xds ack response to istio:"
                                 << endpoint_text << " resource type:" << type
                                 << " bytesize:" << size;
                    interrupted = true;
                    break;
                }
                LOG(INFO) << "[xds] Succeed to send xds ack response to istio:" << endpoint_text
                          << " request type:" << type << " bytesize:" << size;
                if (!route_names.empty()) {
                    if (!stream.Write(BuildXdsRequest(node, "RouteConfiguration", route_names))) {
                        LOG(WARNING) << "[xds] Fail to send rds response to istio:"
                                     << endpoint_text << " resource type:" << type
                                     << " bytesize:" << size;
                        interrupted = true;
                        break;
                    }
                    LOG(INFO) << "[xds] Succeed to send rds response to istio:" << endpoint_text
                              << " resource type:" << type << " bytesize:" << size;
                }
                if (_servers_changed.load()) {
                    LOG(INFO) << "[xds] Find istio servers changed when read from stream channel"
                              << " istio endpoint:" << endpoint_text;
                    servers_changed = true;
                    break;
                }
            }
            if (!servers_changed && (interrupted || zthread_stopped(zthread_self()))) {
                interrupted = true;
            }
            if (servers_changed) {
                LOG(INFO) << "[xds] Istio servers changed and reconnect with istio servers:"
                          << IstioAddr()
                          << " current select istio server count:" << _select_istio_server_cnt
                          << " istio endpoint:" << endpoint_text;
            } else if (interrupted) {
                ZTHREAD_LOG_EVERY_SECOND(WARNING)
                    << "[xds] Fail to read xds resource from istio endpoint:" << endpoint_text
                    << " due to occur interrupt and reconnect with istio:" << IstioAddr()
                    << " current select istio server count:" << _select_istio_server_cnt;
            }
        }
        if (!servers_changed) {
            zthread_usleep(kPauseUs);
        }
    }
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
