#include "zelno-rpc/xds/paas_runtime.h"

#include <stdlib.h>

#include <sstream>
#include <vector>

#include <gflags/gflags.h>

#include "base/endpoint.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/memory/leaky_singleton.h"
#include "base/strings/string_split.h"
#include "zelno-rpc/xds/xds_util.h"

namespace zelno {
namespace rpc {
namespace xds {

DEFINE_int32(mesh_paas_runtime_paas_type, 0,
             "Current PaaS type. 1: COS_PALLIX, 2: WEB_ON_PALLIX, 3: QTV");
DEFINE_string(mesh_paas_web_detection_dirs, "/home/work/conf_deploy,/home/work/kyt",
              "The two directories whose presence tells the web platform apart when the PaaS type "
              "is detected automatically, separated by ','");
DEFINE_string(mesh_host_domain_suffix, "",
              "Internal domain suffix (with its leading dot) cut from host names of the mesh "
              "identity");

const char* PaasTypeDisplayName(int type) {
    switch (type) {
    case PAAS_TYPE_AUTO:
        return "Auto";
    case PAAS_TYPE_PALLIX:
        return "Pallix";
    case PAAS_TYPE_WEB_ON_PALLIX:
        return "WebOnPallix";
    case PAAS_TYPE_QTV:
        return "QTV";
    }
    return "Unknown(PaasType)";
}

std::string PaasEnv::Describe() const {
    std::ostringstream os;
    os << "{PaasEnv paas_type=" << static_cast<int>(paas_type) << " hostname=" << hostname
       << " idc=" << idc << " host_ip=" << host_ip << " container_id=" << container_id
       << " main_port=" << main_port << " ingress_port=" << ingress_port
       << " egress_port=" << egress_port << " admin_port=" << admin_port << " app=" << app
       << " lidc=" << lidc << " az=" << az << " env=" << env << " product_line=" << product_line
       << " labels={Labels";
    for (const auto& label : labels) {
        os << " " << label.first << "=" << label.second;
    }
    os << "} mesh_pod=" << mesh_pod << " mesh_namespace=" << mesh_namespace
       << " cluster=" << cluster << "}";
    return os.str();
}

bool EnvContains(const std::string& name, const std::string& target) {
    return PaasRuntime::EnvOf(name, "").find(target) != std::string::npos;
}

std::string StripDomainSuffix(const std::string& host_name) {
    const std::string& suffix = FLAGS_mesh_host_domain_suffix;
    if (!suffix.empty() && host_name.size() >= suffix.size() &&
        host_name.compare(host_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return host_name.substr(0, host_name.size() - suffix.size());
    }
    return host_name;
}

PaasRuntime* PaasRuntime::Instance() { return base::get_leaky_singleton<PaasRuntime>(); }

std::string PaasRuntime::EnvOf(const std::string& name, const std::string& default_value) {
    const char* value = getenv(name.c_str());
    return value == nullptr ? default_value : std::string(value);
}

PaasRuntime::PaasRuntime() : _paas_type(PAAS_TYPE_AUTO), _is_initialized(false) {
    _var_env.expose("mesh_paas_runtime_current_env");
    if (Init() < 0) {
        LOG(ERROR) << "[xds] Fail to initialize PaaS runtime";
    }
}

int PaasRuntime::Init() {
    if (_is_initialized) {
        LOG(INFO) << "[xds] PaaS runtime has been initialized already";
        return 0;
    }
    const int32_t type = FLAGS_mesh_paas_runtime_paas_type;
    if (type < PAAS_TYPE_AUTO || type > PAAS_TYPE_QTV) {
        LOG(ERROR) << "[xds] The specified PaaS type " << type << " is illegal";
        return -1;
    }
    if (type != PAAS_TYPE_AUTO) {
        _paas_type = static_cast<PaasType>(type);
    } else {
        LOG(INFO) << "[xds] Detect PaaS type automatically, recommend you to specify an explicit "
                     "PaaS type";
        if (!AutoDetectEnv()) {
            LOG(ERROR) << "[xds] Fail to detect PaaS type automatically";
            return -1;
        }
        LOG(INFO) << "[xds] Detected PaaS type: " << PaasTypeDisplayName(_paas_type);
    }
    LOG(INFO) << "[xds] Collecting environments...";
    CollectEnv();
    const std::string text = _env.Describe();
    LOG(INFO) << "[xds] Collected environments: " << text;
    _var_env.set_value("%s", text.c_str());
    _is_initialized = true;
    LOG(INFO) << "[xds] PaaS runtime initialize by PaaS type " << PaasTypeDisplayName(_paas_type)
              << " successfully";
    return 0;
}

bool PaasRuntime::AutoDetectEnv() {
    if (getenv("KUBERNETES_APP") != nullptr) {
        _paas_type = PAAS_TYPE_QTV;
        return true;
    }
    if (EnvContains("CORVEX_INSTANCE_TAGS", "conf_token") &&
        EnvContains("CORVEX_INSTANCE_TAGS", "conf_deploy_dir")) {
        _paas_type = PAAS_TYPE_WEB_ON_PALLIX;
        return true;
    }
    std::vector<std::string> dirs;
    base::SplitString(FLAGS_mesh_paas_web_detection_dirs, ',', &dirs);
    bool all_exist = !dirs.empty();
    for (const std::string& dir : dirs) {
        if (dir.empty() || !base::DirectoryExists(base::FilePath(dir))) {
            all_exist = false;
            break;
        }
    }
    if (all_exist) {
        _paas_type = PAAS_TYPE_WEB_ON_PALLIX;
        return true;
    }
    if (getenv("CORVEX_INSTANCE_TAGS") != nullptr) {
        _paas_type = PAAS_TYPE_PALLIX;
        return true;
    }
    return false;
}

namespace {

// Splits a ','-separated list and hands each trimmed piece to `take` with the prefix table; a
// later piece overrides an earlier one.
void AssignByPrefix(const std::string& list,
                    const std::vector<std::pair<const char*, std::string*>>& table) {
    if (list.empty()) {
        return;
    }
    std::vector<std::string> pieces;
    base::SplitString(list, ',', &pieces);
    for (const std::string& piece : pieces) {
        for (const auto& entry : table) {
            const std::string prefix = entry.first;
            if (piece.compare(0, prefix.size(), prefix) == 0) {
                *entry.second = piece.substr(prefix.size());
                break;
            }
        }
    }
}

}  // namespace

void PaasRuntime::CollectEnv() {
    _env.paas_type = _paas_type;
    _env.hostname = StripDomainSuffix(EnvOf("HOSTNAME", base::my_hostname()));
    const size_t dot = _env.hostname.rfind('.');
    if (dot != std::string::npos) {
        _env.idc = _env.hostname.substr(dot + 1);
    }
    _env.host_ip = EnvOf("CORVEX_HOST_IP", "");
    _env.container_id = EnvOf("CORVEX_CONTAINER_ID", "");
    if (_paas_type == PAAS_TYPE_QTV) {
        _env.main_port = EnvOf("MAIN_PORT", "");
        _env.ingress_port = EnvOf("ENVOY_INGRESS_PORT", "");
        _env.egress_port = EnvOf("ENVOY_EGRESS_PORT", "");
        _env.admin_port = EnvOf("ENVOY_ADMIN_PORT", "");
        ResetAdminPortIfNecessary();
        _env.app = EnvOf("KUBERNETES_APP", "");
        _env.lidc = EnvOf("KUBERNETES_LIDC", "");
        _env.az = EnvOf("KUBERNETES_AZ", "");
        _env.env = EnvOf("KUBERNETES_ENV", "");
        _env.product_line = EnvOf("KUBERNETES_RES_ACCOUNT", "");
        _env.labels.emplace("qtv_app", _env.app);
        _env.labels.emplace("qtv_lidc", _env.lidc);
        _env.labels.emplace("qtv_az", _env.az);
        _env.labels.emplace("qtv_env", _env.env);
        _env.mesh_pod = EnvOf("KUBERNETES_POD_NAME", "");
        _env.mesh_namespace = EnvOf("KUBERNETES_NAMESPACE", "");
    } else {
        AssignByPrefix(EnvOf("CORVEX_INSTANCE_PORTS", ""),
                       {{"main=", &_env.main_port},
                        {"envoy_ingress=", &_env.ingress_port},
                        {"envoy_egress=", &_env.egress_port},
                        {"envoy_admin=", &_env.admin_port}});
        ResetAdminPortIfNecessary();
        AssignByPrefix(EnvOf("CORVEX_INSTANCE_TAGS", ""), {{"application=", &_env.app},
                                                          {"isp=", &_env.lidc},
                                                          {"platform=", &_env.env},
                                                          {"productline=", &_env.product_line}});
        _env.az.clear();
        _env.labels.emplace("app", _env.app);
        _env.labels.emplace("lidc", _env.lidc);
        _env.labels.emplace("env", _env.env);
        _env.mesh_pod = EnvOf("CORVEX_CONTAINER_ID", "");
        _env.mesh_namespace = EnvOf("CORVEX_NAMESPACE", "corvex");
    }
    _env.cluster = _env.app;
}

bool PaasRuntime::ResetAdminPortIfNecessary() {
    if (!_env.admin_port.empty()) {
        return false;
    }
    const std::string ranges = EnvOf("CORVEX_RESOURCE_PORT_RANGE", "");
    if (ranges.empty()) {
        return false;
    }
    _env.admin_port = std::to_string(FindMinPortFromPortRanges(ranges));
    return true;
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
