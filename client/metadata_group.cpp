#include "client/metadata_group.h"

#include <errno.h>

#include <string>
#include <vector>

#include "common/config.h"
#include "common/namespace_config.h"
#include "common/raft_tracker.h"

namespace tovrafs {

base::Status find_metadata_group(uint64_t nsid, base::EndPoint* leader, RpcCallOptions* options) {
    NamespaceConfigReadPtr config;
    if (!NamespaceConfigCache::GetInstance()->query(nsid, &config).ok() || !config) {
        return base::Status(EIO, "ns not found");
    }
    scoped_refptr<RaftTracker> tracker = RaftTrackerManager::GetInstance()->get_tracker(
        std::to_string(config->group()), FLAGS_tovrafs_namespace_rg_id);
    if (tracker == nullptr) {
        return base::Status(EIO, "ns not found");
    }
    *options = RpcCallOptions();
    options->backup_addrs = new std::vector<base::EndPoint>;
    tracker->get_addrs(leader, options->backup_addrs);
    return base::Status();
}

}  // namespace tovrafs
