// The open file's side of file leases: an append descriptor of a block-mode file takes the file's
// lease at open, holds it while open, and gives it back at close; its changes stop once the
// namespace's leases are older than tovrafs_lease_lifecycle_s or were reported expired.

#include <fcntl.h>

#include <algorithm>

#include "base/logging.h"
#include "client/file_handle.h"
#include "client/lease_manager.h"
#include "common/rpc_call.h"
#include "common/text_helpers.h"
#include "common/zthread_runner.h"

namespace tovrafs {

bool FileHandle::is_lease_descriptor(int flags) const {
    return _block_mode && (flags == -1 || (flags & O_APPEND) != 0);
}

base::Status FileHandle::acquire_write_lease(const TovraRequestKey& req_key, Attribute* attr) {
    return LeaseManager::GetInstance()->acquire_lease(req_key, attr, this);
}

namespace {

// A lease whose release failed is asked for again in the background, with a growing pause, for
// about ten minutes: no descriptor holds it any more, and the renewals would keep it alive (and
// every other client out of the file) for as long as the mount lives.
const int kMaxReleaseRetries = 60;

unsigned release_retry_delay_ms(int attempt) {
    const int64_t step = std::max<int64_t>(FLAGS_retry_interval_ms, 1);
    const int64_t most = std::max<int64_t>(FLAGS_max_retry_interval_ms, step);
    return static_cast<unsigned>(std::min(step * attempt, most));
}

void retry_release(const FileHandlePtr& handle, const TovraRequestKey& req_key, int fd,
                   int attempt) {
    delay_execute(release_retry_delay_ms(attempt), [handle, req_key, fd, attempt]() {
        base::Status st = LeaseManager::GetInstance()->release_lease(req_key, handle.get());
        if (st.ok()) {
            LOG(INFO) << "release lease success, req_key: " << req_key << ", fd: " << fd
                      << ", st: " << StatusText(st) << ", attempts: " << attempt + 1;
            return;
        }
        if (attempt >= kMaxReleaseRetries) {
            LOG(ERROR) << "give up releasing lease, req_key: " << req_key << ", fd: " << fd
                       << ", st: " << StatusText(st) << ", attempts: " << attempt + 1;
            return;
        }
        LOG(WARNING) << "release lease failed again, req_key: " << req_key << ", fd: " << fd
                     << ", st: " << StatusText(st) << ", attempts: " << attempt + 1;
        retry_release(handle, req_key, fd, attempt + 1);
    });
}

}  // namespace

void FileHandle::release_write_lease(const TovraRequestKey& req_key, int fd) {
    base::Status st = LeaseManager::GetInstance()->release_lease(req_key, this);
    if (st.ok()) {
        LOG(INFO) << "release lease success, req_key: " << req_key << ", fd: " << fd
                  << ", st: " << StatusText(st);
        return;
    }
    LOG(ERROR) << "release lease failed, req_key: " << req_key << ", fd: " << fd
               << ", st: " << StatusText(st);
    retry_release(FileHandlePtr(this), req_key, fd, 1);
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
