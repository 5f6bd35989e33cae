// The in-memory file system mounted through the real kernel by the path-based layer and used with
// coreutils, system calls, flock(1) and fio. They need root and /dev/fuse, and skip elsewhere;
// every mount is taken down even when a test fails.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse.h"
#include "fuselib/test/log_capture.h"
#include "fuselib/test/memory_filesystem.h"
#include "fuselib/test/memory_mount.h"
#include "fuselib/test/mounted_filesystem.h"
#include "fuselib/test/process_util.h"

namespace {

using fuselib_test::LogCapture;
using fuselib_test::MemoryFilesystem;
using fuselib_test::MountedFilesystem;
using fuselib_test::RunCommand;
using fuselib_test::RunInChild;
using fuselib_test::WaitForChild;
using fuselib_test::WaitFor;

const int kCommandMs = 20000;
const int kFioMs = 240000;
const int kWaitMs = 10000;

bool IsMountPoint(const std::string& dir) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == dir) return true;
    }
    return false;
}

class MountedMemoryTest : public fuselib_test::MemoryMountTest {
protected:
    // Runs a shell command line; returns its standard output and puts its status in *status.
    std::string Sh(const std::string& script, int* status = nullptr) {
        std::string out;
        int res = RunCommand({"sh", "-c", script}, kCommandMs, &out);
        if (status) {
            *status = res;
        } else {
            EXPECT_EQ(0, res) << script;
        }
        return out;
    }

    bool HasHiddenFile() {
        for (auto& name : fs_->List("/")) {
            if (name.compare(0, 12, ".fuse_hidden") == 0) return true;
        }
        return false;
    }
};

TEST_F(MountedMemoryTest, CoreutilsWorkThroughEveryLoop) {
    struct Config {
        MountedFilesystem::Loop loop;
        std::vector<std::string> args;
    } configs[] = {
        {MountedFilesystem::Loop::kSingle, {}},
        {MountedFilesystem::Loop::kMulti, {}},
        // The remembering loop, and the multi-threaded loop with its prune thread.
        {MountedFilesystem::Loop::kSingle, {"-o", "remember=1"}},
        {MountedFilesystem::Loop::kMulti, {"-o", "remember=1"}},
    };
    for (auto& config : configs) {
        SCOPED_TRACE(config.args.empty() ? "forgetting" : "remembering");
        ASSERT_NE(nullptr, Mount(config.args, config.loop));
        std::string m = mounted_->mountpoint();
        Sh("mkdir " + m + "/d && touch " + m + "/d/t && echo hello > " + m + "/d/f");
        EXPECT_EQ("hello\n", Sh("cat " + m + "/d/f"));
        Sh("mv " + m + "/d/f " + m + "/d/g && ln -s g " + m + "/d/l");
        EXPECT_EQ("g\n", Sh("readlink " + m + "/d/l"));
        EXPECT_EQ("hello\n", Sh("cat " + m + "/d/l"));
        EXPECT_EQ("6 644 regular file\n", Sh("stat -c '%s %a %F' " + m + "/d/g"));
        Sh("chmod 600 " + m + "/d/g && truncate -s 2 " + m + "/d/g");
        EXPECT_EQ("2 600\n", Sh("stat -c '%s %a' " + m + "/d/g"));
        EXPECT_EQ("he", Sh("cat " + m + "/d/g"));
        std::string listing = Sh("ls -la " + m + "/d");
        EXPECT_NE(std::string::npos, listing.find(" g\n")) << listing;
        EXPECT_NE(std::string::npos, listing.find(" l -> g\n")) << listing;
        EXPECT_NE(std::string::npos, listing.find(" t\n")) << listing;
        Sh("rm " + m + "/d/l " + m + "/d/t " + m + "/d/g && rmdir " + m + "/d");
        EXPECT_EQ("", Sh("ls -A " + m));
        int status = 0;
        Sh("rmdir " + m + "/missing 2>/dev/null", &status);
        EXPECT_NE(0, status);
        EXPECT_TRUE(fs_->List("/").empty());
        mounted_.reset();
    }
}

