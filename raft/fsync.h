// The one way the storage flushes a file to disk, and the flush of a directory that makes names
// created, renamed or removed in it durable.

#pragma once

#include <string>

#include <gflags/gflags_declare.h>

namespace raft {

DECLARE_bool(raft_use_fsync_rather_than_fdatasync);

// fsync(fd), or fdatasync(fd) when raft_use_fsync_rather_than_fdatasync is false. 0, or -1 with
// errno. A failure means the data may be lost: callers report it, never retry it into success.
int raft_fsync(int fd);

// Opens the directory at path and fsyncs it. 0, or -1 with errno (the open's or the sync's).
int raft_sync_directory(const std::string& path);

}  // namespace raft
