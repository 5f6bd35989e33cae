#include "fuselib/test/mounted_filesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fuselib/test/process_util.h"

namespace fuselib_test {
namespace {

const int kMountWaitMs = 5000;
const int kEndWaitMs = 5000;
const char kConnections[] = "/sys/fs/fuse/connections";

// Finds mountpoint among this process's mounts of a FUSE type; *minor is its device minor.
bool find_fuse_mount(const std::string& mountpoint, unsigned* minor) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point != mountpoint) continue;
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 4, "fuse") != 0) continue;
        size_t colon = device.find(':');
        if (colon == std::string::npos) continue;
        *minor = (unsigned)strtoul(device.c_str() + colon + 1, nullptr, 10);
        return true;
    }
    return false;
}

bool write_file(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd == -1) return false;
    bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok;
}

}  // namespace

std::string MountedFilesystem::WhyNotMountable() {
    static const std::string why = []() -> std::string {
        if (geteuid() != 0) return "real FUSE mounts need root";
        int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd == -1) return std::string("/dev/fuse cannot be opened: ") + strerror(errno);
        // A probe mount, made without the library under test.
        char dir[] = "/tmp/fuselib-probe-XXXXXX";
        if (!mkdtemp(dir)) {
            close(fd);
            return std::string("mkdtemp: ") + strerror(errno);
        }
        std::string data = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
        std::string result;
        if (mount("fuselib-probe", dir, "fuse", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
            result = std::string("mount(2) of a FUSE file system fails here: ") + strerror(errno);
        } else {
            close(fd);
            fd = -1;
            umount2(dir, MNT_DETACH);
        }
        if (fd != -1) close(fd);
        rmdir(dir);
        return result;
    }();
    return why;
}

MountedFilesystem::MountedFilesystem(const fuse_lowlevel_ops& ops, void* userdata, Options options)
    : ops_(ops), userdata_(userdata), options_(std::move(options)) {}

MountedFilesystem::MountedFilesystem(const fuse_operations& operations, void* private_data, Options options)
    : operations_(operations), high_level_(true), userdata_(private_data), options_(std::move(options)) {}

bool MountedFilesystem::Start() {
    char dir[] = "/tmp/fuselib-test-XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return false;
    }
    mountpoint_ = dir;

    std::vector<std::string> all = {"fuselib_test"};
    all.insert(all.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    struct fuse_args args = FUSE_ARGS_INIT((int)argv.size(), argv.data());
    if (high_level_) {
        fuse_ = fuse_new(&args, &operations_, sizeof(operations_), userdata_);
        if (fuse_) session_ = fuse_get_session(fuse_);
    } else {
        session_ = fuse_session_new(&args, &ops_, sizeof(ops_), userdata_);
    }
    fuse_opt_free_args(&args);
    if (!session_) {
        ADD_FAILURE() << (high_level_ ? "fuse_new failed" : "fuse_session_new failed");
        return false;
    }
    int mounted = high_level_ ? fuse_mount(fuse_, mountpoint_.c_str()) : fuse_session_mount(session_, mountpoint_.c_str());
    if (mounted != 0) {
        ADD_FAILURE() << "fuse_session_mount on " << mountpoint_ << " failed";
        return false;
    }
    loop_ = std::thread([this] { RunLoop(); });

    if (!WaitFor([this] { return find_fuse_mount(mountpoint_, &connection_); }, kMountWaitMs)) {
        ADD_FAILURE() << mountpoint_ << " never showed in /proc/self/mountinfo";
        return false;
    }
    return true;
}

void MountedFilesystem::RunLoop() {
    if (options_.loop_takes_signals) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    int result;
    fuse_loop_config config = options_.config;
    if (high_level_) {
        result = options_.loop == Loop::kSingle ? fuse_loop(fuse_) : fuse_loop_mt(fuse_, &config);
    } else {
        result = options_.loop == Loop::kSingle ? fuse_session_loop(session_) : fuse_session_loop_mt(session_, &config);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ended_ = true;
    loop_result_ = result;
    ended_.notify_all();
}

bool MountedFilesystem::IsMounted() const {
    unsigned minor;
    return find_fuse_mount(mountpoint_, &minor);
}

bool MountedFilesystem::WaitForLoopEnd(int timeout_ms, int* result) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ended_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return loop_ended_; })) return false;
    if (result) *result = loop_result_;
    return true;
}

bool MountedFilesystem::UseConnectionFile(const std::string& name, const std::function<bool(const std::string&)>& use) {
    std::string file = std::string(kConnections) + "/" + std::to_string(connection_) + "/" + name;
    if (use(file)) return true;
    // The control file system may not be mounted in a container.
    bool mounted_here = mount("fusectl", kConnections, "fusectl", 0, nullptr) == 0;
    bool used = use(file);
    if (mounted_here) umount2(kConnections, MNT_DETACH);
    return used;
}

std::string MountedFilesystem::ConnectionFile(const std::string& name) {
    std::string text;
    UseConnectionFile(name, [&](const std::string& file) {
        std::ifstream in(file);
        return bool(std::getline(in, text));
    });
    return text;
}

void MountedFilesystem::AbortConnection() {
    if (!UseConnectionFile("abort", [](const std::string& file) { return write_file(file, "1"); }))
        ADD_FAILURE() << "could not abort FUSE connection " << connection_;
}

MountedFilesystem::~MountedFilesystem() {
    if (loop_.joinable()) {
        if (!WaitForLoopEnd(0, nullptr)) {
            if (IsMounted()) umount2(mountpoint_.c_str(), MNT_DETACH);
            if (!WaitForLoopEnd(kEndWaitMs, nullptr)) {
                ADD_FAILURE() << "the loop of " << mountpoint_ << " did not end after unmounting; aborting";
                AbortConnection();
                if (!WaitForLoopEnd(kEndWaitMs, nullptr)) {
                    fuse_session_exit(session_);
                    AbortConnection();
                }
            }
        }
        if (WaitForLoopEnd(kEndWaitMs, nullptr)) {
            loop_.join();
        } else {
            // Never destroy a session that a loop still uses.
            ADD_FAILURE() << "the loop of " << mountpoint_ << " could not be ended; leaking it";
            loop_.detach();
            session_ = nullptr;
            fuse_ = nullptr;
        }
    }
    if (fuse_) {
        fuse_unmount(fuse_);
        fuse_destroy(fuse_);
    } else if (session_) {
        fuse_session_unmount(session_);
        fuse_session_destroy(session_);
    }
    if (!mountpoint_.empty()) {
        if (IsMounted()) umount2(mountpoint_.c_str(), MNT_DETACH);
        rmdir(mountpoint_.c_str());
    }
}

}  // namespace fuselib_test