TEST_F(MountedMemoryTest, ARemovedOpenFileKeepsAHiddenNameUntilItIsClosed) {
    ASSERT_NE(nullptr, Mount());
    int fd = open(P("open").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_NE(-1, fd) << strerror(errno);
    ASSERT_EQ(4, write(fd, "kept", 4));
    Sh("rm " + P("open"));

    std::string listing = Sh("ls -A " + mounted_->mountpoint());
    EXPECT_EQ(0u, listing.find(".fuse_hidden")) << listing;
    EXPECT_EQ(12u + 16u + 1u, listing.size()) << listing;
    char data[8] = {};
    EXPECT_EQ(4, pread(fd, data, sizeof(data), 0));
    EXPECT_STREQ("kept", data);

    close(fd);
    EXPECT_TRUE(WaitFor([&] { return !HasHiddenFile(); }, kWaitMs)) << "removed at the last release";
    EXPECT_EQ("", Sh("ls -A " + mounted_->mountpoint()));
}

TEST_F(MountedMemoryTest, BsdLocksAreEnforcedBetweenOpenFiles) {
    ASSERT_NE(nullptr, Mount());
    ASSERT_EQ(0, fs_->WriteFile("/locked", "x"));
    int fd1 = open(P("locked").c_str(), O_RDWR);
    int fd2 = open(P("locked").c_str(), O_RDWR);
    ASSERT_NE(-1, fd1);
    ASSERT_NE(-1, fd2);
    EXPECT_EQ(0, flock(fd1, LOCK_EX));
    EXPECT_EQ(-1, flock(fd2, LOCK_EX | LOCK_NB));
    EXPECT_EQ(EWOULDBLOCK, errno);
    EXPECT_NE(0, RunCommand({"flock", "-n", P("locked"), "true"}, kCommandMs));
    EXPECT_EQ(0, flock(fd1, LOCK_UN));
    EXPECT_EQ(0, flock(fd2, LOCK_EX | LOCK_NB));
    close(fd2);
    // Closing the holder's last descriptor drops its lock.
    EXPECT_TRUE(WaitFor([&] { return RunCommand({"flock", "-n", P("locked"), "true"}, kCommandMs) == 0; }, kWaitMs));
    close(fd1);
}

// In a child process: the type of the lock that F_GETLK finds on bytes 50 to 60 of path, and its
// owner's pid, as the child's exit status tells them (0 unlocked, 1 the parent's write lock).
int ChildSeesLock(const std::string& path) {
    pid_t parent = getpid();
    return RunInChild(
        [&] {
            int fd = open(path.c_str(), O_RDONLY);
            struct flock fl = fuselib_test::LockRange(F_RDLCK, 50, 11);
            if (fd == -1 || fcntl(fd, F_GETLK, &fl) == -1) return 10;
            if (fl.l_type == F_UNLCK) return 0;
            return fl.l_type == F_WRLCK && fl.l_pid == parent && fl.l_start == 0 && fl.l_len == 100 ? 1 : 11;
        },
        kWaitMs);
}

TEST_F(MountedMemoryTest, RecordLocksAreSeenByOtherProcessesUntilAnyDescriptorCloses) {
    ASSERT_NE(nullptr, Mount());
    ASSERT_EQ(0, fs_->WriteFile("/records", std::string(200, 'r')));
    int fd = open(P("records").c_str(), O_RDWR);
    ASSERT_NE(-1, fd);
    struct flock fl = fuselib_test::LockRange(F_WRLCK, 0, 100);
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &fl)) << strerror(errno);
    EXPECT_EQ(1, ChildSeesLock(P("records")));

    fl.l_type = F_UNLCK;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &fl));
    EXPECT_EQ(0, ChildSeesLock(P("records")));

    // Closing any descriptor of the file drops the process's locks (the flush carries the unlock).
    fl.l_type = F_WRLCK;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &fl));
    int other = open(P("records").c_str(), O_RDONLY);
    ASSERT_NE(-1, other);
    close(other);
    EXPECT_EQ(0, ChildSeesLock(P("records")));
    close(fd);
}

