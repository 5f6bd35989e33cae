// State, watchers, resource events, discovery responses, black list and dump of the xDS-lite
// manager. The translation of single resources lives in xds_lite_cluster_translation.cpp and
// xds_lite_route_translation.cpp.

#include "zelno-rpc/xds/xds_lite_manager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/string_split.h"
#include "zelno-rpc/xds/xds_manager.h"

namespace zelno {
namespace rpc {
namespace xds {

namespace {

// Read under s_options_mutex: a page may apply options while the xDS thread translates.
base::Mutex s_options_mutex;
XdsLiteOptions s_xds_lite_options;

// The manager whose watchers the current thread is calling (null outside a callback). A callback
// must not take the watcher mutex again, so its watcher changes are queued instead.
thread_local const XdsLiteManager* tls_notifying_manager = nullptr;

class NotifyingScope {
public:
    explicit NotifyingScope(const XdsLiteManager* manager) : _saved(tls_notifying_manager) {
        tls_notifying_manager = manager;
    }
    ~NotifyingScope() { tls_notifying_manager = _saved; }

private:
    const XdsLiteManager* _saved;
};

// The third "/"-separated part as a signed 32-bit decimal; 0 when missing, not a number or out of
// range.
int ParseXdsVersionFromVersionInfo(const std::string& version_info) {
    std::vector<std::string> parts;
    base::SplitString(version_info, '/', &parts);
    if (parts.size() < 3) {
        return 0;
    }
    const char* text = parts[2].c_str();
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return 0;
    }
    return static_cast<int>(value);
}

bool IsIpLiteral(const std::string& text) {
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

bool XdsLiteOptions::IsValid() const {
    if (sidecar_egress_uds_dir.empty()) {
        return true;
    }
    const base::FilePath dir(sidecar_egress_uds_dir);
    if (!base::PathExists(dir)) {
        LOG(WARNING) << "[xds] Sidecar egress UDS directory: '" << sidecar_egress_uds_dir
                     << "' is not exist";
        return false;
    }
    if (!base::PathIsWritable(dir)) {
        LOG(WARNING) << "[xds] Sidecar egress UDS directory: '" << sidecar_egress_uds_dir
                     << "' is not writable";
        return false;
    }
    return true;
}

bool XdsLiteManager::ApplyGlobalXdsLiteOptions(const XdsLiteOptions& options) {
    const bool is_valid = options.IsValid();
    if (is_valid) {
        std::lock_guard<base::Mutex> guard(s_options_mutex);
        s_xds_lite_options.sidecar_egress_uds_dir = options.sidecar_egress_uds_dir;
    }
    return is_valid;
}

XdsLiteOptions XdsLiteManager::GlobalXdsLiteOptions() {
    std::lock_guard<base::Mutex> guard(s_options_mutex);
    return s_xds_lite_options;
}

XdsLiteManager* XdsLiteManager::Instance() {
    static XdsLiteManager* instance = [] {
        XdsLiteManager* manager = new XdsLiteManager(XdsManager::Instance());
        manager->Init();
        return manager;
    }();
    return instance;
}

XdsLiteManager::XdsLiteManager(XdsManager* xds_manager)
    : _xds_status(UNINITIALIZED), _xds_manager(xds_manager), _is_registered(false) {}

XdsLiteManager::XdsLiteManager(XdsErrorCode status)
    : _xds_status(status), _xds_manager(nullptr), _is_registered(false) {}

XdsLiteManager::~XdsLiteManager() {
    if (_is_registered && _xds_manager != nullptr) {
        _xds_manager->RemoveXdsWatcher(this);
    }
}

void XdsLiteManager::Init() {
    if (_xds_manager == nullptr || _xds_status != UNINITIALIZED) {
        return;
    }
    _xds_status = _xds_manager->Start();
    if (_xds_status == SUCCESS) {
        _is_registered = _xds_manager->AddXdsWatcher(this) == 0;
    } else if (_xds_status != DISABLE_XDS_MANAGER) {
        LOG(WARNING) << "[xds] Fail to start xds manager. xds_status:"
                     << static_cast<int>(_xds_status);
    }
}

// ---- Watchers ----

int XdsLiteManager::AddWatcher(const std::string& zns_name, XdsLiteWatcher* watcher) {
    if (zns_name.empty() || watcher == nullptr) {
        return -1;
    }
    if (tls_notifying_manager == this) {
        std::lock_guard<base::Mutex> guard(_pending_mutex);
        _pending_changes.push_back(PendingWatcherChange{true, zns_name, watcher});
        return 0;
    }
    AddWatcherNow(zns_name, watcher);
    ApplyPendingWatcherChanges();
    return 0;
}

void XdsLiteManager::AddWatcherNow(const std::string& zns_name, XdsLiteWatcher* watcher) {
    {
        std::lock_guard<base::Mutex> guard(_watcher_mutex);
        LOG(INFO) << "[xds] AddWatcher for " << zns_name;
        _watcher_map[zns_name].insert(watcher);
    }
    std::vector<MeshServiceDiscoveryInfoPtr> replay;
    {
        std::lock_guard<base::Mutex> guard(_config_mutex);
        if (zns_name != "*") {
            auto it = _mesh_lite_info.find(zns_name);
            if (it != _mesh_lite_info.end()) {
                LOG(INFO) << "[xds] mesh lite info already found for zns:" << zns_name;
                replay.push_back(it->second.instance);
            }
        } else {
            for (const auto& entry : _mesh_lite_info) {
                replay.push_back(entry.second.instance);
            }
        }
    }
    const std::unordered_set<XdsLiteWatcher*> alone = {watcher};
    for (const MeshServiceDiscoveryInfoPtr& record : replay) {
        if (record == nullptr) {
            continue;
        }
        // No mutex is held here, so a removal queued by a callback may already have been applied
        // by another thread: ask the registry itself before each call.
        {
            std::lock_guard<base::Mutex> guard(_watcher_mutex);
            auto it = _watcher_map.find(zns_name);
            if (it == _watcher_map.end() || it->second.count(watcher) == 0) {
                return;
            }
        }
        NotifyWatchersByOperatorType(XDS_ADD, alone, record, std::string(), zns_name);
    }
}

int XdsLiteManager::RemoveWatcher(const std::string& zns_name, XdsLiteWatcher* watcher) {
    if (_xds_status != SUCCESS || zns_name.empty() || watcher == nullptr) {
        return -1;
    }
    if (tls_notifying_manager == this) {
        std::lock_guard<base::Mutex> guard(_pending_mutex);
        _pending_changes.push_back(PendingWatcherChange{false, zns_name, watcher});
        return 0;
    }
    return RemoveWatcherNow(zns_name, watcher);
}

int XdsLiteManager::RemoveWatcherNow(const std::string& zns_name, XdsLiteWatcher* watcher) {
    std::lock_guard<base::Mutex> guard(_watcher_mutex);
    auto it = _watcher_map.find(zns_name);
    if (it == _watcher_map.end()) {
        LOG(WARNING) << "[xds] watcher not found for " << zns_name;
        return -1;
    }
    it->second.erase(watcher);
    return 0;
}

void XdsLiteManager::ApplyPendingWatcherChanges() {
    while (true) {
        std::vector<PendingWatcherChange> changes;
        {
            std::lock_guard<base::Mutex> guard(_pending_mutex);
            changes.swap(_pending_changes);
        }
        if (changes.empty()) {
            return;
        }
        for (const PendingWatcherChange& change : changes) {
            if (change.is_add) {
                AddWatcherNow(change.zns_name, change.watcher);
            } else {
                RemoveWatcherNow(change.zns_name, change.watcher);
            }
        }
    }
}

bool XdsLiteManager::IsRemovedByCallback(const std::string& set_name, XdsLiteWatcher* watcher) {
    std::lock_guard<base::Mutex> guard(_pending_mutex);
    for (auto it = _pending_changes.rbegin(); it != _pending_changes.rend(); ++it) {
        if (it->watcher == watcher && it->zns_name == set_name) {
            return !it->is_add;
        }
    }
    return false;
}

void XdsLiteManager::NotifyWatchersByOperatorType(
    OperatorType type, const std::unordered_set<XdsLiteWatcher*>& watchers,
    const MeshServiceDiscoveryInfoPtr& info, const std::string& zns_name,
    const std::string& set_name) {
    NotifyingScope scope(this);
    for (XdsLiteWatcher* watcher : watchers) {
        if (IsRemovedByCallback(set_name, watcher)) {
            continue;
        }
        switch (type) {
        case XDS_ADD:
            watcher->OnAdded(info);
            break;
        case XDS_MODIFY:
            watcher->OnModified(info);
            break;
        case XDS_DELETE:
            watcher->OnRemoved(zns_name);
            break;
        }
    }
}

void XdsLiteManager::MarkServerStarted(const std::string& service_name,
                                       std::weak_ptr<UpstreamCheckable> checker) {
    std::lock_guard<base::Mutex> guard(_config_mutex);
    auto it = _mesh_lite_info.find(service_name);
    if (it != _mesh_lite_info.end()) {
        it->second.upstream_checker = std::move(checker);
    }
}

void XdsLiteManager::MarkServerStopped(const std::string& service_name) {
    std::lock_guard<base::Mutex> guard(_config_mutex);
    auto it = _mesh_lite_info.find(service_name);
    if (it != _mesh_lite_info.end()) {
        it->second.upstream_checker.reset();
    }
}

std::unordered_map<std::string, XdsLiteInfo> XdsLiteManager::xdslite_info_map() {
    std::lock_guard<base::Mutex> guard(_config_mutex);
    return _xdslite_info_map;
}

bool XdsLiteManager::IsServiceInBlackList(const std::string& name) {
    auto it = _blacklist_map.find(name);
    return it != _blacklist_map.end() && it->second;
}

// ---- Discovery responses ----

XdsLiteInfo XdsLiteManager::DeletePlaceholder() {
    XdsLiteInfo info;
    info.listener_info = std::make_shared<ListenerInfo>();
    info.listener_info->filter_name = "http_connection_manager";
    return info;
}

bool XdsLiteManager::XdsToXdsLite(std::string& zns_name, XdsLiteInfo& info,
                                  mesh::MeshServiceDiscoveryInfo& record) {
    record.set_service_name(zns_name);
    record.set_mesh_version("");
    record.set_traffic_mode(mesh::PROXYLESS_MODE);

    int cluster_version = 0;
    for (const auto& entry : info.cluster_infos) {
        if (entry.second != nullptr) {
            cluster_version = std::max(cluster_version,
                                       ParseXdsVersionFromVersionInfo(entry.second->version_info));
        }
    }
    if (info.listener_info == nullptr) {
        // Every caller passes a joined entry or the delete placeholder; refuse rather than crash.
        LOG(WARNING) << "[xds] listener info missing for " << zns_name;
        return false;
    }
    const ListenerInfo& listener = *info.listener_info;
    char version[64];
    snprintf(version, sizeof(version), "%d-%d-%d", cluster_version,
             ParseXdsVersionFromVersionInfo(listener.version_info),
             ParseXdsVersionFromVersionInfo(info.vs_info.version_info));
    info.xds_version = version;
    record.set_xds_version(version);

    if (listener.traffic_mode == mesh::PROXY_MODE && listener.config != nullptr) {
        const envoy::api::v2::Listener& envoy_listener = *listener.config;
        const envoy::api::v2::core::SocketAddress& socket =
            envoy_listener.address().socket_address();
        mesh::Endpoint* endpoint = record.mutable_mesh_endpoint();
        const bool use_uds = envoy_listener.has_use_uds() && envoy_listener.use_uds().value();
        const std::string uds_dir = GlobalXdsLiteOptions().sidecar_egress_uds_dir;
        // The socket path is made only of an IP literal and the numeric port: an address from
        // the control plane must not walk out of the sidecar's directory.
        const bool is_ip_literal = IsIpLiteral(socket.address());
        if (use_uds && !uds_dir.empty() && is_ip_literal) {
            char path[PATH_MAX + 64];
            snprintf(path, sizeof(path), "unix:%s/%s:%u.sock", uds_dir.c_str(),
                     socket.address().c_str(), socket.port_value());
            endpoint->set_ip(path);
            endpoint->set_port(0);
        } else {
            if (use_uds) {
                if (!uds_dir.empty()) {
                    LOG(WARNING) << "[xds] Listener address is not an IP literal, no socket path"
                                    " for "
                                 << zns_name;
                }
                LOG(WARNING) << "[xds] Degenerate to a normal egress";
            }
            endpoint->set_ip(socket.address());
            endpoint->set_port(socket.port_value());
        }
        endpoint->set_tag("mode=mesh");
        endpoint->set_use_rero(envoy_listener.use_rero());
    }
    LOG(INFO) << "[xds] XdsToXdsLite start GenerateRouteDiscovery, zns_name:" << zns_name;
    return GenerateRouteDiscovery(zns_name, listener, info.cluster_infos, info.vs_info, record);
}

// `info` may be the stored entry: it is read and written only before the mutex is released.
void XdsLiteManager::OnDiscoveryResponse(std::string zns_name, XdsLiteInfo& info,
                                         OperatorType type, std::unique_lock<base::Mutex>& lock) {
    if (IsServiceInBlackList(zns_name)) {
        LOG(INFO) << "[xds] Ignore OnDiscoveryResponse caused by " << zns_name
                  << " is in the black list";
        return;
    }
    MeshServiceDiscoveryInfoPtr record = std::make_shared<mesh::MeshServiceDiscoveryInfo>();
    const bool is_parsed = XdsToXdsLite(zns_name, info, *record);
    LOG(INFO) << "[xds] XdsToXdsLite zns_name:" << zns_name
              << " operator type:" << static_cast<int>(type) << " parse status:" << is_parsed;
    if (!is_parsed) {
        return;
    }
    if (type == XDS_DELETE) {
        _mesh_lite_info.erase(zns_name);
    } else {
        auto it = _mesh_lite_info.find(zns_name);
        if (it != _mesh_lite_info.end()) {
            it->second.ResetInstance(record);
        } else {
            _mesh_lite_info.emplace(zns_name, MeshServiceDiscoveryInfoWrapper(record));
        }
    }

    lock.unlock();
    {
        std::lock_guard<base::Mutex> guard(_watcher_mutex);
        auto it = _watcher_map.find(zns_name);
        if (it != _watcher_map.end()) {
            LOG(INFO) << "[xds] xds lite watcher[s] for " << zns_name << " has been found";
            NotifyWatchersByOperatorType(type, it->second, record, zns_name, zns_name);
        }
        it = _watcher_map.find("*");
        if (it != _watcher_map.end()) {
            LOG(INFO) << "[xds] xds lite watcher[s] for * has been found";
            NotifyWatchersByOperatorType(type, it->second, record, zns_name, "*");
        }
    }
    ApplyPendingWatcherChanges();
    lock.lock();
}

// ---- Resource events ----

ClusterInfoPtr XdsLiteManager::StoreClusterInfo(const ClusterConfigPtr& config,
                                                const char* event) {
    ClusterInfoPtr cluster = GetClusterInfo(config);
    if (cluster == nullptr) {
        LOG(WARNING) << "[xds] get cluster info fail on cds " << event
                     << " for cluster:" << config->cluster->name();
        return nullptr;
    }
    _cluster_info_map[cluster->cluster_name] = cluster;
    return cluster;
}

ListenerInfoPtr XdsLiteManager::StoreListenerInfo(const ListenerConfigPtr& config,
                                                  const char* event) {
    ListenerInfoPtr listener = GetListenerInfo(config);
    if (listener == nullptr) {
        LOG(WARNING) << "[xds] get listener info fail on lds " << event
                     << " for listener:" << config->listener->name();
        return nullptr;
    }
    _listener_info_map[listener->listener_name] = listener;
    return listener;
}

RdsInfoPtr XdsLiteManager::RdsInfoWithHosts(const RouteConfigurationConfigPtr& config,
                                            const char* event) {
    RdsInfoPtr rds = GetRdsInfo(config);
    if (rds->virtual_hosts_info.empty()) {
        LOG(WARNING) << "[xds] get rds infos fail on rds " << event << " for rds:" << rds->rds_name;
        return nullptr;
    }
    return rds;
}

void XdsLiteManager::StoreAndAnnounce(XdsLiteInfo&& info, OperatorType type,
                                      std::unique_lock<base::Mutex>& lock) {
    const std::string name = info.zns_name;
    // Every service built under a listener is recorded once, however it was first built (a
    // route event or a cluster modification), so the listener's removal deletes it.
    _lds_zns[info.vs_info.listener_name].insert(name);
    XdsLiteInfo& stored = _xdslite_info_map[name] = std::move(info);
    OnDiscoveryResponse(name, stored, type, lock);
}

void XdsLiteManager::OnCdsAdded(const ClusterConfigPtr& config) {
    LOG(INFO) << "[xds] OnCdsAdded cds:" << config->cluster->name();
    std::unique_lock<base::Mutex> lock(_config_mutex);
    StoreClusterInfo(config, "added");
}

void XdsLiteManager::OnLdsAdded(const ListenerConfigPtr& config) {
    LOG(INFO) << "[xds] OnLdsAdded lds:" << config->listener->name();
    std::unique_lock<base::Mutex> lock(_config_mutex);
    ListenerInfoPtr listener = StoreListenerInfo(config, "added");
    if (listener == nullptr) {
        return;
    }
    LOG(INFO) << "[xds] OnLdsAdded listener_name:" << listener->listener_name;
}

void XdsLiteManager::OnRdsAdded(const RouteConfigurationConfigPtr& config) {
    LOG(INFO) << "[xds] OnRdsAdded rds:" << config->route_config->name();
    std::unique_lock<base::Mutex> lock(_config_mutex);
    RdsInfoPtr rds = RdsInfoWithHosts(config, "added");
    if (rds == nullptr) {
        return;
    }
    _rds_info_map[rds->rds_name] = rds;
    // The record is shared: it stays alive while the mutex is released for watchers.
    for (const auto& entry : rds->virtual_hosts_info) {
        VirtualHostInfo& host = *entry.second;
        XdsLiteInfo info;
        if (!PrepareXdsInfoOnRds(host, info)) {
            LOG(WARNING) << "[xds] prepare xds info fail on rds added for rds:" << rds->rds_name;
            continue;
        }
        if (info.zns_name.empty()) {
            LOG(WARNING) << "[xds] zns name is empty OnRdsAdded for rds:" << rds->rds_name;
            continue;
        }
        StoreAndAnnounce(std::move(info), XDS_ADD, lock);
    }
}

void XdsLiteManager::OnCdsModified(const ClusterConfigPtr& config) {
    LOG(INFO) << "[xds] OnCdsModified cds:" << config->cluster->name();
    std::unique_lock<base::Mutex> lock(_config_mutex);
    ClusterInfoPtr cluster = StoreClusterInfo(config, "modified");
    if (cluster == nullptr) {
        return;
    }
    LOG(INFO) << "[xds] OnCdsModified cluster_name:" << cluster->cluster_name;
    std::vector<XdsLiteInfo> infos;
    if (!PrepareXdsInfoOnCds(cluster, infos)) {
        LOG(WARNING) << "[xds] prepare xds info fail on cds modified for cluster:"
                     << config->cluster->name();
        return;
    }
    for (XdsLiteInfo& info : infos) {
        StoreAndAnnounce(std::move(info), XDS_MODIFY, lock);
    }
}

void XdsLiteManager::OnLdsModified(const ListenerConfigPtr& config) {
    LOG(INFO) << "[xds] OnLdsModified lds:" << config->listener->name();
    std::unique_lock<base::Mutex> lock(_config_mutex);
    ListenerInfoPtr listener = StoreListenerInfo(config, "modified");
    if (listener == nullptr || listener->rds_name.empty()) {
        return;
    }
    auto rds = _rds_info_map.find(listener->rds_name);
    if (rds == _rds_info_map.end()) {
        return;
    }
    // The route record is shared: it stays alive while the mutex is released for watchers.
    const RdsInfoPtr route = rds->second;
    for (const auto& entry : route->virtual_hosts_info) {
        const std::string& domain = entry.second->domain_name;
        if (domain.empty()) {
            continue;
        }
        auto stored = _xdslite_info_map.find(domain);
        if (stored == _xdslite_info_map.end()) {
            continue;
        }
        LOG(INFO) << "[xds] Call OnDiscoveryResponse for LDS: " << listener->listener_name
                  << " modification when RDS was ready";
        stored->second.listener_info = listener;
        OnDiscoveryResponse(domain, stored->second, XDS_MODIFY, lock);
    }
}

void XdsLiteManager::OnRdsModified(const RouteConfigurationConfigPtr& config) {
    LOG(INFO) << "[xds] OnRdsModified rds:" << config->route_config->name();
    std::unique_lock<base::Mutex> lock(_config_mutex);
    RdsInfoPtr rds = RdsInfoWithHosts(config, "modified");
    if (rds == nullptr) {
        return;
    }
    std::unordered_set<std::string> old_domains;
    auto old = _rds_info_map.find(rds->rds_name);
    if (old != _rds_info_map.end() && old->second != nullptr) {
        old_domains = old->second->domain_names;
    }
    const std::unordered_set<std::string> new_domains = rds->domain_names;
    _rds_info_map[rds->rds_name] = rds;
    for (const auto& entry : rds->virtual_hosts_info) {
        const bool is_known = old_domains.count(entry.first) != 0;
        VirtualHostInfo& host = *entry.second;
        XdsLiteInfo info;
        if (!PrepareXdsInfoOnRds(host, info)) {
            LOG(WARNING) << "[xds] prepare xds info fail on rds modified for rds:"
                         << rds->rds_name << " lds:" << host.listener_name
                         << " virtual_host name:" << host.virtual_host_name
                         << " domain name:" << entry.first;
            continue;
        }
        if (info.zns_name.empty()) {
            LOG(WARNING) << "[xds] zns name is empty OnRdsModified for rds:" << rds->rds_name
                         << " lds:" << host.listener_name
                         << " virtual_host name:" << host.virtual_host_name
                         << " domain name:" << entry.first;
            continue;
        }
        StoreAndAnnounce(std::move(info), is_known ? XDS_MODIFY : XDS_ADD, lock);
    }
    for (const std::string& domain : old_domains) {
        if (new_domains.count(domain) != 0) {
            continue;
        }
        _xdslite_info_map.erase(domain);
        XdsLiteInfo placeholder = DeletePlaceholder();
        OnDiscoveryResponse(domain, placeholder, XDS_DELETE, lock);
    }
}

void XdsLiteManager::OnCdsRemoved(const std::string& name) {
    LOG(INFO) << "[xds] OnCdsRemoved cds:" << name;
    std::unique_lock<base::Mutex> lock(_config_mutex);
    _cluster_info_map.erase(name);
}

void XdsLiteManager::OnRdsRemoved(const std::string& name) {
    LOG(INFO) << "[xds] OnRdsRemoved rds:" << name;
    std::unique_lock<base::Mutex> lock(_config_mutex);
    _rds_info_map.erase(name);
}

void XdsLiteManager::OnLdsRemoved(const std::string& name) {
    LOG(INFO) << "[xds] OnLdsRemoved lds:" << name;
    std::unique_lock<base::Mutex> lock(_config_mutex);
    std::set<std::string> services;
    auto it = _lds_zns.find(name);
    if (it != _lds_zns.end()) {
        services.swap(it->second);
        _lds_zns.erase(it);
    }
    _listener_info_map.erase(name);
    for (const std::string& service : services) {
        _xdslite_info_map.erase(service);
        XdsLiteInfo placeholder = DeletePlaceholder();
        OnDiscoveryResponse(service, placeholder, XDS_DELETE, lock);
    }
}

// ---- Black list and dump ----

void XdsLiteManager::HandleZnsBlackList(std::string zns_name, OperatorType type) {
    std::unique_lock<base::Mutex> lock(_config_mutex);
    if (zns_name != "*") {
        DoBlackListZns(zns_name, type, lock);
        return;
    }
    std::vector<std::string> names;
    names.reserve(_xdslite_info_map.size());
    for (const auto& entry : _xdslite_info_map) {
        names.push_back(entry.first);
    }
    for (const std::string& name : names) {
        DoBlackListZns(name, type, lock);
    }
}

void XdsLiteManager::DoBlackListZns(std::string zns_name, OperatorType type,
                                    std::unique_lock<base::Mutex>& lock) {
    auto it = _xdslite_info_map.find(zns_name);
    if (it == _xdslite_info_map.end()) {
        LOG(INFO) << "[xds] Service: " << zns_name << " not found in the XdsLiteInfo map";
        return;
    }
    if (type == XDS_ADD) {
        XdsLiteInfo placeholder = DeletePlaceholder();
        OnDiscoveryResponse(zns_name, placeholder, XDS_DELETE, lock);
        _blacklist_map[zns_name] = true;
    } else if (type == XDS_DELETE) {
        _blacklist_map[zns_name] = false;
        OnDiscoveryResponse(zns_name, it->second, XDS_ADD, lock);
    }
}

void XdsLiteManager::PrintZnsBlackList(std::vector<std::string>& blacklist) {
    std::lock_guard<base::Mutex> guard(_config_mutex);
    for (const auto& entry : _blacklist_map) {
        if (entry.second) {
            blacklist.push_back(entry.first);
        }
    }
}

XdsLiteManager::DumpResult XdsLiteManager::DumpXdsLite(const std::string& zns_name,
                                                       bool ignore_server_status) {
    DumpResult result;
    std::lock_guard<base::Mutex> guard(_config_mutex);
    if (zns_name.empty() || zns_name == "*") {
        for (const auto& entry : _mesh_lite_info) {
            if (entry.second.instance != nullptr) {
                result[entry.second.instance->service_name()] = entry.second.instance;
            }
        }
        return result;
    }
    if (IsServiceInBlackList(zns_name)) {
        LOG(WARNING) << "[xds] Service: " << zns_name << " in blacklist";
        return result;
    }
    auto it = _mesh_lite_info.find(zns_name);
    if (it == _mesh_lite_info.end()) {
        LOG(WARNING) << "[xds] Service: " << zns_name << " not found";
        return result;
    }
    const MeshServiceDiscoveryInfoWrapper& wrapper = it->second;
    if (wrapper.instance == nullptr || !wrapper.instance->has_mesh_endpoint() ||
        ignore_server_status || wrapper.CheckUpstream()) {
        result[zns_name] = wrapper.instance;
        return result;
    }
    LOG(WARNING) << "[xds] Service: " << zns_name << " has been found, but something is wrong";
    return result;
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
