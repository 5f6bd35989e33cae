#include "raft/fsync.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gflags/gflags.h>

#include "zelno-rpc/reloadable_flags.h"

namespace raft {

DEFINE_bool(raft_use_fsync_rather_than_fdatasync, true,
            "Use fsync rather than fdatasync to flush page cache");
static const bool raft_use_fsync_rather_than_fdatasync_validated =
    zelno::rpc::RegisterFlagValidatorOrDie(&FLAGS_raft_use_fsync_rather_than_fdatasync,
                                           zelno::rpc::PassValidate);

int raft_fsync(int fd) {
    if (FLAGS_raft_use_fsync_rather_than_fdatasync) {
        return fsync(fd);
    }
    return fdatasync(fd);
}

int raft_sync_directory(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // A directory's entries are its data; fsync also covers them on every file system.
    const int rc = fsync(fd);
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return rc;
}

}  // namespace raft
