#include "zelno-rpc/xds/istio_address_discovery.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>

#include <gflags/gflags.h>
#include <rapidjson/document.h>

#include "base/errno.h"
#include "base/fast_rand.h"
#include "base/logging.h"
#include "zelno-rpc/channel.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/http_header.h"
#include "zelno-rpc/uri.h"
#include "zelno-rpc/xds/address_provider_settings.h"
#include "zelno-rpc/xds/paas_runtime.h"
#include "zthread/zthread.h"

namespace zelno {
namespace rpc {
namespace xds {

DEFINE_bool(enable_mesh_istio_addr_discovery, false, "Enable Istio address discovery");

namespace query {

const char* const S_VAR_CURRENT_ADDR = "mesh_istio_addr_current_addr";
const std::map<int, std::string> S_VALID_PAAS_NAMES = {
    {1, "COS_PALLIX"}, {2, "WEB_ON_PALLIX"}, {3, "QTV"}};

}  // namespace query

std::string IstioAddress::Describe() const {
    return "{IstioAddress ns_url=" + ns_url + " config_namespace=" + config_namespace + "}";
}

std::string QueryResult::GetNsUrl() const {
    return grpc_port.empty() ? "zns://" + address : "zns://" + address + ":" + grpc_port;
}

std::string QueryResult::Describe() const {
    return "{QueryResult address=" + address + " grpc_port=" + grpc_port + " env=" + env +
           " idc=" + idc + " project_id=" + project_id + " paas_type=" + paas_type +
           " product_name=" + product_name + " config_namespace=" + config_namespace + "}";
}

IstioAddressDiscovery* IstioAddressDiscovery::Instance() {
    static IstioAddressDiscovery* instance =
        new IstioAddressDiscovery(PaasRuntime::Instance(), true);
    return instance;
}

IstioAddressDiscovery::IstioAddressDiscovery(PaasRuntime* runtime, bool query_in_background)
    : _runtime(runtime), _query_tid(0), _is_initialized(false), _is_tls(false) {
    _var_istio_addr.expose(query::S_VAR_CURRENT_ADDR);
    _domain = PaasRuntime::EnvOf("MESH_ISTIO_ADDR_PROVIDER_DOMAIN", query::S_OFFICIAL_DOMAIN);
    _path = PaasRuntime::EnvOf("MESH_ISTIO_ADDR_PROVIDER_PATH", query::S_DEFAULT_PATH);
    _token = PaasRuntime::EnvOf("MESH_ISTIO_ADDR_PROVIDER_TOKEN", "");
    _interval_text =
        PaasRuntime::EnvOf("MESH_ISTIO_ADDR_QUERY_INTERVAL", query::S_DEFAULT_INTERVAL_S);
    _ca_file = PaasRuntime::EnvOf("MESH_ISTIO_ADDR_PROVIDER_CA_FILE", "");
    if (Init(query_in_background) < 0) {
        LOG(ERROR) << "[xds] Fail to initialize Istio address discovery";
    }
}

IstioAddressDiscovery::~IstioAddressDiscovery() {
    LOG(INFO) << "[xds] Istio address discovery destroyed";
    if (_query_tid != 0) {
        LOG(INFO) << "[xds] Stopping query zthread " << _query_tid << "...";
        zthread_stop(_query_tid);
        zthread_join(_query_tid, nullptr);
        _query_tid = 0;
    }
    _query_channel.reset();
}

int IstioAddressDiscovery::Init(bool query_in_background) {
    if (!FLAGS_enable_mesh_istio_addr_discovery) {
        LOG(WARNING) << "[xds] Istio address discovery is disabled by flag";
        return -1;
    }
    if (_is_initialized) {
        LOG(INFO) << "[xds] Istio address discovery has been initialized already";
        return 0;
    }
    LOG(INFO) << "[xds] Initializing PaaS runtime...";
    if (_runtime == nullptr || !_runtime->is_initialized()) {
        LOG(ERROR) << "[xds] Fail to initialize PaaS runtime";
        return -1;
    }
    if (query::S_VALID_PAAS_NAMES.count(_runtime->paas_type()) == 0) {
        LOG(ERROR) << "[xds] Istio address discovery do not support PaaS type: "
                   << static_cast<int>(_runtime->paas_type());
        return -1;
    }
    LOG(INFO) << "[xds] Initializing query channel...";
    ChannelOptions options;
    options.protocol = "http";
    options.timeout_ms = 5000;
    options.connection_type = "short";
    if (_domain != query::S_OFFICIAL_DOMAIN) {
        LOG(WARNING) << "[xds] Query channel will access " << _domain;
    }
    // The provider is named by an https:// URL: its host is resolved as a domain naming URL and
    // every connection is TLS with the certificate checked against that host.
    std::string naming_url = _domain;
    static const std::string kHttps = "https://";
    if (naming_url.compare(0, kHttps.size(), kHttps) == 0) {
        std::string host_port = naming_url.substr(kHttps.size());
        const size_t slash = host_port.find('/');
        if (slash != std::string::npos) {
            host_port.resize(slash);
        }
        std::string host = host_port;
        const size_t colon = host_port.rfind(':');
        if (colon == std::string::npos) {
            host_port += ":443";
        } else {
            host = host_port.substr(0, colon);
        }
        naming_url = "http://" + host_port;
        options.ssl_options.enable = true;
        options.ssl_options.sni_name = host;
        options.ssl_options.verify.ca_file_path = _ca_file;
        _is_tls = true;
    } else if (!_token.empty()) {
        LOG(WARNING) << "[xds] The address provider " << _domain
                     << " is not reached over TLS: its token will not be sent";
    }
    _query_channel.reset(new Channel);
    // Naming-service threads make plain connections only: a TLS provider is reached through its
    // host name resolved by the channel itself.
    const int init_rc =
        _is_tls ? _query_channel->Init(naming_url.substr(strlen("http://")).c_str(), &options)
                : _query_channel->Init(naming_url.c_str(), "random", &options);
    if (init_rc != 0) {
        LOG(ERROR) << "[xds] Fail to initialize query channel";
        return -1;
    }
    const int32_t interval = query::ParseIntervalSeconds(_interval_text);
    if (interval < 5 || interval > 7200) {
        LOG(ERROR) << "[xds] The specified query interval " << interval << " is illegal";
        return -1;
    }
    if (query_in_background) {
        LOG(INFO) << "[xds] Starting query zthread...";
        const int rc = zthread_start_background(&_query_tid, nullptr, QueryByInterval, this);
        if (rc != 0) {
            errno = rc;
            PLOG(ERROR) << "[xds] Fail to start query zthread. errno: " << rc;
            return -1;
        }
    }
    _is_initialized = true;
    LOG(INFO) << "[xds] Istio address discovery initialize successfully";
    return 0;
}

void* IstioAddressDiscovery::QueryByInterval(void* arg) {
    IstioAddressDiscovery* self = static_cast<IstioAddressDiscovery*>(arg);
    const int64_t interval = query::ParseIntervalSeconds(self->_interval_text);
    while (!zthread_stopped(zthread_self())) {
        LOG(INFO) << "[xds] Querying Istio address by interval...";
        self->Query();
        const int64_t jitter_range = interval / 5;
        const int64_t jitter =
            jitter_range > 0 ? static_cast<int64_t>(base::fast_rand_less_than(jitter_range)) : 0;
        const int64_t pause_us = (interval + jitter) * 1000000;
        LOG(INFO) << "[xds] Sleeping " << pause_us << "us...";
        if (zthread_usleep(pause_us) != 0) {
            const int error = errno;
            PLOG(ERROR) << "[xds] Fail to sleep " << pause_us << "us. errno: " << error;
            break;
        }
    }
    LOG(WARNING) << "[xds] Query loop was broken";
    return nullptr;
}

bool IstioAddressDiscovery::AssignQueryParams(URI& uri) {
    const PaasEnv& env = _runtime->env();
    auto paas_name = query::S_VALID_PAAS_NAMES.find(_runtime->paas_type());
    const std::string paas = paas_name == query::S_VALID_PAAS_NAMES.end() ? "" : paas_name->second;
    const struct {
        const char* name;
        const std::string& value;
        bool is_required;
    } params[] = {
        {"paasType", paas, true},           {"application", env.app, true},
        {"env", env.env, false},            {"idc", env.idc, true},
        {"productline", env.product_line, false}, {"namespace", env.mesh_namespace, true},
        {"podName", env.mesh_pod, false},
    };
    for (const auto& param : params) {
        if (param.is_required && param.value.empty()) {
            LOG(WARNING) << "[xds] Can not assign empty parameter: " << param.name;
            return false;
        }
        uri.SetQuery(param.name, UrlEncode::Encode(param.value, 0));
    }
    return true;
}

std::unique_ptr<QueryResult> IstioAddressDiscovery::ParseQueryResult(const std::string& body) {
    rapidjson::Document document;
    document.Parse(body.c_str(), body.size());
    if (document.HasParseError() || !document.IsObject()) {
        LOG(WARNING) << "[xds] Invalid JSON object response: " << body;
        return nullptr;
    }
    auto result = document.FindMember("result");
    if (result == document.MemberEnd() || !result->value.IsObject()) {
        LOG(WARNING) << "[xds] Required field 'result' is invalid";
        return nullptr;
    }
    std::unique_ptr<QueryResult> parsed(new QueryResult);
    auto take = [&result](const char* name, std::string* field) {
        auto member = result->value.FindMember(name);
        if (member != result->value.MemberEnd() && member->value.IsString()) {
            field->assign(member->value.GetString(), member->value.GetStringLength());
        }
    };
    take("address", &parsed->address);
    take("grpcPort", &parsed->grpc_port);
    take("env", &parsed->env);
    take("idc", &parsed->idc);
    take("projectId", &parsed->project_id);
    take("paasType", &parsed->paas_type);
    take("productName", &parsed->product_name);
    take("configNamespace", &parsed->config_namespace);
    return parsed;
}

bool IstioAddressDiscovery::Query() {
    if (_query_channel == nullptr) {
        return false;
    }
    Controller cntl;
    if (!AssignQueryParams(cntl.http_request().uri())) {
        LOG(ERROR) << "[xds] Fail to assign request parameters";
        return false;
    }
    cntl.http_request().set_method(HTTP_METHOD_GET);
    cntl.http_request().set_content_type("application/json; charset=UTF-8");
    if (_is_tls && !_token.empty()) {
        cntl.http_request().SetHeader("Authorization", _token);
    }
    cntl.http_request().uri().set_path(_path);
    std::string query_text;
    cntl.http_request().uri().AppendQueryString(&query_text, false);
    LOG(INFO) << "[xds] Call method of query channel by parameters: " << query_text;
    _query_channel->CallMethod(nullptr, &cntl, nullptr, nullptr, nullptr);
    if (cntl.Failed() || cntl.http_response().status_code() != 200) {
        LOG(WARNING) << "[xds] Fail to query address. Error code: " << cntl.ErrorCode()
                     << ", Error text: " << cntl.ErrorText();
        return false;
    }
    const std::string body = cntl.response_attachment().to_string();
    std::unique_ptr<QueryResult> result = ParseQueryResult(body);
    if (result == nullptr || !result->IsValid()) {
        LOG(WARNING) << "[xds] Fail to parse query result from response: " << body;
        return false;
    }
    LOG(INFO) << "[xds] Parsed query result: " << result->Describe();
    IstioAddress latest;
    latest.ns_url = result->GetNsUrl();
    latest.config_namespace = result->config_namespace;
    if (!latest.IsValid()) {
        LOG(WARNING) << "[xds] Ignore invalid latest Istio address: " << latest.Describe();
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(_address_mutex);
        if (latest.Equals(_istio_addr)) {
            return false;
        }
        LOG(INFO) << "[xds] Local Istio address override by " << latest.Describe();
        _istio_addr = latest;
    }
    _var_istio_addr.set_value("%s", latest.Describe().c_str());
    LOG(INFO) << "[xds] Notify all the watchers...";
    NotifyWatchersIfNecessary(nullptr);
    return true;
}

IstioAddress IstioAddressDiscovery::CurrentAddress() const {
    std::lock_guard<std::mutex> guard(_address_mutex);
    return _istio_addr;
}

size_t IstioAddressDiscovery::NotifyWatchersIfNecessary(IstioAddressWatcher* specific) {
    const IstioAddress current = CurrentAddress();
    if (!current.IsValid()) {
        LOG(INFO) << "[xds] Notified watcher count: 0";
        return 0;
    }
    LOG(INFO) << "[xds] Current Istio address: " << current.Describe();
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(_watcher_mutex);
        if (!_watchers.empty()) {
            if (specific != nullptr) {
                if (_watchers.count(specific) != 0) {
                    specific->OnAddressChanged(current);
                    LOG(INFO) << "[xds] Watcher '" << specific->Name()
                              << "' accepted new Istio address";
                    count = 1;
                } else {
                    LOG(WARNING) << "[xds] Watcher '" << specific->Name() << "' is not added";
                }
            } else {
                LOG(INFO) << "[xds] Watchers size: " << _watchers.size();
                for (IstioAddressWatcher* watcher : _watchers) {
                    watcher->OnAddressChanged(current);
                    ++count;
                }
            }
        }
    }
    LOG(INFO) << "[xds] Notified watcher count: " << count;
    return count;
}

bool IstioAddressDiscovery::CanTakeWatcher(const IstioAddressWatcher* watcher) const {
    if (!_is_initialized) {
        LOG(ERROR) << "[xds] Istio address discovery is not initialized";
        return false;
    }
    if (watcher == nullptr) {
        LOG(ERROR) << "[xds] The specified watcher is invalid";
        return false;
    }
    return true;
}

int IstioAddressDiscovery::AddWatcher(IstioAddressWatcher* watcher) {
    if (!CanTakeWatcher(watcher)) {
        return -1;
    }
    LOG(INFO) << "[xds] Adding new watcher '" << watcher->Name() << "'...";
    {
        std::lock_guard<std::mutex> guard(_watcher_mutex);
        _watchers.insert(watcher);
    }
    const bool notified = NotifyWatchersIfNecessary(watcher) != 0;
    LOG(INFO) << "[xds] Watcher '" << watcher->Name() << "' added"
              << (notified ? " and notified" : "");
    return 0;
}

int IstioAddressDiscovery::RemoveWatcher(IstioAddressWatcher* watcher) {
    if (!CanTakeWatcher(watcher)) {
        return -1;
    }
    LOG(INFO) << "[xds] Removing watcher '" << watcher->Name() << "'...";
    std::lock_guard<std::mutex> guard(_watcher_mutex);
    _watchers.erase(watcher);
    return 0;
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
