// CommonXdsLiteWatcher: the bridge from the xDS-lite manager to a naming channel's watcher.

#include "base/logging.h"
#include "zelno-rpc/details/naming_service_thread.h"
#include "zelno-rpc/details/xds_lite.h"
#include "zelno-rpc/xds/xds_lite_manager.h"

namespace zelno {
namespace rpc {
namespace xds {

namespace {
const char kMeshScheme[] = "zns://";
const char kPlainScheme[] = "zns_without_mesh://";
}  // namespace

CommonXdsLiteWatcher::~CommonXdsLiteWatcher() {
    if (_ns_watcher != nullptr && _manager != nullptr) {
        LOG(INFO) << "[xds] remove xds lite manager for " << _ns_name;
        _manager->RemoveWatcher(_ns_name, this);
    }
}

void CommonXdsLiteWatcher::Init(std::string& ns_url, NamingServiceWatcher* ns_watcher,
                                XdsLiteManager* manager) {
    if (ns_url.compare(0, sizeof(kMeshScheme) - 1, kMeshScheme) != 0) {
        return;
    }
    if (manager == nullptr) {
        manager = XdsLiteManager::Instance();
    }
    const XdsErrorCode status = manager->XdsStatus();
    if (status != SUCCESS) {
        if (status != DISABLE_XDS_MANAGER) {
            LOG(WARNING) << "[xds] Fail to init xds lite manager xds_status:"
                         << static_cast<int>(status);
        }
        return;
    }
    _ns_name = ns_url.substr(sizeof(kMeshScheme) - 1);
    _ns_watcher = ns_watcher;
    _manager = manager;
    _manager->AddWatcher(_ns_name, this);
    ns_url = kPlainScheme + _ns_name;
    LOG(INFO) << "[xds] add xds lite manager for " << _ns_name;
}

void CommonXdsLiteWatcher::OnAdded(std::shared_ptr<mesh::MeshServiceDiscoveryInfo> info) {
    if (_ns_watcher != nullptr) {
        MeshConf conf(std::move(info));
        _ns_watcher->OnMeshConfChanged(&conf);
    }
}

void CommonXdsLiteWatcher::OnModified(std::shared_ptr<mesh::MeshServiceDiscoveryInfo> info) {
    OnAdded(std::move(info));
}

void CommonXdsLiteWatcher::OnRemoved(const std::string& zns_name) {
    if (_ns_watcher != nullptr) {
        _ns_watcher->OnMeshConfChanged(nullptr);
    }
}

}  // namespace xds
}  // namespace rpc
}  // namespace zelno
