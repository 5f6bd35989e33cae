// Real-kernel tests: a small file system is mounted on a temporary directory and used through
// coreutils and system calls. They need root and /dev/fuse, and skip elsewhere.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse_lowlevel.h"
#include "fuselib/test/mounted_filesystem.h"
#include "fuselib/test/process_util.h"
#include "fuselib/test/test_filesystem.h"

namespace {

using fuselib_test::CountFuseDescriptors;
using fuselib_test::ThreadAlive;
using fuselib_test::MountedFilesystem;
using fuselib_test::RunCommand;
using fuselib_test::TestFilesystem;
using fuselib_test::WaitFor;

const int kCommandMs = 10000;
const int kWaitMs = 10000;

class KernelTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why = MountedFilesystem::WhyNotMountable();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Mounts fs_ with options; the mount is taken down when the test ends.
    MountedFilesystem* Mount(MountedFilesystem::Options options) {
        mounted_.reset(new MountedFilesystem(fs_.ops(), &fs_, options));
        if (!mounted_->Start()) return nullptr;
        return mounted_.get();
    }

    std::string Cat(const std::string& path) {
        std::string out;
        EXPECT_EQ(0, RunCommand({"cat", path}, kCommandMs, &out)) << path;
        return out;
    }

    // Unmounts with umount(8) and returns the loop's result.
    int UnmountAndWait() {
        EXPECT_EQ(0, RunCommand({"umount", mounted_->mountpoint()}, kCommandMs));
        int result = -12345;
        EXPECT_TRUE(mounted_->WaitForLoopEnd(kWaitMs, &result)) << "the loop did not end after umount";
        return result;
    }

    TestFilesystem fs_;
    std::unique_ptr<MountedFilesystem> mounted_;
};

TEST_F(KernelTest, ServesCoreutilsAndEndsWithZeroOnUnmount) {
    for (auto loop : {MountedFilesystem::Loop::kSingle, MountedFilesystem::Loop::kMulti}) {
        MountedFilesystem::Options options;
        options.loop = loop;
        MountedFilesystem* m = Mount(options);
        ASSERT_NE(nullptr, m);

        EXPECT_EQ(fs_.content(), Cat(m->path("file3")));
        EXPECT_TRUE(fs_.init_called());
        std::string listing;
        EXPECT_EQ(0, RunCommand({"ls", m->mountpoint()}, kCommandMs, &listing));
        EXPECT_NE(std::string::npos, listing.find("file0\nfile1\n")) << listing;
        EXPECT_NE(std::string::npos, listing.find("file9\n")) << listing;
        EXPECT_NE(0, RunCommand({"cat", m->path("missing")}, kCommandMs));

        // Statistics and opening directories fall back to the library's own answers.
        std::string block_size;
        EXPECT_EQ(0, RunCommand({"stat", "-f", "-c", "%S %l", m->mountpoint()}, kCommandMs, &block_size));
        EXPECT_EQ("512 255\n", block_size);

        EXPECT_EQ(0, UnmountAndWait());
        EXPECT_FALSE(m->IsMounted());
        mounted_.reset();
    }
}

