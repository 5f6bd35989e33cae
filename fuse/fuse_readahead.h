// Kernel readahead of the mount. The kernel reads ahead on a FUSE mount by the readahead size of
// the mount's backing device (/sys/class/bdi/<major:minor>/read_ahead_kb); the client prefers
// whole blocks, so shortly after mounting the size is raised to the wanted value when the kernel's
// is smaller. It is never lowered. Needs write access to sysfs; without it the mount keeps the
// kernel's value and only a log line tells.

#pragma once

#include <string>

namespace tovrafs {

// Schedules fuse_apply_readahead_config_in_background with copies of its arguments to run
// 2000 ms from now in a background zthread; returns at once. readahead_kb is in KiB.
void fuse_apply_readahead_config(const std::string& fuse_sub_type, const std::string& mountpoint,
                                 unsigned long readahead_kb);

// Finds this program's mount (file-system type "fuse." + fuse_sub_type) whose mount point resolves
// to the same path as mountpoint in /proc/self/mountinfo and raises its device's readahead to
// readahead_kb when it is smaller. Every failure is a log line; nothing is returned.
void fuse_apply_readahead_config_in_background(const std::string& fuse_sub_type,
                                               const std::string& mountpoint,
                                               unsigned long readahead_kb);

// The same over another mount table and sysfs root ("/proc/self/mountinfo" and
// "/sys/class/bdi/" above), so that tests can stand in for the kernel's files.
void fuse_apply_readahead_config_from(const std::string& mountinfo_path, const std::string& bdi_root,
                                      const std::string& fuse_sub_type, const std::string& mountpoint,
                                      unsigned long readahead_kb);

}  // namespace tovrafs
