// zelno::rpc::xds::XdsManager: the one process-wide owner of the mesh configuration.
//
// It decides whether mesh discovery runs (flags enable_mesh / force_enable_xds_manager), creates
// the source named by xds_config_source ("istio": the ADS stream, "local": a JSON dump on disk),
// waits with it for the first complete configuration, keeps the listeners, route configurations
// and clusters it delivers, and tells every watcher what each delivery added, modified and
// removed. Created on first use by Instance() and never destroyed.
//
// Locks: the source mutex is held through Start (including the first-configuration wait), Stop
// and the source's part of Describe; the configuration mutex guards the three maps and the
// watcher mutex the watcher set; those two are never held together. The source's worker takes
// only the last two, and notifies with no lock held.

#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/memory/leaky_singleton.h"
#include "zelno-rpc/xds/xds_config.h"
#include "zelno-rpc/xds/xds_source.h"
#include "zvar/passive_status.h"

namespace zelno {
namespace rpc {
namespace xds {

DECLARE_string(xds_config_source);
DECLARE_int32(wait_istio_xds_config_timeout_ms);
DECLARE_bool(force_enable_xds_manager);

class XdsManager {
public:
    enum XdsManagerStatus {
        UNINITIALIZED = 0,
        READY = 1,
        RUNNING = 2,
        STOPPING = 3,
    };
    typedef std::unordered_set<XdsWatcher*> XdsWatcherMap;

    // The actions object handed to the source; the word of the first-configuration wait.
    class Actions : public XdsConfigActions {
    public:
        explicit Actions(XdsManager* owner);
        ~Actions() override;
        int ResetLdsConfigs(const LdsConfigMap& configs,
                            std::vector<std::string>& route_config_names) override;
        int ResetRdsConfigs(const RdsConfigMap& configs) override;
        int ResetCdsConfigs(const CdsConfigMap& configs) override;
        int WaitForFirstXdsConfigs() override;
        void EndWait(int code) override;
        // Arms the wait again (-1): every Start waits for its own source.
        void ResetZutex();
        XdsManager* OwnerXdsManager() const { return _owner; }

    private:
        XdsManager* _owner;
        std::atomic<int>* _zutex;
    };

    static XdsManager* Instance();
    virtual ~XdsManager();

    // SUCCESS (also when running already), DISABLE_XDS_MANAGER (-3: switched off, no or unknown
    // source, source declined), the source's Init code, or START_XDS_SOURCE_ERROR (-1).
    XdsErrorCode Start();
    // 0 when it stopped a running manager (every watcher hears every removal), -1 otherwise.
    // Called from the source's own worker (a watcher notification), the stop runs later on a
    // zthread of its own and 0 is returned.
    int Stop();
    // 0 without touching anything when no instance exists; else Start (true) or Stop (false).
    static int DynamicEnableMesh(bool enable);

    // True on the worker of the installed (or starting) source. No lock.
    bool IsXdsThread() const;
    std::string XdsStatusToString() const;
    uint32_t XdsStatusToInt() const { return _xds_status.load(std::memory_order_relaxed); }
    XdsManagerStatus XdsStatus() const { return _xds_status.load(std::memory_order_relaxed); }

    // Copies of the store; the records are shared.
    const LdsConfigPtrMap ListLdsConfig() const;
    const RdsConfigPtrMap ListRdsConfig() const;
    const CdsConfigPtrMap ListCdsConfig() const;
    // One record, or null.
    ListenerPtr GetLdsConfig(const std::string& name) const;
    RouteConfigurationPtr GetRdsConfig(const std::string& name) const;
    ClusterPtr GetCdsConfig(const std::string& name) const;

    // Registers `w` and replays the store to it (clusters, listeners, route configurations).
    // -1 for null (ERROR) or a watcher registered already (quiet, no replay). `w` must stay
    // valid until RemoveXdsWatcher returned.
    int AddXdsWatcher(XdsWatcher* w);
    // 0, or -1 for null (WARNING). No notification.
    int RemoveXdsWatcher(XdsWatcher* w);
    std::vector<XdsWatcher*> ListXdsWatcher() const;

    // The route configuration named by the listener's HTTP connection manager ("" when none).
    static std::string GetRdsNameByLds(const ListenerPtr& listener);
    // Clusters a route configuration refers to (route, weighted and mirror clusters).
    static std::unordered_set<std::string> GetCdsNamesByRds(const RouteConfigurationPtr& route_config);

    // Appends the source's entries, then the clusters, listeners and route configurations as
    // dynamic entries with their versions. Null does nothing.
    void Describe(envoy::admin::v2alpha::ConfigDump* dump);

private:
    friend class Actions;
    friend class base::GetLeakySingleton<XdsManager>;
    XdsManager();

    void ResetLdsConfig(LdsConfigPtrMap& configs);
    void ResetRdsConfig(RdsConfigPtrMap& configs);
    void ResetCdsConfig(CdsConfigPtrMap& configs);
    void ClearXdsConfig();
    void ReleaseXdsSource();
    int StopLocked();
    static void* DeferredStop(void* manager);
    std::vector<XdsWatcher*> CopyWatchers() const;

    std::atomic<XdsManagerStatus> _xds_status;
    zvar::PassiveStatus<std::string> _mesh_xds_manager_status;
    zvar::PassiveStatus<unsigned int> _mesh_xds_manager_status_code;

    mutable std::mutex _watcher_mutex;
    XdsWatcherMap _xds_watchers;
    // Registration order, so that notifications reach watchers in a stable order.
    std::vector<XdsWatcher*> _watcher_order;

    mutable std::mutex _config_mutex;
    LdsConfigPtrMap _lds_configs;
    RdsConfigPtrMap _rds_configs;
    CdsConfigPtrMap _cds_configs;

    std::mutex _xds_source_mutex;
    std::unique_ptr<XdsSource> _xds_source;
    // The installed source, and the one whose Start is running, for IsXdsThread (no lock).
    std::atomic<XdsSource*> _installed_source;
    std::atomic<XdsSource*> _starting_source;
    Actions _actions;

    XdsManager(const XdsManager&) = delete;
    XdsManager& operator=(const XdsManager&) = delete;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