TEST_F(KernelTest, SigtermEndsTheLoopWithTheSignalNumber) {
    // Only the loop's thread may take the signal, as in a file system whose main thread runs it.
    sigset_t termination, old;
    sigemptyset(&termination);
    sigaddset(&termination, SIGHUP);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &termination, &old));

    MountedFilesystem::Options options;
    options.loop_takes_signals = true;
    MountedFilesystem* m = Mount(options);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(0, fuse_set_signal_handlers(m->session()));
    EXPECT_EQ(fs_.content(), Cat(m->path("file0")));

    kill(getpid(), SIGTERM);
    int result = 0;
    EXPECT_TRUE(m->WaitForLoopEnd(kWaitMs, &result));
    EXPECT_EQ(SIGTERM, result);
    EXPECT_TRUE(m->IsMounted()) << "the signal ends the loop, not the mount";
    fuse_remove_signal_handlers(m->session());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(KernelTest, WorkerPoolGrowsForSlowReadsAndShrinksBack) {
    MountedFilesystem::Options options;
    options.config = {0, 1};
    MountedFilesystem* m = Mount(options);
    ASSERT_NE(nullptr, m);

    // Opening goes through the pool too: open everything before reads are held.
    std::vector<int> fds;
    for (int i = 0; i < TestFilesystem::kFileCount; i++) {
        int fd = open(m->path(TestFilesystem::FileName(i)).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd >= 0) fds.push_back(fd);
    }

    fs_.HoldReads();
    std::vector<std::thread> readers;
    std::vector<std::string> results(fds.size());
    for (size_t i = 0; i < fds.size(); i++) {
        readers.emplace_back([&, i] {
            char buf[64];
            ssize_t n = pread(fds[i], buf, sizeof(buf), 0);
            results[i] = n > 0 ? std::string(buf, n) : "error " + std::to_string(errno);
        });
    }
    EXPECT_TRUE(fs_.WaitForHeldReads(10, kWaitMs)) << "ten slow reads were served at once";
    EXPECT_EQ(10u, fs_.read_threads().size()) << "each by a worker of its own";
    fs_.ReleaseReads();
    for (auto& t : readers) t.join();
    for (const auto& r : results) EXPECT_EQ(fs_.content(), r);
    for (int fd : fds) close(fd);

    // With one idle worker allowed, every worker that returns to find another one idle ends.
    std::set<pid_t> workers = fs_.read_threads();
    auto alive = [&] {
        int n = 0;
        for (pid_t tid : workers) n += ThreadAlive(tid) ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return alive() <= 1; }, kWaitMs)) << alive() << " of the read workers still run";
    EXPECT_EQ(0, UnmountAndWait());
}

TEST_F(KernelTest, LargeWritesAreSplicedFromTheDevice) {
    // With the default largest write, which INIT fits to the pipe this process can get (a process
    // without CAP_SYS_RESOURCE cannot grow one past pipe-max-size).
    MountedFilesystem* m = Mount(MountedFilesystem::Options());
    ASSERT_NE(nullptr, m);
    int fd = open(m->path("file1").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (size_t size : {(size_t)getpagesize() + 100, (size_t)256 << 10}) {
        std::string large(size, 'L');
        large[7] = '7';
        large[size - 1] = 'e';
        // A worker whose pipe cannot be had or grown at that moment (a loaded machine) reads the
        // request instead, which is right: a few tries must see the write spliced.
        bool spliced = false;
        for (int attempt = 0; attempt < 5 && !spliced; ++attempt) {
            EXPECT_EQ((ssize_t)large.size(), pwrite(fd, large.data(), large.size(), 0));
            EXPECT_TRUE(large == fs_.last_write()) << size << " bytes written, " << fs_.last_write().size() << " arrived";
            spliced = fs_.last_write_spliced();
        }
        EXPECT_TRUE(spliced) << size;
    }
    EXPECT_EQ(5, pwrite(fd, "small", 5, 0));
    EXPECT_EQ("small", fs_.last_write());
    EXPECT_FALSE(fs_.last_write_spliced());
    close(fd);
    EXPECT_EQ(0, UnmountAndWait());
}

TEST_F(KernelTest, ClonedDescriptorsServeRequests) {
    MountedFilesystem::Options options;
    options.config = {1, 10};
    const int before = CountFuseDescriptors();
    MountedFilesystem* m = Mount(options);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(fs_.content(), Cat(m->path("file5")));
    EXPECT_GE(CountFuseDescriptors(), before + 2) << "the session's descriptor and a worker's clone";
    EXPECT_EQ(0, UnmountAndWait());
    mounted_.reset();
    EXPECT_EQ(before, CountFuseDescriptors()) << "every clone is closed with its worker";
}

}  // namespace
