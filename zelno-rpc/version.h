// The texts that name the framework's build: its source revision and the version of its
// service-mesh client. The revision is also exposed, from program start, as the text metric
// "rpc_revision".

#pragma once

#include <string>

namespace zelno {
namespace rpc {

class VersionInfo {
public:
    // The framework's source revision: 40 lower-case hexadecimal characters fixed at build time.
    static std::string Revision();
    // The version of the service-mesh client: "5.0.15".
    static std::string MeshVersion();
    // Revision(), "/", MeshVersion() and "/Clean/RELEASE/OpenSSL": the build version the mesh
    // discovery client sends to its control plane and the value of the metric "xds_version".
    static std::string XDSVersion();
};

}  // namespace rpc
}  // namespace zelno
