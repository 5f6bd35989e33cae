// A fixture for tests of the in-memory file system mounted through the real kernel by the
// path-based layer. They need root and /dev/fuse, and skip elsewhere; every mount is taken down
// when the test ends, even when it failed half-way.

#pragma once

#include <fcntl.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/test/memory_filesystem.h"
#include "fuselib/test/mounted_filesystem.h"

namespace fuselib_test {

// A POSIX record lock of type on length bytes from start (0: to the end of the file).
inline struct flock LockRange(short type, off_t start, off_t length) {
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

class MemoryMountTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why = MountedFilesystem::WhyNotMountable();
        if (!why.empty()) GTEST_SKIP() << why;
        fs_.reset(new MemoryFilesystem());
    }

    // Replaces the file system (and takes down a mount of the old one).
    void UseFilesystem(const MemoryFilesystem::Options& options) {
        mounted_.reset();
        fs_.reset(new MemoryFilesystem(options));
    }

    // Mounts fs_ with the arguments of fuse_new() after the program name; null when that failed.
    MountedFilesystem* Mount(std::vector<std::string> args = {},
                             MountedFilesystem::Loop loop = MountedFilesystem::Loop::kMulti) {
        mounted_.reset();
        MountedFilesystem::Options options;
        options.loop = loop;
        options.args = std::move(args);
        mounted_.reset(new MountedFilesystem(fs_->operations(), fs_.get(), options));
        if (!mounted_->Start()) return nullptr;
        return mounted_.get();
    }

    // The path of name below the mount point.
    std::string P(const std::string& name) const { return mounted_->path(name); }

    // fs_ is declared first, so that it outlives the mount that serves it.
    std::unique_ptr<MemoryFilesystem> fs_;
    std::unique_ptr<MountedFilesystem> mounted_;
};

}  // namespace fuselib_test
