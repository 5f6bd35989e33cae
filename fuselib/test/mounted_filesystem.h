// One real FUSE mount of a low-level or a path-based file system on a fresh temporary directory,
// served by a loop in a thread of its own. The destructor takes everything down even when a test failed half-way:
// it detaches the mount, aborts a connection that does not end through
// /sys/fs/fuse/connections/<N>/abort, joins the loop, destroys the session and removes the
// directory. Every wait is bounded.

#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuselib/include/fuse.h"
#include "fuselib/include/fuse_lowlevel.h"

namespace fuselib_test {

class MountedFilesystem {
public:
    enum class Loop { kSingle, kMulti };

    struct Options {
        Loop loop = Loop::kMulti;
        fuse_loop_config config = {0, 10};
        std::vector<std::string> args;  // session (or fuse_new) arguments after the program name
        // The loop thread takes SIGHUP, SIGINT and SIGTERM (the test thread should block them).
        bool loop_takes_signals = false;
    };

    // Empty when this process can make real FUSE mounts, else the reason why not.
    static std::string WhyNotMountable();

    MountedFilesystem(const fuse_lowlevel_ops& ops, void* userdata, Options options);
    // A path-based file system, made with fuse_new(), served with fuse_loop() or fuse_loop_mt(),
    // and taken down with fuse_unmount() and fuse_destroy().
    MountedFilesystem(const fuse_operations& operations, void* private_data, Options options);
    ~MountedFilesystem();
    MountedFilesystem(const MountedFilesystem&) = delete;
    MountedFilesystem& operator=(const MountedFilesystem&) = delete;

    // Mounts and starts the loop. True when the mount shows in /proc/self/mountinfo in time.
    bool Start();

    const std::string& mountpoint() const { return mountpoint_; }
    std::string path(const std::string& name) const { return mountpoint_ + "/" + name; }
    fuse_session* session() const { return session_; }
    // The path-based handle, null for a low-level file system.
    struct fuse* fuse() const { return fuse_; }
    bool IsMounted() const;

    // The first line of the file name of this mount's connection in /sys/fs/fuse/connections
    // (max_background, congestion_threshold, waiting, ...); empty when it cannot be read.
    std::string ConnectionFile(const std::string& name);

    // Waits until the loop has returned. True, with its result, when it did within timeout_ms.
    bool WaitForLoopEnd(int timeout_ms, int* result);

private:
    void RunLoop();
    void AbortConnection();
    // Calls use with the path of the connection's file name, mounting the control file system
    // for the call when use fails without it. Returns what use returned last.
    bool UseConnectionFile(const std::string& name, const std::function<bool(const std::string&)>& use);

    const fuse_lowlevel_ops ops_{};
    const fuse_operations operations_{};
    struct fuse* fuse_ = nullptr;
    const bool high_level_ = false;
    void* const userdata_;
    const Options options_;
    std::string mountpoint_;
    fuse_session* session_ = nullptr;
    unsigned connection_ = 0;  // the mount's device minor, which names its connection
    std::thread loop_;

    std::mutex mutex_;
    std::condition_variable ended_;
    bool loop_ended_ = false;
    int loop_result_ = 0;
};

}  // namespace fuselib_test
