// zelno::rpc::PeriodicNamingService: turns a one-shot fetch of a server list (a host name to
// resolve, a file to download, an agent to ask) into a running naming source. RunNamingService
// fetches, reports the list and the service configuration to the naming-service thread, sleeps
// --ns_access_interval seconds and repeats until its user-space thread is stopped. A concrete
// source supplies GetServers (and, where it has them, the configuration fetches and Init).
//
// It also keeps the source's naming plugins, one per kind, made on the first request of a shared
// load balancer and shown every fetched list.
//
// Thread safety: the loop runs in the naming thread's user-space thread only; GetOrNewPlugin may
// be called from any thread.

#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelno-rpc/naming_service.h"

namespace zelno {
namespace rpc {

class NamingServicePlugin;

class PeriodicNamingService : public NamingService {
public:
    ~PeriodicNamingService() override;

    // The polling loop. 0 when the thread is stopped; -1 when Init fails or a sleep fails for
    // another reason than a stop. A failed first fetch reports an empty list (so the first-batch
    // wait ends); a failed later fetch keeps the last list and reports no configuration.
    int RunNamingService(const char* service_name, NamingServiceActions* actions) override;

    // The list and the service configuration; the base fetches the list only. 0 on success.
    virtual int GetServiceConf(const char* service_name, std::vector<ServerNode>* servers,
                               std::map<std::string, std::string>* service_conf);
    // The list and the mesh configuration; the base sets *mesh_conf to null and fetches the list.
    virtual int GetMeshConf(const char* service_name, std::vector<ServerNode>* servers,
                            const MeshConf** mesh_conf);
    // Appends the current servers to the empty vector; 0 on success, non-zero on failure.
    virtual int GetServers(const char* service_name, std::vector<ServerNode>* servers) = 0;
    // Called once before the first fetch; may rewrite the name every later fetch gets. Non-zero
    // gives up. The base changes nothing and returns 0.
    virtual int Init(std::string* service_name) { return 0; }

    // The plugin of kind `plugin_name` for this source, made on first request with
    // SetServiceName(service_name); null (logged) when the kind is not registered.
    std::shared_ptr<NamingServicePlugin> GetOrNewPlugin(const std::string& plugin_name,
                                                        const std::string& service_name);

private:
    std::unordered_map<std::string, std::shared_ptr<NamingServicePlugin>> _plugins;
    std::mutex _mutex;
};

}  // namespace rpc
}  // namespace zelno
