// Mesh-lite discovery through the local sidecar proxy.
//
// MeshConf carries one service's mesh configuration from a naming source through the
// naming-service thread to its watchers; a holder is used by one thread at a time and shares its
// message read-only.
//
// XDSLite asks the sidecar for one service's configuration. The sidecar is found once per process,
// on the first query: from MESH_SIDECAR_ADMIN_ADDRESS, MESH_ZNS_ADDRESS or ENVOY_ADMIN_PORT, or by
// asking the naming agent's HTTP side (127.0.0.1:795) for this pod's sidecar; a background
// user-space thread then polls the sidecar's "/ready" until it answers. Queries made while the
// first check runs wait for it; without a sidecar every query answers SidecarNotFound at once.
// Each XDSLite belongs to one naming source and is used from its thread only.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include <gflags/gflags_declare.h>

#include "proto/mesh/xds_lite.pb.h"

DECLARE_int64(wait_completed_xds_configure_timeout_s);
DECLARE_int32(call_mesh_timeout_ms);

namespace zelno {
namespace rpc {

class Controller;

class MeshConf {
public:
    MeshConf() : _need_reload(false) {}
    // Takes ownership of msdi.
    explicit MeshConf(mesh::MeshServiceDiscoveryInfo* msdi) : _msdi(msdi), _need_reload(false) {}
    explicit MeshConf(std::shared_ptr<mesh::MeshServiceDiscoveryInfo> msdi)
        : _msdi(std::move(msdi)), _need_reload(false) {}

    // Replace the message; the reload mark stays.
    void reset(mesh::MeshServiceDiscoveryInfo* msdi) { _msdi.reset(msdi); }
    void reset(std::shared_ptr<mesh::MeshServiceDiscoveryInfo> msdi) { _msdi = std::move(msdi); }
    // The message or null.
    const std::shared_ptr<mesh::MeshServiceDiscoveryInfo>& msdi() const { return _msdi; }
    bool need_reload() const { return _need_reload; }
    void set_need_reload(bool need_reload) { _need_reload = need_reload; }

private:
    std::shared_ptr<mesh::MeshServiceDiscoveryInfo> _msdi;
    // Set when the configuration changed although its version did not.
    bool _need_reload;
};

// Values of the process-wide wait word.
enum SidecarState {
    None = 0,
    SearchingStartup = 1,
    SearchingForever = 2,
    Ready = 3,
};

class XDSLite {
public:
    enum ErrorCode {
        Success = 0,
        ServiceNotFound = -1,
        SidecarError = -2,
        SidecarNotFound = -3,
        NotModified = -4,
    };

    XDSLite() : _last_recv_incompleted_xds_configure_time_s(0) {}

    // One service's configuration into msdi (meaningful only on Success). 304 and a 307 within
    // wait_completed_xds_configure_timeout_s of the first of a run give NotModified; other
    // statuses below 500 ServiceNotFound; 500 and above or no answer SidecarError.
    ErrorCode Query(const std::string& service_name, const std::string& last_version,
                    mesh::MeshServiceDiscoveryInfo& msdi);
    void ResetLastRecvIncompletedXdsConfigureTime() {
        _last_recv_incompleted_xds_configure_time_s = 0;
    }

    // The process-wide set-up, once.
    static void XDSLiteInit();
    // The first non-empty of MESH_SIDECAR_ADMIN_ADDRESS and MESH_ZNS_ADDRESS, else
    // "127.0.0.1:" and ENVOY_ADMIN_PORT, else "".
    static std::string ResolveSidecarAddrFromEnv();
    // The current state of the search (None before the set-up).
    static SidecarState State();

private:
    int64_t _last_recv_incompleted_xds_configure_time_s;
};

// Asks the sidecar's "/ready" through cntl; true (and the state Ready, waiters woken) on 200.
bool CheckSidecarReady(Controller& cntl);
// Switches to the long search and wakes every waiter.
void StartSidecarSearchingForever();
void* WaitSidecarForever(void* address);
void* FindSidecarFromNamingAgentForever(void*);

}  // namespace rpc
}  // namespace zelno
