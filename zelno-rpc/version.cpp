#include "zelno-rpc/version.h"

#include <ostream>

#include "base/last_changed_revision.h"
#include "zvar/passive_status.h"

namespace zelno {
namespace rpc {

std::string VersionInfo::Revision() { return base::last_changed_revision(); }

std::string VersionInfo::MeshVersion() { return "5.0.15"; }

std::string VersionInfo::XDSVersion() {
    return Revision() + "/" + MeshVersion() + "/Clean/RELEASE/OpenSSL";
}

namespace {

void PrintRevision(std::ostream& os, void*) { os << base::last_changed_revision(); }

}  // namespace
}  // namespace rpc
}  // namespace zelno

// Exposed while the process starts; every program that links the library pulls this object in by
// the symbol below (see CMakeLists.txt).
extern "C" {
zvar::PassiveStatus<std::string>* zelno_rpc_revision_exposed =
    new zvar::PassiveStatus<std::string>("rpc_revision", zelno::rpc::PrintRevision, nullptr);
}