TEST_F(MountedMemoryTest, ConnectionLimitsSetInInitReachTheKernel) {
    std::vector<std::string> words = {"memfs", "-o", "max_background=64,congestion_threshold=48"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    struct fuse_args args = FUSE_ARGS_INIT((int)argv.size(), argv.data());
    struct fuse_conn_info_opts* connection = fuse_parse_conn_info_opts(&args);
    ASSERT_NE(nullptr, connection);
    MemoryFilesystem::Options options;
    options.connection = connection;
    UseFilesystem(options);
    MountedFilesystem* m = Mount();
    if (m) {
        // Any request waits for the answer to INIT.
        struct stat st;
        EXPECT_EQ(0, stat(m->mountpoint().c_str(), &st));
        EXPECT_EQ("64", m->ConnectionFile("max_background"));
        EXPECT_EQ("48", m->ConnectionFile("congestion_threshold"));
    }
    mounted_.reset();
    free(connection);
    fuse_opt_free_args(&args);
    ASSERT_NE(nullptr, m);
}

TEST_F(MountedMemoryTest, FioVerifiesA256MiBFile) {
    if (RunCommand({"sh", "-c", "command -v fio"}, kCommandMs) != 0) GTEST_SKIP() << "fio is not installed";
    ASSERT_NE(nullptr, Mount());
    std::string out;
    int status = RunCommand({"fio", "--name=verify", "--filename=" + P("fio.dat"), "--size=256M", "--bs=1M",
                             "--rw=write", "--ioengine=psync", "--verify=crc32c", "--do_verify=1",
                             "--verify_state_save=0",
                             "--fallocate=none"},
                            kFioMs, &out);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(std::string::npos, out.find("verify: bad")) << out;
    struct stat st;
    ASSERT_EQ(0, stat(P("fio.dat").c_str(), &st));
    EXPECT_EQ(256 << 20, st.st_size);
}

TEST_F(MountedMemoryTest, SubdirModuleShowsADirectoryAtTheRoot) {
    ASSERT_EQ(0, fs_->MakeDirectory("/data"));
    ASSERT_EQ(0, fs_->WriteFile("/data/inside", "from data\n"));
    ASSERT_EQ(0, fs_->WriteFile("/outside", "not shown\n"));
    ASSERT_NE(nullptr, Mount({"-o", "modules=subdir,subdir=/data"}));
    EXPECT_EQ("inside\n", Sh("ls " + mounted_->mountpoint()));
    EXPECT_EQ("from data\n", Sh("cat " + P("inside")));
    Sh("echo new > " + P("made"));
    EXPECT_TRUE(fs_->Exists("/data/made"));
}

TEST_F(MountedMemoryTest, MainServesUntilASignalAndReportsItsEnd) {
    char dir[] = "/tmp/fuselib-main-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string mountpoint = dir;
    ASSERT_EQ(0, fs_->WriteFile("/hello", "from main\n"));
    struct fuse_operations op = fs_->operations();

    pid_t pid = fork();
    if (pid == 0) {
        std::string prog = "memfs";
        std::string foreground = "-f";
        char* argv[] = {&prog[0], &foreground[0], &mountpoint[0], nullptr};
        _exit(fuse_main_real(3, argv, &op, sizeof(op), fs_.get()));
    }
    ASSERT_GT(pid, 0);
    bool mounted = WaitFor([&] { return IsMountPoint(mountpoint); }, kWaitMs);
    std::string out;
    if (mounted) RunCommand({"cat", mountpoint + "/hello"}, kCommandMs, &out);
    kill(pid, SIGINT);
    int status = WaitForChild(pid, kWaitMs);
    if (IsMountPoint(mountpoint)) {
        ADD_FAILURE() << "main left its mount behind";
        umount2(mountpoint.c_str(), MNT_DETACH);
    }
    rmdir(mountpoint.c_str());
    ASSERT_TRUE(mounted);
    EXPECT_EQ("from main\n", out);
    EXPECT_EQ(7, status) << "a signal ends the loop with its number, which main reports as 7";
}

TEST(MainTest, CommandLineErrorsAndVersion) {
    MemoryFilesystem fs;
    struct fuse_operations op = fs.operations();
    auto run = [&](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        return fuse_main_real((int)args.size(), argv.data(), &op, sizeof(op), &fs);
    };
    LogCapture log;
    EXPECT_EQ(2, run({"prog"}));
    EXPECT_TRUE(log.contains("error: no mountpoint specified\n"));
    EXPECT_EQ(1, run({"prog", "/no/such/dir/here"}));
    EXPECT_TRUE(log.contains("fuse: bad mount point `/no/such/dir/here'"));
    EXPECT_EQ(3, run({"prog", "/tmp", "-o", "no_such_option"}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, run({"prog", "--version"}));
    std::string version = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, version.find("FUSE library version 3.9.2\nusing FUSE kernel interface version 7.31\n")) << version;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, run({"prog", "-h"}));
    std::string help = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, help.find("usage: prog [options] <mountpoint>\n\nFUSE options:\n    -h   --help")) << help;
}

}  // namespace
