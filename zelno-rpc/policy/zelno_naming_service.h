// zelno::rpc::policy::ZelnoNamingService ("zns", "zns_without_mesh"): resolves zns names through
// the local naming agent (naming-lib, trevik) into server lists, every naming cycle. The URL text
// behind "zns://" is a list of names joined by --zns_separator, optionally followed by "?" and
// parameters ("revisor", "revisorConf").
//
// The "zns" instance also follows the service mesh while --enable_mesh is on: a process-wide
// client of the sidecar's HTTP endpoint (ZelnoNamingServiceHacker) may redirect a name to the
// sidecar or hand mesh-lite configuration; names carrying the option "mode=mesh" are recognised
// while resolving; GetMeshConf asks the sidecar discovery (XDSLite) for a single name's mesh-lite
// configuration. Counters stop asking the sidecar for a number of cycles after a refusal.
//
// Every instance is used by the one user-space thread of its naming-service thread; the hacker is
// shared by all instances and safe for concurrent calls.

#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "zelno-rpc/channel.h"
#include "zelno-rpc/details/xds_lite.h"
#include "zelno-rpc/periodic_naming_service.h"

class ZnsInput;
class ZnsOutput;

DECLARE_uint64(zns_timeout_ms);
DECLARE_string(zns_separator);
DECLARE_string(zns_local_mock_dir);
DECLARE_bool(zrpc_ignore_zns_status);
DECLARE_bool(enable_zns_safe_query);
DECLARE_bool(enable_mesh);
DECLARE_uint64(zns_hacker_block_times);
DECLARE_int32(zns_xds_lite_block_times);
DECLARE_int32(zns_xds_lite_ignore_mesh_version_times);

namespace zelno {
namespace rpc {
namespace policy {

// The query every zns source makes; switched by --enable_zns_safe_query.
typedef int (*GetInstanceByServiceFunc)(const ZnsInput&, ZnsOutput*, bool);
GetInstanceByServiceFunc CurrentGetInstanceByServiceFunc();

// The process-wide client of the sidecar's "/zns_service_conf" (MESH_ZNS_ADDRESS).
class ZelnoNamingServiceHacker {
public:
    // Sets up the channel when MESH_ZNS_ADDRESS names a local address; otherwise none, for good.
    void Init();
    bool has_channel() const { return _mesh_channel != nullptr; }

    // 0: the name is served by the mesh (one server, the sidecar's address, tagged "MESH", and its
    // configuration under the empty key); 1: mesh-lite configuration entries found; -1: failure.
    int GetServiceConf(const char* service_name, std::vector<ServerNode>* servers,
                       std::map<std::string, std::string>* service_conf);

    // Appends the non-empty pieces of options between delimiters to options_out.
    static void SplitZnsOptions(const std::string& options, char delimiter,
                                std::vector<std::string>& options_out);
    // Reads a name as head, option delimiter, lower-cased option list, tag delimiter, rest; the
    // positions are npos when the name has no option list.
    static void ParseServiceName(const std::string& service_name, size_t& option_prefix_delim_pos,
                                 size_t& tag_delimiter_pos, std::vector<std::string>& options);
    static bool HasMeshZnsOption(const std::string& service_name);
    static void RemoveMeshZnsOption(std::string& service_name);

private:
    std::string _mesh_zns_address;
    std::unique_ptr<Channel> _mesh_channel;
    ChannelOptions _options;
};

// The process-wide hacker, made and initialised on first call.
std::shared_ptr<ZelnoNamingServiceHacker> Hacker();

class ZelnoNamingService : public PeriodicNamingService {
public:
    explicit ZelnoNamingService(bool enable_mesh);
    ~ZelnoNamingService() override;

    // Writes "zns" or "zns_without_mesh".
    void Describe(std::ostream& os, const DescribeOptions& options) const override;
    NamingService* New() const override;
    void Destroy() override;
    const NamingRevisor* GetNamingRevisor() const override { return _revisor.get(); }

    int GetServiceConf(const char* service_name, std::vector<ServerNode>* servers,
                       std::map<std::string, std::string>* service_conf) override;
    int GetMeshConf(const char* service_name, std::vector<ServerNode>* servers,
                    const MeshConf** mesh_conf) override;
    // Every name of the list: 0 when at least one resolved and the revisor did not object.
    int GetServers(const char* service_name, std::vector<ServerNode>* servers) override;
    // Cuts the parameter part off *service_name and sets up the revisor it names; 0 or -1.
    int Init(std::string* service_name) override;

    int InitRevisor(const std::string& service_name, const std::string& revisor,
                    const std::string& revisor_conf);
    // One name, appended to servers: 0 (also with no server) or -1.
    int GetInstanceByService(const char* service_name, std::vector<ServerNode>* servers);
    // True when the new configuration must be reloaded although its version did not change.
    bool checkMeshConfDiff(const std::string& service_name,
                           std::shared_ptr<mesh::MeshServiceDiscoveryInfo> msdi);

    // Cuts *text before its first delimiter and returns what follows ("" and unchanged when the
    // delimiter does not occur).
    static std::string ExtractByDelimiter(std::string* text, char delimiter);
    // The "?" parameters of *service_name (removed from it), percent-decoded.
    static void BuildParamMap(std::string* service_name,
                              std::map<std::string, std::string>* params);
    // Removes duplicates in place, keeping first occurrences.
    static void UniqueServers(std::vector<ServerNode>* servers);

    // For tests: the sidecar discovery this instance asks, and the counters.
    void set_xds_lite(std::shared_ptr<XDSLite> xds_lite) { _xds_lite = std::move(xds_lite); }
    uint32_t block_hacker_times() const { return _block_hacker_times; }
    int32_t block_xds_lite_times() const { return _block_xds_lite_times; }

private:
    // The answer for one name from the mock directory: 0, -2 (unparsable file) or 1 (no file).
    int GetZnsOutputLocally(const std::string& name, ZnsOutput* output);

    uint32_t _block_hacker_times;
    int32_t _block_xds_lite_times;
    bool _is_mesh_mode;
    std::map<std::string, std::string> _service_conf;
    std::shared_ptr<ZelnoNamingServiceHacker> _hacker;
    bool _enable_mesh;
    MeshConf _last_mesh_conf;
    std::unique_ptr<NamingRevisor> _revisor;
    int32_t _xds_lite_ignore_mesh_version_times;
    std::shared_ptr<XDSLite> _xds_lite;
};

}  // namespace policy
}  // namespace rpc
}  // namespace zelno
