// IstioAddressDiscovery: asks the platform's address provider, over HTTPS with the server's
// certificate verified, which control plane serves this process (its naming URL and the
// configuration namespace), polls it for the life of the process and tells its watchers when the
// answer changes. The provider's access token goes only over TLS: a provider configured with
// plain HTTP is asked without it.
//
// The process-wide object is made by Instance() on first use (the ADS source's Init) and never
// destroyed; it initialises only with enable_mesh_istio_addr_discovery set. Settings (read when
// the object is made): MESH_ISTIO_ADDR_PROVIDER_DOMAIN (default the official provider),
// MESH_ISTIO_ADDR_PROVIDER_PATH, MESH_ISTIO_ADDR_PROVIDER_TOKEN, MESH_ISTIO_ADDR_QUERY_INTERVAL
// (seconds, 5..7200) and MESH_ISTIO_ADDR_PROVIDER_CA_FILE (CA bundle; the system's when unset).
//
// Threads: one polling zthread runs Query and the notifications; AddWatcher and RemoveWatcher run
// on their callers' threads. Callbacks run under the watcher mutex: a watcher must not add or
// remove watchers from OnAddressChanged.

#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <gflags/gflags_declare.h>

#include "zthread/types.h"
#include "zvar/status.h"

namespace zelno {
namespace rpc {

class Channel;
class URI;

namespace xds {

DECLARE_bool(enable_mesh_istio_addr_discovery);

class PaasRuntime;

struct IstioAddress {
    std::string ns_url;
    std::string config_namespace;

    bool IsValid() const { return !ns_url.empty() && !config_namespace.empty(); }
    bool Equals(const IstioAddress& other) const {
        return ns_url == other.ns_url && config_namespace == other.config_namespace;
    }
    // "{IstioAddress ns_url=... config_namespace=...}".
    std::string Describe() const;
};

// One parsed reply of the provider.
struct QueryResult {
    std::string address;
    std::string grpc_port;
    std::string env;
    std::string idc;
    std::string project_id;
    std::string paas_type;
    std::string product_name;
    std::string config_namespace;

    bool IsValid() const { return !address.empty(); }
    // "zns://address", with ":grpc_port" when one was given.
    std::string GetNsUrl() const;
    std::string Describe() const;
};

class IstioAddressWatcher {
public:
    virtual ~IstioAddressWatcher() {}
    // Called with a valid address.
    virtual void OnAddressChanged(const IstioAddress& address) = 0;
    virtual std::string Name() const = 0;
};

class IstioAddressDiscovery {
public:
    // Never null; may be uninitialised.
    static IstioAddressDiscovery* Instance();

    // Reads the settings and initialises; the process uses Instance(). With
    // `query_in_background` false no polling zthread starts (tests call Query themselves).
    IstioAddressDiscovery(PaasRuntime* runtime, bool query_in_background);
    ~IstioAddressDiscovery();

    bool is_initialized() const { return _is_initialized; }
    // 0, or -1 when uninitialised or `watcher` is null. The watcher hears the current address at
    // once when one is known.
    int AddWatcher(IstioAddressWatcher* watcher);
    int RemoveWatcher(IstioAddressWatcher* watcher);

    // Asks the provider once; true when the address changed (watchers were notified).
    bool Query();
    IstioAddress CurrentAddress() const;

    // Parses a reply body; null when it is not a JSON object with an object "result".
    static std::unique_ptr<QueryResult> ParseQueryResult(const std::string& body);

private:
    int Init(bool query_in_background);
    static void* QueryByInterval(void* arg);
    size_t NotifyWatchersIfNecessary(IstioAddressWatcher* specific);
    bool AssignQueryParams(URI& uri);
    // False (logged) when uninitialised or `watcher` is null.
    bool CanTakeWatcher(const IstioAddressWatcher* watcher) const;

    zvar::Status<std::string> _var_istio_addr;
    PaasRuntime* _runtime;
    IstioAddress _istio_addr;
    std::unordered_set<IstioAddressWatcher*> _watchers;
    zthread_t _query_tid;
    std::unique_ptr<Channel> _query_channel;
    std::mutex _watcher_mutex;
    mutable std::mutex _address_mutex;
    bool _is_initialized;

    // Settings.
    std::string _domain;
    std::string _path;
    std::string _token;
    std::string _interval_text;
    std::string _ca_file;
    bool _is_tls;

    IstioAddressDiscovery(const IstioAddressDiscovery&) = delete;
    IstioAddressDiscovery& operator=(const IstioAddressDiscovery&) = delete;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
