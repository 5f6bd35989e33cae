// Server: what a server shows about itself. The metric variables under the server's prefix, kept
// by one derived-variables zthread per running server; the process-wide texts of the registered
// extensions; the version text; the tab bar of the built-in pages; and the registration of the
// built-in services.

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include <gflags/gflags.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include "base/class_name.h"
#include "base/clock.h"
#include "base/logging.h"
#include "zelno-rpc/acceptor.h"
#include "zelno-rpc/builtin/bad_method_service.h"
#include "zelno-rpc/builtin/bad_server_service.h"
#include "zelno-rpc/builtin/builtin_service_extension.h"
#include "zelno-rpc/builtin/channels_service.h"
#include "zelno-rpc/builtin/config_dump_service.h"
#include "zelno-rpc/builtin/connections_service.h"
#include "zelno-rpc/builtin/flags_service.h"
#include "zelno-rpc/builtin/get_favicon_service.h"
#include "zelno-rpc/builtin/get_js_service.h"
#include "zelno-rpc/builtin/health_service.h"
#include "zelno-rpc/builtin/ids_service.h"
#include "zelno-rpc/builtin/list_service.h"
#include "zelno-rpc/builtin/mesh_service_discovery_service.h"
#include "zelno-rpc/builtin/xds_blacklist_service.h"
#include "zelno-rpc/builtin/prometheus_metrics_service.h"
#include "zelno-rpc/builtin/protobufs_service.h"
#include "zelno-rpc/builtin/rpcz_service.h"
#include "zelno-rpc/builtin/dir_service.h"
#include "zelno-rpc/builtin/hotspots_service.h"
#include "zelno-rpc/builtin/index_service.h"
#include "zelno-rpc/builtin/pprof_service.h"
#include "zelno-rpc/builtin/threads_service.h"
#include "zelno-rpc/builtin/version_service.h"
#include "zelno-rpc/builtin/vlog_service.h"
#include "zelno-rpc/builtin/sockets_service.h"
#include "zelno-rpc/builtin/status_service.h"
#include "zelno-rpc/builtin/tabbed.h"
#include "zelno-rpc/builtin/vars_service.h"
#include "zelno-rpc/builtin/zthreads_service.h"
#include "zelno-rpc/compress.h"
#include "zelno-rpc/details/malloc_extension.h"
#include "zelno-rpc/details/method_status.h"
#include "zelno-rpc/global.h"
#include "zelno-rpc/version.h"
#include "zelno-rpc/extension.h"
#include "zelno-rpc/protocol.h"
#include "zelno-rpc/server.h"
#include "zelno-rpc/simple_data_pool.h"
#include "zelno-rpc/socket.h"
#include "zelno-rpc/ulp_service.h"
#include "zelno-rpc/zhead_service.h"
#include "zthread/zthread.h"
#include "zvar/passive_status.h"
#include "zvar/timeval_output.h"
#include "zvar/variable.h"
#include "zvar/vector.h"

