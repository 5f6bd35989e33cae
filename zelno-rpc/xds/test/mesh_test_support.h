// The process-wide xDS-lite manager of the mesh tests, fed by one local configuration file per
// process: the built-in pages and the naming channels only know the process-wide manager.

#pragma once

#include <stdlib.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "zelno-rpc/xds/xds_lite_manager.h"
#include "zelno-rpc/xds/xds_manager.h"
#include "zelno-rpc/xds/xds_source_local_file.h"

namespace zelno {
namespace rpc {
namespace xds {
namespace testing {

// A scratch directory of this process (removed by the tests that fill it, not here).
inline const std::string& MeshTestDir() {
    static const std::string dir = [] {
        char dir_template[] = "/tmp/mesh_test_XXXXXX";
        return std::string(mkdtemp(dir_template) != nullptr ? dir_template : "/tmp");
    }();
    return dir;
}

// Replaces the configuration file at once, so the poller never reads half a file. The pause
// keeps two writes from sharing one modification time.
inline bool WriteMeshConfiguration(const std::string& json) {
    const std::string file = MeshTestDir() + "/xds.json";
    usleep(20000);
    const std::string tmp = file + ".tmp";
    std::ofstream(tmp) << json;
    return rename(tmp.c_str(), file.c_str()) == 0;
}

// Writes `json` and starts the process-wide manager on it when it is not running yet; its status.
inline XdsErrorCode StartProcessXdsLite(const std::string& json) {
    WriteMeshConfiguration(json);
    FLAGS_force_enable_xds_manager = true;
    FLAGS_xds_config_source = "local";
    FLAGS_xds_local_file = MeshTestDir() + "/xds.json";
    FLAGS_wait_istio_xds_config_timeout_ms = 3000;
    return XdsLiteManager::Instance()->XdsStatus();
}

// A zns answer for the naming service's mock directory `dir`: service `name` with one server on
// loopback `port` carrying `tag`.
inline void WriteZnsMock(const std::string& dir, const std::string& name, int port,
                         const std::string& tag = std::string()) {
    std::ofstream(dir + "/" + name)
        << "{\"service_name\":\"" << name << "\",\"instance\":[{\"service_name\":\"" << name
        << "\",\"host_name\":\"h\",\"host_ip\":\"127.0.0.1\",\"host_ip_uint\":0,\"tag\":\""
        << tag << "\",\"port\":" << port << "}]}";
}

}  // namespace testing
}  // namespace xds
}  // namespace rpc
}  // namespace zelno
