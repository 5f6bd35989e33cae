// The open file's side of file leases: an append descriptor of a block-mode file takes the file's
// lease at open, holds it while open, and gives it back at close; its changes stop once the
// namespace's leases are older than tovrafs_lease_lifecycle_s or were reported expired.

#include <fcntl.h>

#include "base/logging.h"
#include "client/file_handle.h"
#include "client/lease_manager.h"
#include "common/text_helpers.h"

namespace tovrafs {

bool FileHandle::is_lease_descriptor(int flags) const {
    return _block_mode && (flags == -1 || (flags & O_APPEND) != 0);
}

base::Status FileHandle::acquire_write_lease(const TovraRequestKey& req_key, Attribute* attr) {
    return LeaseManager::GetInstance()->acquire_lease(req_key, attr, this);
}

base::Status FileHandle::release_write_lease(const TovraRequestKey& req_key, int fd) {
    base::Status st = LeaseManager::GetInstance()->release_lease(req_key, this);
    if (!st.ok()) {
        LOG(ERROR) << "release lease failed, req_key: " << req_key << ", fd: " << fd
                   << ", st: " << st;
    } else {
        LOG(INFO) << "release lease success, req_key: " << req_key << ", fd: " << fd
                  << ", st: " << st;
    }
    return st;
}

bool FileHandle::lease_expired(const TovraRequestKey& req_key) const {
    bool expired = false;
    bool checked = false;
    for (const auto& entry : _fd_map) {
        const int flags = entry.second.flags;
        if (!is_lease_descriptor(flags)) {
            continue;
        }
        if (flags == -1) {
            expired = true;
        } else if (!checked) {
            checked = true;
            expired = expired || lease_outdated(req_key.nsid);
        }
    }
    return expired;
}

}  // namespace tovrafs
