#include "zelno-rpc/shared_load_balancer.h"

#include <errno.h>
#include <stdio.h>

#include <new>
#include <sstream>

#include <gflags/gflags.h>

#include "base/logging.h"
#include "proto/mesh/xds_lite.pb.h"
#include "protobuf-json/src/json_to_pb.h"
#include "zelno-rpc/channel_options.h"
#include "zelno-rpc/controller.h"
#include "zelno-rpc/daza_rododurod.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/naming_service_plugin.h"
#include "zelno-rpc/policy/dynamic_timeout_policy.h"
#include "zelno-rpc/policy/passive_healthy_checker.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/timeout_policy.h"

DEFINE_bool(show_lb_in_vars, false, "Describe LoadBalancers in vars");
DEFINE_bool(wlb_policy_degradation, false, "Weighted LoadBalancers policy degradation");

namespace zelno {
namespace rpc {

namespace {

const bool show_lb_in_vars_validated =
    RegisterFlagValidatorOrDie(&FLAGS_show_lb_in_vars, PassValidate);

// Numbers exposed holders: "_load_balancer_0", "_load_balancer_1", ...
std::atomic<int> g_lb_counter(0);

// The naming URL schemes whose channels keep call metrics.
const char* const kGoldIndicatorSchemes[] = {"zns://", "zns_without_mesh://", "http://",
                                             "remotefile://", "file://"};

}  // namespace

SharedLoadBalancer::SharedLoadBalancer()
    : _lb(nullptr),
      _weight_sum(0),
      _timeout_policy(nullptr),
      _gold_indicator(nullptr),
      _exposed(false),
      _st(DescribeLB, this),
      _user_specified_channel_id(false) {}

SharedLoadBalancer::~SharedLoadBalancer() {
    _st.hide();
    if (_ns_plugin != nullptr && _lb != nullptr) {
        _ns_plugin->RemoveLoadBalancer(_lb, _user_specified_channel_id, _channel_id);
    }
    if (_lb != nullptr) {
        _lb->Destroy();
        _lb = nullptr;
    }
    delete _timeout_policy;
    delete _gold_indicator;
}

int SharedLoadBalancer::Init(const char* lb_name) {
    const LoadBalancer* prototype = LoadBalancerExtension()->Find(lb_name);
    if (prototype == nullptr) {
        LOG(ERROR) << "Fail to find LoadBalancer by `" << (lb_name != nullptr ? lb_name : "")
                   << "'";
        return -1;
    }
    LoadBalancer* lb = prototype->New();
    if (lb == nullptr) {
        LOG(FATAL) << "Fail to new LoadBalancer";
        return -1;
    }
    _lb = lb;
    if (FLAGS_show_lb_in_vars && !_exposed.load(std::memory_order_relaxed)) {
        ExposeLB();
    }
    return 0;
}

int SharedLoadBalancer::Init(const ChannelOptions* options) {
    if (Init(options->lb_name.c_str()) != 0) {
        return -1;
    }
    if (options->lb_config != nullptr) {
        if (_lb->LoadConfig(options->lb_config.get()) < 0) {
            return -1;
        }
    } else if (!options->lb_config_json.empty()) {
        mesh::LbConfig config;
        std::string error;
        if (!JsonToProtoMessage(options->lb_config_json, &config, &error)) {
            LOG(WARNING) << "parse lb_config_json failed:" << error;
            return -1;
        }
        if (_lb->LoadConfig(&config) < 0) {
            return -1;
        }
    }
    if (options->timeout_policy_config != nullptr) {
        policy::DynamicTimeoutPolicy* timeout_policy =
            new (std::nothrow) policy::DynamicTimeoutPolicy(options->lb_name);
        if (timeout_policy != nullptr) {
            timeout_policy->UpdateConfig(options->timeout_policy_config.get());
            _timeout_policy = timeout_policy;
        }
    }
    // A checker handed over in the options is shared; otherwise one is built from the passive
    // part of healthy_check_config.
    if (options->healthy_checker != nullptr) {
        _healthy_checker = options->healthy_checker;
    } else if (options->healthy_check_config != nullptr &&
               options->healthy_check_config->has_passive_healthy_check_config()) {
        _healthy_checker = std::make_shared<policy::PassiveHealthyChecker>(
            this, &options->healthy_check_config->passive_healthy_check_config());
    }
    _mesh_lifecycle_options = options->mesh_lifecycle_options;
    return 0;
}

int SharedLoadBalancer::InitDazaRododurod(const char* ns_url, const ChannelOptions* options) {
    if (ns_url == nullptr) {
        return 0;
    }
    for (const char* scheme : kGoldIndicatorSchemes) {
        if (strstr(ns_url, scheme) != nullptr) {
            _gold_indicator = new (std::nothrow) DazaRododurod(ns_url, options);
            if (_gold_indicator != nullptr) {
                break;
            }
        }
    }
    return 0;
}

void SharedLoadBalancer::SetMeshState(MeshState state, int32_t mesh_timeout_ms,
                                      const std::string& mesh_lb_name) {
    if (_gold_indicator != nullptr) {
        _gold_indicator->SetMeshState(state, mesh_timeout_ms, mesh_lb_name);
    }
}

int SharedLoadBalancer::SelectServer(LoadBalancer::SelectIn& in, LoadBalancer::SelectOut* out) {
    if (FLAGS_show_lb_in_vars && !_exposed.load(std::memory_order_relaxed)) {
        ExposeLB();
    }
    const bool checks_health = in.controller != nullptr && _healthy_checker != nullptr;
    int rc;
    if (checks_health) {
        if (in.excluded == nullptr) {
            const int max_retry = in.controller->max_retry();
            in.excluded = ExcludedServers::Create(max_retry < RETRY_AVOIDANCE ? max_retry
                                                                              : RETRY_AVOIDANCE);
        }
        out->need_feedback = true;
        if (in.request_type == LoadBalancer::SelectIn::PROBE_REQUEST) {
            rc = _healthy_checker->SelectServer(in, out);
        } else {
            _healthy_checker->OnRpcBegin(in);
            rc = _lb->SelectServer(in, out);
            // A bound plugin wants every result; otherwise the policy's own wish stands.
            if (_ns_plugin != nullptr) {
                out->need_feedback = true;
            }
        }
    } else {
        rc = _lb->SelectServer(in, out);
        if (_ns_plugin != nullptr) {
            out->need_feedback = true;
        }
    }
    if (rc != EHOSTDOWN || in.controller == nullptr ||
        in.controller->is_detached_probe_request()) {
        return rc;
    }
    // No usable server among those not yet tried: any server is better than none.
    in.request_type = in.controller->has_backup_request() ? LoadBalancer::SelectIn::BACKUP_REQUEST
                                                          : LoadBalancer::SelectIn::NORMAL_REQUEST;
    if (in.excluded != nullptr) {
        in.excluded->Clear();
    }
    in.changable_weights = false;
    if (checks_health) {
        _healthy_checker->OnRpcBegin(in);
    }
    return _lb->SelectServer(in, out);
}

void SharedLoadBalancer::Feedback(const LoadBalancer::CallInfo& info) {
    _lb->Feedback(info);
    if (_ns_plugin != nullptr) {
        _ns_plugin->Collect(info, _lb);
    }
    if (_healthy_checker != nullptr) {
        _healthy_checker->Feedback(info);
    }
}

bool SharedLoadBalancer::AddServer(const ServerId& server) {
    if (!_lb->AddServer(server)) {
        return false;
    }
    _weight_sum.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool SharedLoadBalancer::RemoveServer(const ServerId& server) {
    if (!_lb->RemoveServer(server)) {
        return false;
    }
    _weight_sum.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

size_t SharedLoadBalancer::AddServersInBatch(const std::vector<ServerId>& servers) {
    const size_t n = _lb->AddServersInBatch(servers);
    _weight_sum.fetch_add(static_cast<int>(n), std::memory_order_relaxed);
    return n;
}

size_t SharedLoadBalancer::RemoveServersInBatch(const std::vector<ServerId>& servers) {
    const size_t n = _lb->RemoveServersInBatch(servers);
    _weight_sum.fetch_sub(static_cast<int>(n), std::memory_order_relaxed);
    return n;
}

ssize_t SharedLoadBalancer::UpdateServersInBatch(const std::vector<ServerId>& removed,
                                                 const std::vector<ServerId>& added) {
    const ssize_t n = _lb->UpdateServersInBatch(removed, added);
    if (n != 0) {
        _weight_sum.fetch_add(static_cast<int>(n), std::memory_order_relaxed);
    }
    if (_healthy_checker != nullptr) {
        _healthy_checker->UpdateServersInBatch(removed, added);
    }
    return n;
}

bool SharedLoadBalancer::CheckIfTriggerProbe(const Controller* controller) {
    return _lb->CheckIfTriggerProbe(controller);
}

void SharedLoadBalancer::BindNamingServicePlugin(std::shared_ptr<NamingServicePlugin> plugin,
                                                 const ChannelOptions* options) {
    _ns_plugin = std::move(plugin);
    _channel_id = options->channel_id;
    _user_specified_channel_id = options->user_specified_channel_id;
    if (_ns_plugin != nullptr) {
        const mesh::NamingServicePluginConf& conf =
            options->ns_plugin != nullptr ? options->ns_plugin->naming_service_plugin_conf()
                                          : mesh::NamingServicePluginConf::default_instance();
        _ns_plugin->AddLoadBalancer(_lb, _user_specified_channel_id, _channel_id, conf);
    }
}

void SharedLoadBalancer::Describe(std::ostream& os, const DescribeOptions& options) {
    os << "{SharedLoadBalancer";
    if (_lb == nullptr) {
        os << "NULL";
    } else if (options.verbose_level > 4) {
        os << " lb=";
        _lb->Describe(os, options);
    } else {
        os << " type=" << _lb->Name() << " n=" << Weight();
    }
    os << '}';
}

void SharedLoadBalancer::DescribeLB(std::ostream& os, void* arg) {
    DescribeOptions options;
    options.verbose = true;
    options.use_html = false;
    options.verbose_level = 5;
    options.show_class_type = true;
    static_cast<SharedLoadBalancer*>(arg)->Describe(os, options);
}

void SharedLoadBalancer::ExposeLB() {
    {
        std::lock_guard<std::mutex> guard(_st_mutex);
        if (_exposed.load(std::memory_order_relaxed)) {
            return;
        }
        _exposed.store(true, std::memory_order_relaxed);
    }
    char name[32];
    snprintf(name, sizeof(name), "_load_balancer_%d", g_lb_counter.fetch_add(1));
    _st.expose(name);
}

}  // namespace rpc
}  // namespace zelno
