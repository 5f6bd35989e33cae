#include "zelno-rpc/xds/mesh_service_discovery_info_wrapper.h"

#include "base/clock.h"
#include "base/md5.h"

namespace zelno {
namespace rpc {
namespace xds {

MeshServiceDiscoveryInfoWrapper::MeshServiceDiscoveryInfoWrapper(
    MeshServiceDiscoveryInfoPtr& msdi) {
    ResetInstance(msdi);
}

std::string MeshServiceDiscoveryInfoWrapper::GenerateRevision() const {
    std::string bytes;
    if (instance != nullptr) {
        // Partial: a record is hashed whatever its required fields hold.
        instance->SerializePartialToString(&bytes);
    }
    return base::MD5String(bytes);
}

std::string MeshServiceDiscoveryInfoWrapper::GenerateVersion() const {
    return revision + "|" + std::to_string(create_time_us) + "|" + std::to_string(update_time_us);
}

bool MeshServiceDiscoveryInfoWrapper::IsEndPointUpdated(
    const MeshServiceDiscoveryInfoPtr& msdi) const {
    if (instance == nullptr || !instance->has_mesh_endpoint() || msdi == nullptr ||
        !msdi->has_mesh_endpoint()) {
        return false;
    }
    return instance->mesh_endpoint().port() != msdi->mesh_endpoint().port() ||
           instance->mesh_endpoint().ip() != msdi->mesh_endpoint().ip();
}

void MeshServiceDiscoveryInfoWrapper::ResetInstance(MeshServiceDiscoveryInfoPtr& msdi) {
    if (IsEndPointUpdated(msdi)) {
        // The server that lent the checker served the old sidecar endpoint.
        upstream_checker.reset();
    }
    instance = msdi;
    const std::string fresh_revision = GenerateRevision();
    if (update_time_us > 0) {
        if (fresh_revision != revision) {
            update_time_us = base::gettimeofday_us();
            revision = fresh_revision;
        }
    } else {
        update_time_us = base::gettimeofday_us();
        revision = fresh_revision;
    }
    if (create_time_us <= 0) {
        create_time_us = update_time_us;
    }
    version = GenerateVersion();
    if (msdi != nullptr) {
        msdi->set_mesh_version(version);
    }
}

bool MeshServiceDiscoveryInfoWrapper::CheckUpstream() const {
    std::shared_ptr<UpstreamCheckable> checker = upstream_checker.lock();
    return checker != nullptr && checker->CheckUpstream();
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
