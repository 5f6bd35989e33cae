// MeshServiceDiscoveryInfoWrapper: the stored discovery record of one announced service with its
// content revision (MD5 of the record's binary form), the times it was first announced and last
// changed, the version text consumers compare ("<revision>|<create_us>|<update_us>", also written
// into the record's mesh_version) and the upstream checker a local server lent for the service.
//
// No lock of its own: the xDS-lite manager calls it under its configuration lock. The record is
// shared with watchers once stored and is not changed afterwards.

#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "zelno-rpc/xds/xds_lite_records.h"

namespace zelno {
namespace rpc {
namespace xds {

struct MeshServiceDiscoveryInfoWrapper {
    // Takes the service's first record (see ResetInstance).
    explicit MeshServiceDiscoveryInfoWrapper(MeshServiceDiscoveryInfoPtr& msdi);

    // Takes a new record of the same service: drops the checker when the sidecar endpoint moved,
    // renews revision and update time only when the content changed, and writes the version into
    // msdi's mesh_version (so a record rebuilt with the same content carries the old text).
    void ResetInstance(MeshServiceDiscoveryInfoPtr& msdi);
    // 32 lower-case hexadecimal digits of the MD5 of the current record's binary form.
    std::string GenerateRevision() const;
    std::string GenerateVersion() const;
    // True when both records have a mesh endpoint and they differ in ip or port.
    bool IsEndPointUpdated(const MeshServiceDiscoveryInfoPtr& msdi) const;
    // The lent checker's answer; false when none was lent or its owner is gone.
    bool CheckUpstream() const;

    MeshServiceDiscoveryInfoPtr instance;
    int64_t create_time_us = 0;
    int64_t update_time_us = 0;
    std::string revision;
    std::string version;
    std::weak_ptr<UpstreamCheckable> upstream_checker;
};

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
