#include "zelno-rpc/periodic_naming_service.h"

#include <errno.h>
#include <stdlib.h>

#include <gflags/gflags.h>

#include "base/errno.h"
#include "base/logging.h"
#include "zelno-rpc/naming_service_plugin.h"
#include "zelno-rpc/reloadable_flags.h"
#include "zthread/types.h"
#include "zthread/zthread.h"

DEFINE_int32(ns_access_interval, 5, "Wait so many seconds before next access to naming service");
DEFINE_bool(use_xds_lite, false, "Use xds_lite protocol to get mesh config");

namespace zelno {
namespace rpc {

namespace {

const bool ns_access_interval_validated =
    RegisterFlagValidatorOrDie(&FLAGS_ns_access_interval, NonNegativeInteger);

}  // namespace

PeriodicNamingService::~PeriodicNamingService() {}

int PeriodicNamingService::GetServiceConf(const char* service_name,
                                          std::vector<ServerNode>* servers,
                                          std::map<std::string, std::string>* service_conf) {
    return GetServers(service_name, servers);
}

int PeriodicNamingService::GetMeshConf(const char* service_name,
                                       std::vector<ServerNode>* servers,
                                       const MeshConf** mesh_conf) {
    *mesh_conf = nullptr;
    return GetServers(service_name, servers);
}

int PeriodicNamingService::RunNamingService(const char* full_service_name,
                                            NamingServiceActions* actions) {
    if (getenv("USE_XDS_LITE") != nullptr) {
        FLAGS_use_xds_lite = true;
    }
    std::string service_name(full_service_name);
    if (Init(&service_name) != 0) {
        LOG(ERROR) << "NamingService initialize failed, the full service name is "
                   << full_service_name;
        return -1;
    }
    std::vector<ServerNode> servers;
    std::map<std::string, std::string> service_conf;
    bool ever_reset = false;
    for (;;) {
        const MeshConf* mesh_conf = nullptr;
        const bool uses_xds_lite = FLAGS_use_xds_lite;
        int rc;
        if (uses_xds_lite) {
            rc = GetMeshConf(service_name.c_str(), &servers, &mesh_conf);
        } else {
            service_conf.clear();
            rc = GetServiceConf(service_name.c_str(), &servers, &service_conf);
        }
        if (rc == 0) {
            actions->ResetServers(servers);
            // A failed fetch reports no configuration: an empty one would switch mesh channels
            // off on a transient failure.
            if (uses_xds_lite) {
                actions->ResetMeshConf(mesh_conf);
            } else {
                actions->ResetServiceConf(service_conf);
            }
        } else if (!ever_reset) {
            // The first-batch wait must end, with ENODATA.
            servers.clear();
            actions->ResetServers(servers);
        }
        std::vector<std::shared_ptr<NamingServicePlugin>> plugins;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            plugins.reserve(_plugins.size());
            for (const auto& entry : _plugins) {
                plugins.push_back(entry.second);
            }
        }
        for (const std::shared_ptr<NamingServicePlugin>& plugin : plugins) {
            if (plugin != nullptr) {
                plugin->Process(servers);
            }
        }
        if (zthread_stopped(zthread_self())) {
            VLOG(99) << "Quit NamingServiceThread=" << zthread_self();
            return 0;
        }
        const int64_t interval_s = FLAGS_ns_access_interval;
        const uint64_t sleep_us = interval_s > 0 ? static_cast<uint64_t>(interval_s) * 1000000 : 0;
        if (zthread_usleep(sleep_us > 1000 ? sleep_us : 1000) < 0) {
            if (errno == ESTOP) {
                VLOG(99) << "Quit NamingServiceThread=" << zthread_self();
                return 0;
            }
            PLOG(ERROR) << "Fail to sleep";
            return -1;
        }
        servers.clear();
        ever_reset = true;
    }
}

std::shared_ptr<NamingServicePlugin> PeriodicNamingService::GetOrNewPlugin(
    const std::string& plugin_name, const std::string& service_name) {
    std::lock_guard<std::mutex> guard(_mutex);
    auto it = _plugins.find(plugin_name);
    if (it != _plugins.end()) {
        return it->second;
    }
    const NamingServicePlugin* prototype =
        NamingServicePluginExtension()->Find(plugin_name.c_str());
    if (prototype == nullptr) {
        LOG(ERROR) << "NamingServicePlugin type not found:" << plugin_name;
        return nullptr;
    }
    std::shared_ptr<NamingServicePlugin> plugin(prototype->New());
    if (plugin == nullptr) {
        return nullptr;
    }
    plugin->SetServiceName(service_name.c_str());
    _plugins[plugin_name] = plugin;
    return plugin;
}

}  // namespace rpc
}  // namespace zelno
