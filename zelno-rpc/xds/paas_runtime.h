// PaasRuntime: which PaaS platform hosts the process and the identity values the mesh control
// plane needs (host, container, ports, application, IDC, environment, labels, pod, namespace),
// collected once from environment variables (and, to detect the web platform, from two
// directories). The process-wide object is made by Instance() on first use and never destroyed;
// afterwards it is only read, from any thread. Users check is_initialized().

#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>

#include <gflags/gflags_declare.h>

#include "zvar/status.h"

namespace zelno {
namespace rpc {
namespace xds {

DECLARE_int32(mesh_paas_runtime_paas_type);
DECLARE_string(mesh_paas_web_detection_dirs);
DECLARE_string(mesh_host_domain_suffix);

enum PaasType : int32_t {
    PAAS_TYPE_AUTO = 0,
    PAAS_TYPE_PALLIX = 1,
    PAAS_TYPE_WEB_ON_PALLIX = 2,
    PAAS_TYPE_QTV = 3,
};

// "Auto", "Pallix", "WebOnPallix", "QTV", or "Unknown(PaasType)".
const char* PaasTypeDisplayName(int type);

typedef std::unordered_map<std::string, std::string> Labels;

struct PaasEnv {
    PaasType paas_type = PAAS_TYPE_AUTO;
    std::string hostname;
    std::string idc;
    std::string host_ip;
    std::string container_id;
    std::string main_port;
    std::string ingress_port;
    std::string egress_port;
    std::string admin_port;
    std::string app;
    std::string lidc;
    std::string az;
    std::string env;
    std::string product_line;
    Labels labels;
    std::string mesh_pod;
    std::string mesh_namespace;
    std::string cluster;

    // "{PaasEnv paas_type=N hostname=... labels={Labels k=v ...} ... cluster=...}".
    std::string Describe() const;
};

// True when the environment variable `name` (empty when unset) contains `target`.
bool EnvContains(const std::string& name, const std::string& target);

// The host name with the configured internal domain suffix cut once from its end.
std::string StripDomainSuffix(const std::string& host_name);

class PaasRuntime {
public:
    static PaasRuntime* Instance();

    // Collects at once from the present environment. The process uses Instance(); tests build
    // their own from environments they set.
    PaasRuntime();

    bool is_initialized() const { return _is_initialized; }
    const PaasEnv& env() const { return _env; }
    PaasType paas_type() const { return _paas_type; }

    // The variable's value when set (also when empty), else `default_value`.
    static std::string EnvOf(const std::string& name, const std::string& default_value);

private:
    int Init();
    bool AutoDetectEnv();
    void CollectEnv();
    bool ResetAdminPortIfNecessary();

    zvar::Status<std::string> _var_env;
    PaasEnv _env;
    PaasType _paas_type;
    bool _is_initialized;

    PaasRuntime(const PaasRuntime&) = delete;
    PaasRuntime& operator=(const PaasRuntime&) = delete;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