namespace zelno {
namespace rpc {

DEFINE_string(customized_server_prefix, "", "Customized ServicePrefix");
DEFINE_bool(server_info_contains_ip, false, "Default server info no contains ip");
DEFINE_bool(enable_threads_service, false, "Enable /threads");
DEFINE_bool(enable_dir_service, false, "Enable /dir");
DEFINE_string(builtin_services_help_url, "/index?as_more",
              "Address of the help page on built-in services, the last item of the tab bar");

namespace {

void PrintSupportedLB(std::ostream& os, void*) { LoadBalancerExtension()->List(os, ' '); }

void PrintSupportedNS(std::ostream& os, void*) { NamingServiceExtension()->List(os, ' '); }

void PrintSupportedProtocols(std::ostream& os, void*) {
    std::vector<Protocol> protocols;
    ListProtocols(&protocols);
    for (size_t i = 0; i < protocols.size(); ++i) {
        if (i != 0) {
            os << ' ';
        }
        os << (protocols[i].name != nullptr ? protocols[i].name : "(null)");
    }
}

void PrintSupportedCompressions(std::ostream& os, void*) {
    std::vector<CompressHandler> handlers;
    ListCompressHandler(&handlers);
    for (size_t i = 0; i < handlers.size(); ++i) {
        if (i != 0) {
            os << ' ';
        }
        os << (handlers[i].name != nullptr ? handlers[i].name : "(null)");
    }
}

// No CPU profiler is linked into this build.
void PrintEnabledProfilers(std::ostream& os, void*) {
    if (GetProfilingMallocType() != NOT_ENABLED) {
        os << "heap" << GetProfilingMallocHintMessage() << ' ';
    }
    os << "contention";
}

void PrintXdsVersion(std::ostream& os, void*) { os << VersionInfo::XDSVersion(); }

struct ProcessWideVariables {
    ProcessWideVariables()
        : load_balancer("rpc_load_balancer", PrintSupportedLB, nullptr),
          naming_service("rpc_naming_service", PrintSupportedNS, nullptr),
          protocols("rpc_protocols", PrintSupportedProtocols, nullptr),
          compressions("rpc_compressions", PrintSupportedCompressions, nullptr),
          profilers("rpc_profilers", PrintEnabledProfilers, nullptr),
          xds_version("xds_version", PrintXdsVersion, nullptr) {}
    zvar::PassiveStatus<std::string> load_balancer;
    zvar::PassiveStatus<std::string> naming_service;
    zvar::PassiveStatus<std::string> protocols;
    zvar::PassiveStatus<std::string> compressions;
    zvar::PassiveStatus<std::string> profilers;
    zvar::PassiveStatus<std::string> xds_version;
};

// Exposed at program start and kept to its end.
ProcessWideVariables* const s_process_wide_variables = new ProcessWideVariables;

timeval GetUptime(void* arg) {
    const int64_t elapsed_us = base::cpuwide_time_us() - *static_cast<int64_t*>(arg);
    timeval tv;
    tv.tv_sec = elapsed_us / 1000000L;
    tv.tv_usec = elapsed_us % 1000000L;
    return tv;
}

void PrintStartTime(std::ostream& os, void* arg) {
    const time_t start = static_cast<Server*>(arg)->last_start_time();
    struct tm local;
    localtime_r(&start, &local);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y/%m/%d-%H:%M:%S", &local);
    os << buf;
}

int32_t GetConnectionCount(void* arg) {
    ServerStatistics stat;
    static_cast<Server*>(arg)->GetStat(&stat);
    return static_cast<int32_t>(stat.connection_count);
}

int32_t GetServiceCount(void* arg) {
    ServerStatistics stat;
    static_cast<Server*>(arg)->GetStat(&stat);
    return stat.user_service_count;
}

int32_t GetBuiltinServiceCount(void* arg) {
    ServerStatistics stat;
    static_cast<Server*>(arg)->GetStat(&stat);
    return stat.builtin_service_count;
}

zvar::Vector<unsigned, 2> GetSessionLocalDataCount(void* arg) {
    zvar::Vector<unsigned, 2> v;
    SimpleDataPool* pool = static_cast<Server*>(arg)->session_local_data_pool();
    if (pool != nullptr) {
        const SimpleDataPool::Stat s = pool->stat();
        v[0] = s.ncreated - s.nfree;
        v[1] = s.nfree;
    }
    return v;
}

// The built-in services in their order; each page joins this list when it is built. A factory
// gives a new service (owned by the caller) or null when it cannot.
struct BuiltinServiceEntry {
    const char* name;  // the name in the failure message
    google::protobuf::Service* (*create)(Server* server);
    const bool* condition;  // null: always
};

template <typename T>
google::protobuf::Service* MakeService(Server*) {
    return new T;
}

template <typename T>
google::protobuf::Service* MakeServiceOfServer(Server* server) {
    return new T(server);
}

// Pages built by other issues join at their places in this order.
std::vector<BuiltinServiceEntry> BuiltinServiceTable() {
    return {
        {"StatusService", MakeService<StatusService>, nullptr},
        {"VarsService", MakeService<VarsService>, nullptr},
        {"ConnectionsService", MakeService<ConnectionsService>, nullptr},
        {"FlagsService", MakeService<FlagsService>, nullptr},
        {"RpczService", MakeService<RpczService>, nullptr},
        {"HotspotsService", MakeService<HotspotsService>, nullptr},
        {"IndexService", MakeService<IndexService>, nullptr},
        {"VersionService", MakeServiceOfServer<VersionService>, nullptr},
        {"HealthService", MakeService<HealthService>, nullptr},
        {"ProtobufsService", MakeServiceOfServer<ProtobufsService>, nullptr},
        {"BadMethodService", MakeService<BadMethodService>, nullptr},
        {"BadServerService", MakeService<BadServerService>, nullptr},
        {"ListService", MakeServiceOfServer<ListService>, nullptr},
        {"MetricsService", MakeService<PrometheusMetricsService>, nullptr},
        {"ThreadsService", MakeService<ThreadsService>, &FLAGS_enable_threads_service},
        {"VLogService", MakeService<VLogService>, nullptr},
        {"PProfService", MakeService<PProfService>, nullptr},
        {"DirService", MakeService<DirService>, &FLAGS_enable_dir_service},
        {"ZthreadsService", MakeService<ZthreadsService>, nullptr},
        {"IdsService", MakeService<IdsService>, nullptr},
        {"SocketsService", MakeService<SocketsService>, nullptr},
        {"GetFaviconService", MakeService<GetFaviconService>, nullptr},
        {"GetJsService", MakeService<GetJsService>, nullptr},
        // Service-mesh pages.
        {"ChannelsService", MakeService<ChannelsService>, nullptr},
        {"MeshServiceDiscoveryService", MakeService<MeshServiceDiscoveryService>, nullptr},
        {"XdsBlackListService", MakeService<XdsBlackListService>, nullptr},
        {"ConfigDumpService", MakeService<ConfigDumpService>, nullptr},
    };
}

}  // namespace

std::string Server::ServerPrefix() const {
    if (!FLAGS_customized_server_prefix.empty()) {
        return FLAGS_customized_server_prefix;
    }
    char buf[128];
    if (FLAGS_server_info_contains_ip) {
        snprintf(buf, sizeof(buf), "%s_%s", "rpc_server",
                 base::endpoint2str(_listen_addr).c_str());
    } else {
        snprintf(buf, sizeof(buf), "%s_%d", "rpc_server", _listen_addr.port);
    }
    return buf;
}

void Server::GetStat(ServerStatistics* stat) const {
    stat->connection_count = 0;
    if (_am != nullptr) {
        stat->connection_count += _am->ConnectionCount();
    }
    if (_internal_am != nullptr) {
        stat->connection_count += _internal_am->ConnectionCount();
    }
    stat->user_service_count =
        static_cast<int>(_fullname_service_map.size()) - _virtual_service_count -
        _builtin_service_count;
    stat->builtin_service_count = _builtin_service_count;
}

void* Server::UpdateDerivedVars(void* arg) {
    Server* server = static_cast<Server*>(arg);
    int64_t start_us = base::cpuwide_time_us();
    const std::string prefix = server->ServerPrefix();

    server->_nerror.expose_as(prefix, "error", zvar::DISPLAY_ON_ALL);
    server->_nerror_per_second.expose_as(prefix, "error_qps", zvar::DISPLAY_ON_ALL);
    zvar::PassiveStatus<timeval> uptime_st(prefix, "uptime", GetUptime, &start_us);
    zvar::PassiveStatus<std::string> start_time_st(PrintStartTime, server);
    start_time_st.expose_as(prefix, "start_time", zvar::DISPLAY_ON_ALL);
    zvar::PassiveStatus<int32_t> nconn_st(prefix, "connection_count", GetConnectionCount, server);
    zvar::PassiveStatus<int32_t> nservice_st(prefix, "service_count", GetServiceCount, server);
    zvar::PassiveStatus<int32_t> nbuiltin_service_st(prefix, "builtin_service_count",
                                                     GetBuiltinServiceCount, server);
    std::unique_ptr<zvar::PassiveStatus<zvar::Vector<unsigned, 2>>> session_local_data_st;
    if (server->session_local_data_pool() != nullptr) {
        session_local_data_st.reset(new zvar::PassiveStatus<zvar::Vector<unsigned, 2>>(
            prefix, "session_local_data_count", GetSessionLocalDataCount, server));
        session_local_data_st->set_vector_names("using,free");
    }

    std::string mprefix = prefix;
    for (MethodMap::iterator it = server->_method_map.begin(); it != server->_method_map.end();
         ++it) {
        const MethodProperty& mp = it->second;
        // An idl alias shares the status of its full-name entry, which exposes it.
        if (mp.is_builtin_service || mp.status == nullptr || !mp.own_method_status) {
            continue;
        }
        mprefix.resize(prefix.size());
        mprefix.push_back('_');
        std::string underscored;
        zvar::to_underscored_name(&underscored, mp.method->full_name());
        mprefix.append(underscored);
        mp.status->Expose(mprefix);
    }
    if (server->options().zhead_service != nullptr) {
        server->options().zhead_service->Expose(prefix);
    }
    if (server->options().ulp_service != nullptr) {
        server->options().ulp_service->Expose(prefix);
    }

    std::vector<SocketId> conns;
    std::vector<SocketId> internal_conns;
    int64_t last_time = base::gettimeofday_us();
    bool last_did_not_sleep = false;
    while (true) {
        const int64_t sleep_us = 1000000L + last_time - base::gettimeofday_us();
        if (sleep_us >= 1000L) {
            if (zthread_usleep(sleep_us) != 0) {
                if (errno != ESTOP) {
                    PLOG(ERROR) << "Fail to sleep";
                }
                break;
            }
            last_did_not_sleep = false;
        } else if (last_did_not_sleep) {
            LOG(WARNING) << "UpdateDerivedVars is too busy!";
            last_did_not_sleep = false;
        } else {
            last_did_not_sleep = true;
        }
        last_time = base::gettimeofday_us();
        if (server->_am != nullptr) {
            server->_am->ListConnections(&conns);
        } else {
            conns.clear();
        }
        if (server->_internal_am != nullptr) {
            server->_internal_am->ListConnections(&internal_conns);
        } else {
            internal_conns.clear();
        }
        const int64_t now_ms = base::cpuwide_time_ms();
        for (const std::vector<SocketId>* list : {&conns, &internal_conns}) {
            for (SocketId id : *list) {
                SocketUniquePtr ptr;
                if (Socket::Address(id, &ptr) == 0) {
                    ptr->UpdateStatsEverySecond(now_ms);
                }
            }
        }
    }
    return nullptr;
}

void Server::GenerateVersionIfNeeded() {
    if (!_version.empty()) {
        return;
    }
    int extra_count = (_options.zhead_service != nullptr) + (_options.ulp_service != nullptr) +
                      (_options.rtmp_service != nullptr);
    _version.reserve((_fullname_service_map.size() + extra_count) * 20);
    for (ServiceMap::const_iterator it = _fullname_service_map.begin();
         it != _fullname_service_map.end(); ++it) {
        if (it->second.is_builtin_service || it->second.restful_map != nullptr ||
            it->second.service == nullptr) {
            continue;
        }
        if (!_version.empty()) {
            _version.push_back('+');
        }
        _version.append(base::demangle(typeid(*it->second.service).name()));
    }
    if (_options.zhead_service != nullptr) {
        if (!_version.empty()) {
            _version.push_back('+');
        }
        _version.append(base::demangle(typeid(*_options.zhead_service).name()));
    }
    if (_options.ulp_service != nullptr) {
        if (!_version.empty()) {
            _version.push_back('+');
        }
        _version.append(base::demangle(typeid(*_options.ulp_service).name()));
    }
}

void Server::PrintTabsBody(std::ostream& os, const char* current_tab_name) const {
    os << "<ul class='tabs-menu'>\n";
    if (_tab_info_list != nullptr) {
        for (size_t i = 0; i < _tab_info_list->size(); ++i) {
            const TabInfo& info = (*_tab_info_list)[i];
            os << "<li id='" << info.path << '\'';
            if (current_tab_name != nullptr && info.tab_name == current_tab_name) {
                os << " class='current'";
            }
            os << '>' << info.tab_name << "</li>\n";
        }
    }
    os << "<li id='" << FLAGS_builtin_services_help_url << "' class='help'>?</li>\n</ul>\n"
       << "<div style='height:40px;'></div>";
}

int Server::AddBuiltinService(google::protobuf::Service* service) {
    ServiceOptions options;
    options.ownership = SERVER_OWNS_SERVICE;
    bool registered = false;
    const int rc = AddServiceInternal(service, true, options, &registered);
    if (rc != 0 && !registered) {
        // A refusal after registration (the tab step) has deleted it through RemoveService.
        delete service;
    }
    return rc;
}

int Server::AddBuiltinServices() {
    for (const BuiltinServiceEntry& entry : BuiltinServiceTable()) {
        if (entry.condition != nullptr && !*entry.condition) {
            continue;
        }
        if (AddBuiltinService(entry.create(this)) != 0) {
            LOG(ERROR) << "Fail to add " << entry.name;
            return -1;
        }
    }
    std::vector<std::unique_ptr<google::protobuf::Service>> extensions =
        BuiltinServiceExtension::Instance()->Get();
    for (std::unique_ptr<google::protobuf::Service>& service : extensions) {
        const std::string name =
            service != nullptr ? base::demangle(typeid(*service).name()) : "(null)";
        if (service == nullptr || AddBuiltinService(service.release()) != 0) {
            LOG(ERROR) << "Fail to add " << name;
            return -1;
        }
    }
    return 0;
}

}  // namespace rpc
}  // namespace zelno
