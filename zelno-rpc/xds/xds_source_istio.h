// XdsSourceIstio: the xDS source that keeps one Aggregated Discovery Service stream open to an
// Istio control plane. It presents the process's node identity, asks for clusters and listeners
// on every new stream and for the route configurations the listeners name, hands every accepted
// set to the manager, and acknowledges it with its version and nonce. A response holding a
// resource that does not unpack is refused whole: it is answered with the last accepted version
// and the response's nonce (a negative acknowledgement) and the stored set stays as it was.
//
// The control plane is found through a naming URL (flag istio_addr, $MESH_ISTIO_ADDR, or the
// address provider with enable_mesh_istio_addr_discovery), followed by a naming-service thread;
// one of its servers is picked at random for every stream. A change of the server list or of the
// address ends the running stream and starts a new one.
//
// The stream is TLS with the server's certificate verified (istio_ads_tls_ca_file,
// istio_ads_tls_server_name) unless istio_ads_allow_plaintext is set.
//
// Threads: the manager's thread runs Init, Start, Stop and the destructor; the run zthread runs
// the stream and every call into the manager; the naming-service thread calls OnUpdatedServers
// and the address provider OnAddressChanged; Describe runs on any thread.

#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "base/endpoint.h"
#include "proto/envoy/api/v2/core/base.pb.h"
#include "proto/envoy/api/v2/discovery.pb.h"
#include "zelno-rpc/details/naming_service_thread.h"
#include "zelno-rpc/xds/istio_address_discovery.h"
#include "zelno-rpc/xds/paas_runtime.h"
#include "zelno-rpc/xds/xds_source.h"
#include "zvar/status.h"

namespace zelno {
namespace rpc {
namespace xds {

DECLARE_string(istio_addr);
DECLARE_string(mesh_build_version);
DECLARE_bool(istio_ads_allow_plaintext);
DECLARE_string(istio_ads_tls_ca_file);
DECLARE_string(istio_ads_tls_server_name);

extern const char* const ClusterTypeUrl;
extern const char* const ListenerTypeUrl;
extern const char* const RouteConfigurationTypeUrl;

struct XdsSourceIstioVars {
    XdsSourceIstioVars();
    zvar::Status<std::string> istio_addr_var;
    zvar::Status<std::string> istio_endpoint_var;
    zvar::Status<std::string> mesh_node_metadata_var;
    zvar::Status<std::string> mesh_paas_env_var;
    zvar::Status<std::string> mesh_istio_address_discovery_var;
};

// Publishes the node's JSON text as xds_mesh_node_metadata_status.
void ExportMeshCoreNode(const envoy::api::v2::core::Node& node, XdsSourceIstioVars& vars);

// Holds a node preset by the host application for the whole process; when one is set, every
// ADS source presents it instead of building its own.
class CoreNodeManager {
public:
    static CoreNodeManager* Instance();
    void SetCoreNode(const envoy::api::v2::core::Node& node);
    // False when none is preset.
    bool GetCoreNode(envoy::api::v2::core::Node* node) const;
    bool HasCoreNode() const;

private:
    mutable std::mutex _mutex;
    envoy::api::v2::core::Node _core_node;
    bool _has_set_core_node = false;
};

class XdsSourceIstio : public XdsSource,
                       public Runnable<XdsSourceIstio>,
                       public NamingServiceWatcher,
                       public IstioAddressWatcher {
public:
    XdsSourceIstio();
    ~XdsSourceIstio() override;

    // 0; -2 (PaaS environment, address provider or node missing); -3 (no address configured).
    int Init(XdsConfigActions* actions) override;
    // 0 once the run zthread runs and the first-configuration wait ended; -1 on failure.
    int Start() override;
    int Stop() override;
    // Adds a BootstrapConfigDump holding the node.
    void Describe(envoy::admin::v2alpha::ConfigDump* dump) override;
    bool IsInRunningThread() override { return InRunningThread(); }

    void OnUpdatedServers(const std::vector<ServerId>& removed,
                          const std::vector<ServerId>& added) override;
    void OnAddressChanged(const IstioAddress& address) override;
    std::string Name() const override { return "XdsSourceIstio"; }

    // Node identity (public for tests: they build it from environments they set).
    int InitPaasEnv();
    int InitCoreNode();
    int InitCoreNodeFromPaasEnv();
    int InitCoreNodeFromSelfEnv();
    void ParseConfigNamespaceFromInstanceMetaTolmin(std::string& config_namespace) const;
    int UpdateCoreNodeConfigNamespaces(const std::string& config_namespace);
    envoy::api::v2::core::Node CoreNode() const;
    std::string IstioAddr() const;

    static envoy::api::v2::DiscoveryRequest BuildXdsRequest(
        const envoy::api::v2::core::Node& node, const std::string& type_name,
        const std::vector<std::string>& names);
    static envoy::api::v2::DiscoveryRequest BuildXdsAckRequest(
        const envoy::api::v2::core::Node& node, const envoy::api::v2::DiscoveryResponse& response,
        const std::vector<std::string>& names);

private:
    friend class Runnable<XdsSourceIstio>;

    int InitIstioAddr();
    int InitIstioAddrSelf();
    int InitIstioAddrDiscovery();
    int StartIstioAddrDiscovery();
    void StopIstioAddrDiscovery();
    int StartNsthread();
    void StopNsthread();
    int SelectIstioServer(base::EndPoint* endpoint);
    int StartRunThread();
    void StopRunThread();
    int WaitForFirstXdsConfigs();
    void Run();
    // 0 accepted; -1 refused (no acknowledgement, stream re-made); 1 a resource did not unpack
    // (negative acknowledgement, nothing handed over). `error` says why.
    int XdsParser(const envoy::api::v2::DiscoveryResponse& response,
                  std::vector<std::string>& route_config_names,
                  std::vector<std::string>& accepted_names, std::string* error);

    mutable std::mutex _core_node_mutex;
    envoy::api::v2::core::Node _core_node;
    zthread_t _tid;
    XdsConfigActions* _actions;
    std::mutex _nsthread_mutex;
    boost::intrusive_ptr<NamingServiceThread> _nsthread_ptr;
    std::mutex _servers_mutex;
    std::vector<ServerId> _servers;
    std::atomic<bool> _servers_changed;
    std::atomic<int>* _servers_zutex;
    bool _has_wake;
    bool _has_recv_rds_config;
    std::string _host_ip;
    uint64_t _select_istio_server_cnt;
    base::EndPoint _istio_endpoint;
    PaasEnv _paas_env;
    mutable std::mutex _istio_address_mutex;
    IstioAddressDiscovery* _istio_addr_discovery;
    std::atomic<bool> _istio_address_changed;
    IstioAddress _istio_address;
    XdsSourceIstioVars _xds_vars;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
