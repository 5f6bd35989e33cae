// The mesh's environment: MeshEnvInit turns the single variable MESH_CONFIG ("mode|address") into
// the variables the mesh code reads, and the address checks that keep sidecar traffic on the host.

#pragma once

#include <string>

namespace zelno {
namespace rpc {

// Mode "sidecar" (any case): USE_XDS_LITE=true, MESH_SIDECAR_ADMIN_ADDRESS=address, no
// MESH_ISTIO_ADDR. Mode "sidecarless": MESH_ISTIO_ADDR=address, neither of the others. Anything
// else, or no MESH_CONFIG, changes nothing. It calls setenv, so it runs once, during static
// initialisation before any thread exists; later calls do nothing.
void MeshEnvInit();
// The work of MeshEnvInit, done again on every call (for tests; not thread-safe).
void ApplyMeshConfigFromEnvironment();

// True for an address on this host: an IPv4 loopback address, "localhost" or "[::1]", each with
// an optional ":port", or a "unix:" socket path. Sidecars and the naming agent's HTTP side must
// be local: what they answer decides where every call goes.
bool IsLocalSidecarAddress(const std::string& address);

}  // namespace rpc
}  // namespace zelno
