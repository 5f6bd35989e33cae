#include "zelno-rpc/xds/xds_manager.h"

#include <errno.h>
#include <time.h>

#include <google/protobuf/util/message_differencer.h>
#include <gflags/gflags.h>

#include "base/logging.h"
#include "base/memory/leaky_singleton.h"
#include "proto/envoy/admin/v2alpha/config_dump.pb.h"
#include "proto/envoy/config/filter/network/http_connection_manager/v2/http_connection_manager.pb.h"
#include "zelno-rpc/xds/xds_source_istio.h"
#include "zelno-rpc/xds/xds_source_local_file.h"
#include "zelno-rpc/xds/xds_util.h"
#include "zthread/zthread.h"
#include "zthread/zutex.h"

DECLARE_bool(enable_mesh);

namespace zelno {
namespace rpc {
namespace xds {

DEFINE_string(xds_config_source, "istio",
              "xds configure sourceistio means query xds config from istiolocal means query xds "
              "config from local xds file");
DEFINE_int32(wait_istio_xds_config_timeout_ms, 5000,
             "In order not to block process startwait 5000ms to get the xds configuration from "
             "istio");
DEFINE_bool(force_enable_xds_manager, false, "Enable xDS manager whether mesh is enabled or not");

namespace {

void PrintStatus(std::ostream& os, void* manager) {
    os << static_cast<XdsManager*>(manager)->XdsStatusToString();
}

unsigned int StatusCode(void* manager) {
    return static_cast<XdsManager*>(manager)->XdsStatusToInt();
}

zelno::protobuf::Timestamp Now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    zelno::protobuf::Timestamp stamp;
    stamp.set_seconds(now.tv_sec);
    stamp.set_nanos(static_cast<int32_t>(now.tv_nsec));
    return stamp;
}

// The three kinds differ only in their record type and message member; one diff serves them.
template <typename Record, typename Message>
struct Diff {
    std::unordered_map<std::string, std::shared_ptr<const Record>> fresh;
    std::vector<std::string> modified;
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

template <typename Record, typename Message>
Diff<Record, Message> DiffConfigs(
    const std::unordered_map<std::string, std::shared_ptr<const Record>>& old,
    const std::unordered_map<std::string, Record>& configs,
    std::shared_ptr<Message> Record::*message) {
    Diff<Record, Message> diff;
    const zelno::protobuf::Timestamp now = Now();
    auto make = [&](const Record& given) {
        auto record = std::make_shared<Record>();
        record->version_info = given.version_info;
        (*record).*message = given.*message;
        record->last_updated = now;
        return std::shared_ptr<const Record>(std::move(record));
    };
    for (const auto& stored : old) {
        auto it = configs.find(stored.first);
        if (it == configs.end()) {
            diff.removed.push_back(stored.first);
            continue;
        }
        const Message* before = (stored.second.get()->*message).get();
        const Message* after = (it->second.*message).get();
        const bool equal = (before == nullptr || after == nullptr)
                               ? before == after
                               : google::protobuf::util::MessageDifferencer::Equals(*before, *after);
        if (equal) {
            diff.fresh[stored.first] = stored.second;
        } else {
            diff.modified.push_back(stored.first);
            diff.fresh[stored.first] = make(it->second);
        }
    }
    for (const auto& given : configs) {
        if (old.find(given.first) == old.end()) {
            diff.added.push_back(given.first);
            diff.fresh[given.first] = make(given.second);
        }
    }
    return diff;
}

template <typename Map>
void LogResetSizes(const char* kind, const Map& diff, size_t watchers) {
    LOG(INFO) << "[xds] " << kind << " modified size:" << diff.modified.size()
              << " added size:" << diff.added.size() << " removed size:" << diff.removed.size()
              << " watcher size:" << watchers;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Actions

XdsManager::Actions::Actions(XdsManager* owner)
    : _owner(owner), _zutex(static_cast<std::atomic<int>*>(::zthread::zutex_create())) {
    _zutex->store(-1, std::memory_order_release);
}

XdsManager::Actions::~Actions() {
    EndWait(0);
    ::zthread::zutex_destroy(_zutex);
}

void XdsManager::Actions::EndWait(int code) {
    _zutex->store(code, std::memory_order_release);
    ::zthread::zutex_wake_all(_zutex);
}

void XdsManager::Actions::ResetZutex() { _zutex->store(-1, std::memory_order_release); }

int XdsManager::Actions::WaitForFirstXdsConfigs() {
    const int64_t wait_ms = FLAGS_wait_istio_xds_config_timeout_ms;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    int64_t nanos = deadline.tv_nsec + (wait_ms % 1000) * 1000000;
    deadline.tv_sec += wait_ms / 1000 + nanos / 1000000000;
    nanos %= 1000000000;
    if (nanos < 0) {
        nanos += 1000000000;
        deadline.tv_sec -= 1;
    }
    deadline.tv_nsec = nanos;
    while (true) {
        const int value = _zutex->load(std::memory_order_acquire);
        if (value != -1) {
            return value;
        }
        if (::zthread::zutex_wait(_zutex, -1, &deadline) != 0) {
            if (errno == EWOULDBLOCK) {
                return _zutex->load(std::memory_order_acquire);
            }
            if (errno == EINTR) {
                continue;  // a spurious interruption; the deadline still bounds the wait
            }
            return errno;
        }
    }
}

namespace {

// Tells every watcher, in order, of each modification, then each addition, then each removal.
template <typename Diff, typename Current, typename Record>
void Notify(const Diff& diff, const Current& current, const std::vector<XdsWatcher*>& watchers,
            void (XdsWatcher::*on_modified)(const std::shared_ptr<const Record>&),
            void (XdsWatcher::*on_added)(const std::shared_ptr<const Record>&),
            void (XdsWatcher::*on_removed)(const std::string&)) {
    for (const std::string& name : diff.modified) {
        for (XdsWatcher* w : watchers) (w->*on_modified)(current.at(name));
    }
    for (const std::string& name : diff.added) {
        for (XdsWatcher* w : watchers) (w->*on_added)(current.at(name));
    }
    for (const std::string& name : diff.removed) {
        for (XdsWatcher* w : watchers) (w->*on_removed)(name);
    }
}

}  // namespace

int XdsManager::Actions::ResetLdsConfigs(const LdsConfigMap& configs,
                                         std::vector<std::string>& route_config_names) {
    auto diff = DiffConfigs(_owner->ListLdsConfig(), configs, &ListenerConfig::listener);
    _owner->ResetLdsConfig(diff.fresh);
    const std::vector<XdsWatcher*> watchers = _owner->CopyWatchers();
    LogResetSizes("ResetLdsConfigs", diff, watchers.size());
    Notify(diff, _owner->ListLdsConfig(), watchers, &XdsWatcher::OnLdsModified,
           &XdsWatcher::OnLdsAdded, &XdsWatcher::OnLdsRemoved);
    for (const auto& entry : configs) {
        const std::string rds_name = GetRdsNameByLds(entry.second.listener);
        if (!rds_name.empty()) {
            route_config_names.push_back(rds_name);
        }
    }
    return 0;
}

int XdsManager::Actions::ResetRdsConfigs(const RdsConfigMap& configs) {
    auto diff =
        DiffConfigs(_owner->ListRdsConfig(), configs, &RouteConfigurationConfig::route_config);
    _owner->ResetRdsConfig(diff.fresh);
    const std::vector<XdsWatcher*> watchers = _owner->CopyWatchers();
    LogResetSizes("ResetRdsConfigs", diff, watchers.size());
    Notify(diff, _owner->ListRdsConfig(), watchers, &XdsWatcher::OnRdsModified,
           &XdsWatcher::OnRdsAdded, &XdsWatcher::OnRdsRemoved);
    return 0;
}

int XdsManager::Actions::ResetCdsConfigs(const CdsConfigMap& configs) {
    auto diff = DiffConfigs(_owner->ListCdsConfig(), configs, &ClusterConfig::cluster);
    _owner->ResetCdsConfig(diff.fresh);
    const std::vector<XdsWatcher*> watchers = _owner->CopyWatchers();
    LogResetSizes("ResetCdsConfigs", diff, watchers.size());
    Notify(diff, _owner->ListCdsConfig(), watchers, &XdsWatcher::OnCdsModified,
           &XdsWatcher::OnCdsAdded, &XdsWatcher::OnCdsRemoved);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

XdsManager* XdsManager::Instance() { return base::get_leaky_singleton<XdsManager>(); }

XdsManager::XdsManager()
    : _xds_status(UNINITIALIZED),
      _mesh_xds_manager_status("mesh_xds_manager_status", PrintStatus, this),
      _mesh_xds_manager_status_code("mesh_xds_manager_status_code", StatusCode, this),
      _installed_source(nullptr),
      _starting_source(nullptr),
      _actions(this) {}

XdsManager::~XdsManager() {
    Stop();
    std::lock_guard<std::mutex> guard(_xds_source_mutex);
    ReleaseXdsSource();
}

std::string XdsManager::XdsStatusToString() const {
    switch (_xds_status.load(std::memory_order_relaxed)) {
    case UNINITIALIZED:
        return "UNINITIALIZED";
    case READY:
        return "READY";
    case RUNNING:
        return "RUNNING";
    case STOPPING:
        return "STOPPING";
    }
    return "UNKNOWN";
}

XdsErrorCode XdsManager::Start() {
    if (!FLAGS_enable_mesh && !FLAGS_force_enable_xds_manager) {
        LOG(INFO) << "[xds] xDS manager is disabled by flags";
        return DISABLE_XDS_MANAGER;
    }
    std::lock_guard<std::mutex> guard(_xds_source_mutex);
    if (_xds_status.load() == RUNNING) {
        return SUCCESS;
    }
    const std::string kind = FLAGS_xds_config_source;
    if (kind.empty()) {
        return DISABLE_XDS_MANAGER;
    }
    std::unique_ptr<XdsSource> source;
    if (kind == "istio") {
        source.reset(new XdsSourceIstio);
    } else if (kind == "local") {
        source.reset(new XdsSourceLocalFile);
    } else {
        LOG(WARNING) << "[xds] Fail to create xds source, unknown xds source:" << kind;
        return DISABLE_XDS_MANAGER;
    }
    const int rc = source->Init(&_actions);
    if (rc != 0) {
        if (rc != DISABLE_XDS_MANAGER) {
            LOG(WARNING) << "[xds] Fail to initialize xDS source. rc: " << rc;
        }
        return static_cast<XdsErrorCode>(rc);
    }
    _xds_status.store(READY);
    // A source started after a Stop waits for its own first configuration, not the code the
    // previous source left in the word.
    _actions.ResetZutex();
    _starting_source.store(source.get());
    const int start_rc = source->Start();
    if (start_rc != 0) {
        LOG(WARNING) << "[xds] Fail to start xDS source. rc: " << start_rc;
        source.reset();
        _starting_source.store(nullptr);
        return START_XDS_SOURCE_ERROR;
    }
    _xds_status.store(RUNNING);
    std::unique_ptr<XdsSource> previous = std::move(_xds_source);
    _xds_source = std::move(source);
    _installed_source.store(_xds_source.get());
    _starting_source.store(nullptr);
    previous.reset();
    return SUCCESS;
}

void* XdsManager::DeferredStop(void* manager) {
    static_cast<XdsManager*>(manager)->Stop();
    return nullptr;
}

int XdsManager::Stop() {
    if (IsXdsThread()) {
        // Destroying the source joins its worker: never from that worker itself.
        zthread_t tid;
        if (zthread_start_background(&tid, nullptr, DeferredStop, this) != 0) {
            LOG(ERROR) << "[xds] Fail to defer the stop of the xDS manager";
            return -1;
        }
        return 0;
    }
    std::lock_guard<std::mutex> guard(_xds_source_mutex);
    return StopLocked();
}

int XdsManager::StopLocked() {
    if (_xds_status.load() != RUNNING) {
        return -1;
    }
    ReleaseXdsSource();
    ClearXdsConfig();
    _xds_status.store(STOPPING);
    return 0;
}

void XdsManager::ReleaseXdsSource() {
    std::unique_ptr<XdsSource> source = std::move(_xds_source);
    _installed_source.store(nullptr);
    source.reset();
}

int XdsManager::DynamicEnableMesh(bool enable) {
    if (!base::has_leaky_singleton<XdsManager>()) {
        return 0;
    }
    XdsManager* manager = Instance();
    return enable ? static_cast<int>(manager->Start()) : manager->Stop();
}

bool XdsManager::IsXdsThread() const {
    XdsSource* installed = _installed_source.load(std::memory_order_acquire);
    if (installed != nullptr && installed->IsInRunningThread()) {
        return true;
    }
    XdsSource* starting = _starting_source.load(std::memory_order_acquire);
    return starting != nullptr && starting->IsInRunningThread();
}

// ---------------------------------------------------------------------------------------------
// Store

const LdsConfigPtrMap XdsManager::ListLdsConfig() const {
    std::lock_guard<std::mutex> guard(_config_mutex);
    return _lds_configs;
}

const RdsConfigPtrMap XdsManager::ListRdsConfig() const {
    std::lock_guard<std::mutex> guard(_config_mutex);
    return _rds_configs;
}

const CdsConfigPtrMap XdsManager::ListCdsConfig() const {
    std::lock_guard<std::mutex> guard(_config_mutex);
    return _cds_configs;
}

ListenerPtr XdsManager::GetLdsConfig(const std::string& name) const {
    std::lock_guard<std::mutex> guard(_config_mutex);
    auto it = _lds_configs.find(name);
    return it == _lds_configs.end() ? nullptr : it->second->listener;
}

RouteConfigurationPtr XdsManager::GetRdsConfig(const std::string& name) const {
    std::lock_guard<std::mutex> guard(_config_mutex);
    auto it = _rds_configs.find(name);
    return it == _rds_configs.end() ? nullptr : it->second->route_config;
}

ClusterPtr XdsManager::GetCdsConfig(const std::string& name) const {
    std::lock_guard<std::mutex> guard(_config_mutex);
    auto it = _cds_configs.find(name);
    return it == _cds_configs.end() ? nullptr : it->second->cluster;
}

void XdsManager::ResetLdsConfig(LdsConfigPtrMap& configs) {
    std::lock_guard<std::mutex> guard(_config_mutex);
    _lds_configs.swap(configs);
}

void XdsManager::ResetRdsConfig(RdsConfigPtrMap& configs) {
    std::lock_guard<std::mutex> guard(_config_mutex);
    _rds_configs.swap(configs);
}

void XdsManager::ResetCdsConfig(CdsConfigPtrMap& configs) {
    std::lock_guard<std::mutex> guard(_config_mutex);
    _cds_configs.swap(configs);
}

std::vector<XdsWatcher*> XdsManager::CopyWatchers() const {
    std::lock_guard<std::mutex> guard(_watcher_mutex);
    return _watcher_order;
}

std::vector<XdsWatcher*> XdsManager::ListXdsWatcher() const { return CopyWatchers(); }

int XdsManager::AddXdsWatcher(XdsWatcher* w) {
    if (w == nullptr) {
        LOG(ERROR) << "[xds] Param w is NULL";
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(_watcher_mutex);
        if (!_xds_watchers.insert(w).second) {
            return -1;
        }
        _watcher_order.push_back(w);
    }
    std::lock_guard<std::mutex> guard(_config_mutex);
    for (const auto& entry : _cds_configs) w->OnCdsAdded(entry.second);
    for (const auto& entry : _lds_configs) w->OnLdsAdded(entry.second);
    for (const auto& entry : _rds_configs) w->OnRdsAdded(entry.second);
    return 0;
}

int XdsManager::RemoveXdsWatcher(XdsWatcher* w) {
    if (w == nullptr) {
        LOG(WARNING) << "[xds] Param w is NULL";
        return -1;
    }
    std::lock_guard<std::mutex> guard(_watcher_mutex);
    if (_xds_watchers.erase(w) != 0) {
        for (auto it = _watcher_order.begin(); it != _watcher_order.end(); ++it) {
            if (*it == w) {
                _watcher_order.erase(it);
                break;
            }
        }
    }
    return 0;
}

void XdsManager::ClearXdsConfig() {
    std::vector<std::string> scratch;
    _actions.ResetCdsConfigs(CdsConfigMap());
    _actions.ResetLdsConfigs(LdsConfigMap(), scratch);
    _actions.ResetRdsConfigs(RdsConfigMap());
}

std::string XdsManager::GetRdsNameByLds(const ListenerPtr& listener) {
    if (listener == nullptr) {
        return "";
    }
    using envoy::config::filter::network::http_connection_manager::v2::HttpConnectionManager;
    const std::string manager_type = HttpConnectionManager::descriptor()->full_name();
    for (const auto& chain : listener->filter_chains()) {
        for (const auto& filter : chain.filters()) {
            if (!filter.has_typed_config() ||
                TypeNameOfUrl(filter.typed_config().type_url()) != manager_type) {
                continue;
            }
            HttpConnectionManager manager;
            manager.ParsePartialFromString(filter.typed_config().value());
            if (manager.has_rds() && manager.rds().has_route_config_name()) {
                return manager.rds().route_config_name();
            }
        }
    }
    return "";
}

std::unordered_set<std::string> XdsManager::GetCdsNamesByRds(
    const RouteConfigurationPtr& route_config) {
    std::unordered_set<std::string> names;
    if (route_config == nullptr) {
        return names;
    }
    for (const auto& host : route_config->virtual_hosts()) {
        for (const auto& route : host.routes()) {
            if (!route.has_route()) {
                continue;
            }
            const auto& action = route.route();
            if (action.has_cluster() && !action.cluster().empty()) {
                names.insert(action.cluster());
            } else if (action.has_weighted_clusters()) {
                for (const auto& weighted : action.weighted_clusters().clusters()) {
                    if (weighted.has_name() && !weighted.name().empty()) {
                        names.insert(weighted.name());
                    }
                }
            }
            if (action.has_request_mirror_policy() &&
                action.request_mirror_policy().has_cluster() &&
                !action.request_mirror_policy().cluster().empty()) {
                names.insert(action.request_mirror_policy().cluster());
            }
        }
    }
    return names;
}

void XdsManager::Describe(envoy::admin::v2alpha::ConfigDump* dump) {
    if (dump == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_xds_source_mutex);
        if (_xds_source != nullptr) {
            _xds_source->Describe(dump);
        }
    }
    auto append = [dump](const google::protobuf::Message& section) {
        zelno::protobuf::Any* any = dump->add_configs();
        any->set_type_url(TypeUrlOf(section.GetDescriptor()));
        section.SerializePartialToString(any->mutable_value());
    };
    envoy::admin::v2alpha::ClustersConfigDump clusters;
    for (const auto& entry : ListCdsConfig()) {
        auto* item = clusters.add_dynamic_active_clusters();
        item->set_version_info(entry.second->version_info);
        if (entry.second->cluster != nullptr) *item->mutable_cluster() = *entry.second->cluster;
        *item->mutable_last_updated() = entry.second->last_updated;
    }
    append(clusters);
    envoy::admin::v2alpha::ListenersConfigDump listeners;
    for (const auto& entry : ListLdsConfig()) {
        auto* item = listeners.add_dynamic_active_listeners();
        item->set_version_info(entry.second->version_info);
        if (entry.second->listener != nullptr) *item->mutable_listener() = *entry.second->listener;
        *item->mutable_last_updated() = entry.second->last_updated;
    }
    append(listeners);
    envoy::admin::v2alpha::RoutesConfigDump routes;
    for (const auto& entry : ListRdsConfig()) {
        auto* item = routes.add_dynamic_route_configs();
        item->set_version_info(entry.second->version_info);
        if (entry.second->route_config != nullptr) {
            *item->mutable_route_config() = *entry.second->route_config;
        }
        *item->mutable_last_updated() = entry.second->last_updated;
    }
    append(routes);
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
