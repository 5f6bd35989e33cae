// What POSIX asks of a file system, checked on the in-memory file system through the real kernel
// and the path-based layer: name lengths, times, device numbers, inode numbers and link counts,
// blocking locks and their interrupts, and permissions for other users (set in forked children)
// with and without default_permissions, allow_other and allow_root. They need root and /dev/fuse,
// and skip elsewhere.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utime.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/test/memory_mount.h"
#include "fuselib/test/process_util.h"

namespace {

using fuselib_test::ErrnoOf;
using fuselib_test::MemoryFilesystem;
using fuselib_test::RunAsUser;
using fuselib_test::RunInChild;
using fuselib_test::WaitFor;
using fuselib_test::WaitForChild;

const int kWaitMs = 10000;
const uid_t kUser = 1000;
const gid_t kGroup = 1000;
const gid_t kOtherGroup = 2000;

class MemoryPosixTest : public fuselib_test::MemoryMountTest {
protected:
    struct stat Stat(const std::string& name) {
        struct stat st;
        memset(&st, 0, sizeof(st));
        EXPECT_EQ(0, lstat(P(name).c_str(), &st)) << name << ": " << strerror(errno);
        return st;
    }
    void Create(const std::string& name, mode_t mode = 0644) {
        int fd = open(P(name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
        ASSERT_NE(-1, fd) << name << ": " << strerror(errno);
        close(fd);
    }
    // Runs body as kUser, in group kGroup and also in kOtherGroup; returns its result.
    int AsUser(const std::function<int()>& body) {
        return RunAsUser(kUser, kGroup, {kGroup, kOtherGroup}, body, kWaitMs);
    }
};

bool Later(const struct timespec& after, const struct timespec& before) {
    return after.tv_sec > before.tv_sec || (after.tv_sec == before.tv_sec && after.tv_nsec > before.tv_nsec);
}

TEST_F(MemoryPosixTest, NamesLongerThan255BytesAreRefused) {
    ASSERT_NE(nullptr, Mount());
    std::string longest(255, 'n');
    std::string too_long(256, 'n');
    Create(longest);
    EXPECT_EQ(-1, open(P(too_long).c_str(), O_CREAT | O_WRONLY, 0644));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ(-1, mkdir(P(too_long).c_str(), 0755));
    EXPECT_EQ(ENAMETOOLONG, errno);
    struct stat st;
    EXPECT_EQ(-1, stat(P(too_long).c_str(), &st));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ(-1, rename(P(longest).c_str(), P(too_long).c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ(0, stat(P(longest).c_str(), &st));
}

TEST_F(MemoryPosixTest, ChangesMoveTheTimesPosixNames) {
    // Attributes are read anew every time, so that each name shows what the file system holds.
    ASSERT_NE(nullptr, Mount({"-o", "attr_timeout=0"}));
    ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
    ASSERT_EQ(0, mkdir(P("e").c_str(), 0755));
    Create("d/f");
    Create("d/linked");
    ASSERT_EQ(0, link(P("d/linked").c_str(), P("d/other").c_str()));
    struct Case {
        const char* what;
        std::function<int()> change;
        std::vector<std::string> modified;  // modification and change time move
        // The change time must move; a renamed file is looked at by its old and its new name.
        std::vector<std::pair<std::string, std::string>> changed;
    } cases[] = {
        {"create", [&] { return ErrnoOf(mknod(P("d/new").c_str(), S_IFREG | 0644, 0)); }, {"d"}, {}},
        {"mkdir", [&] { return ErrnoOf(mkdir(P("d/sub").c_str(), 0755)); }, {"d"}, {}},
        {"symlink", [&] { return ErrnoOf(symlink("f", P("d/sym").c_str())); }, {"d"}, {}},
        {"link", [&] { return ErrnoOf(link(P("d/f").c_str(), P("e/f2").c_str())); }, {"e"}, {{"d/f", "d/f"}}},
        {"rename within", [&] { return ErrnoOf(rename(P("d/new").c_str(), P("d/renamed").c_str())); }, {"d"},
         {{"d/new", "d/renamed"}}},
        {"rename across", [&] { return ErrnoOf(rename(P("d/renamed").c_str(), P("e/moved").c_str())); },
         {"d", "e"}, {{"d/renamed", "e/moved"}}},
        {"unlink", [&] { return ErrnoOf(unlink(P("d/other").c_str())); }, {"d"}, {{"d/linked", "d/linked"}}},
        {"rmdir", [&] { return ErrnoOf(rmdir(P("d/sub").c_str())); }, {"d"}, {}},
        {"chmod", [&] { return ErrnoOf(chmod(P("d/f").c_str(), 0600)); }, {}, {{"d/f", "d/f"}}},
        {"chown", [&] { return ErrnoOf(chown(P("d/f").c_str(), 0, kGroup)); }, {}, {{"d/f", "d/f"}}},
        {"truncate", [&] { return ErrnoOf(truncate(P("d/f").c_str(), 10)); }, {"d/f"}, {}},
        {"write", [&] {
             int fd = open(P("d/f").c_str(), O_WRONLY | O_CLOEXEC);
             int err = ErrnoOf(pwrite(fd, "x", 1, 0));
             close(fd);
             return err;
         }, {"d/f"}, {}},
        {"utimens", [&] {
             struct timespec times[2] = {{1000, 0}, {UTIME_OMIT, UTIME_OMIT}};
             return ErrnoOf(utimensat(AT_FDCWD, P("d/f").c_str(), times, 0));
         }, {}, {{"d/f", "d/f"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<struct stat> before;
        for (auto& name : c.modified) before.push_back(Stat(name));
        for (auto& names : c.changed) before.push_back(Stat(names.first));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(0, c.change());
        size_t i = 0;
        for (auto& name : c.modified) {
            struct stat after = Stat(name);
            EXPECT_TRUE(Later(after.st_mtim, before[i].st_mtim)) << name << " modification time";
            EXPECT_TRUE(Later(after.st_ctim, before[i].st_ctim)) << name << " change time";
            i++;
        }
        for (auto& names : c.changed) {
            EXPECT_TRUE(Later(Stat(names.second).st_ctim, before[i].st_ctim)) << names.second << " change time";
            i++;
        }
    }
    EXPECT_EQ(1000, Stat("d/f").st_atim.tv_sec) << "utimens set the access time";
}

TEST_F(MemoryPosixTest, SpecialFilesKeepTheirDeviceNumbers) {
    ASSERT_NE(nullptr, Mount());
    ASSERT_EQ(0, mknod(P("char").c_str(), S_IFCHR | 0600, makedev(1, 3))) << strerror(errno);
    ASSERT_EQ(0, mknod(P("block").c_str(), S_IFBLK | 0600, makedev(7, 42)));
    ASSERT_EQ(0, mknod(P("fifo").c_str(), S_IFIFO | 0600, 0));
    struct stat st = Stat("char");
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(makedev(1, 3), st.st_rdev);
    st = Stat("block");
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(makedev(7, 42), st.st_rdev);
    st = Stat("fifo");
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0u, st.st_rdev);
}

TEST_F(MemoryPosixTest, HardLinksShareOneInodeNumberAndLinkCount) {
    ASSERT_NE(nullptr, Mount({"-o", "attr_timeout=0"}));
    Create("a");
    Create("unrelated");
    ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
    ino_t ino = Stat("a").st_ino;
    EXPECT_NE(ino, Stat("unrelated").st_ino);
    ASSERT_EQ(0, link(P("a").c_str(), P("b").c_str()));
    ASSERT_EQ(0, link(P("a").c_str(), P("d/c").c_str()));
    for (auto name : {"a", "b", "d/c"}) {
        EXPECT_EQ(ino, Stat(name).st_ino) << name;
        EXPECT_EQ(3u, Stat(name).st_nlink) << name;
    }
    ASSERT_EQ(0, unlink(P("a").c_str()));
    ASSERT_EQ(0, rename(P("b").c_str(), P("d/b").c_str()));
    for (auto name : {"d/b", "d/c"}) {
        EXPECT_EQ(ino, Stat(name).st_ino) << name << ": inode numbers stay with the file";
        EXPECT_EQ(2u, Stat(name).st_nlink) << name;
    }
    EXPECT_EQ(3u, Stat("d").st_nlink + 1) << "a directory counts its own links";
    ASSERT_EQ(0, mkdir(P("d/sub").c_str(), 0755));
    EXPECT_EQ(3u, Stat("d").st_nlink) << "and one more for each subdirectory";
}

TEST_F(MemoryPosixTest, RenamingAFileOntoAnotherOfItsNamesChangesNothing) {
    ASSERT_NE(nullptr, Mount({"-o", "attr_timeout=0"}));
    Create("a");
    ASSERT_EQ(0, link(P("a").c_str(), P("b").c_str()));
    // An open target is usually hidden away before a rename replaces it; not when it is the same file.
    int fd = open(P("b").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(-1, fd);
    EXPECT_EQ(0, rename(P("a").c_str(), P("b").c_str()));
    EXPECT_EQ(2u, Stat("a").st_nlink);
    EXPECT_EQ(2u, Stat("b").st_nlink);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), fs_->List("/"));
    struct stat st;
    EXPECT_EQ(0, fstat(fd, &st)) << "the open name is still known: " << strerror(errno);
    close(fd);
}

// Blocking locks through the kernel: a child process blocks on a lock the test holds; it gets the
// lock when the test lets go, or EINTR when a signal interrupts it.
class BlockingLockTest : public MemoryPosixTest, public testing::WithParamInterface<bool> {
protected:
    enum class Kind { kFlock, kRecord };

    void SetUp() override {
        MemoryPosixTest::SetUp();
        if (IsSkipped()) return;
        MemoryFilesystem::Options options;
        options.forward_interrupts = GetParam();
        UseFilesystem(options);
        ASSERT_NE(nullptr, Mount());
        Create("locked");
        holder_ = open(P("locked").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE(-1, holder_);
    }
    void TearDown() override {
        if (holder_ != -1) close(holder_);
    }

    static int Lock(Kind kind, int fd, bool wait, short type) {
        if (kind == Kind::kFlock) return flock(fd, (type == F_UNLCK ? LOCK_UN : LOCK_EX) | (wait ? 0 : LOCK_NB));
        struct flock fl = fuselib_test::LockRange(type, 10, 20);
        return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
    }

    // Starts a child that waits for the lock and exits with 0 once it has it, or with errno.
    pid_t StartWaiter(Kind kind) {
        std::string path = P("locked");
        pid_t pid = fork();
        if (pid == 0) {
            // Without SA_RESTART, so that an interrupted lock request returns EINTR.
            struct sigaction sa;
            memset(&sa, 0, sizeof(sa));
            sa.sa_handler = [](int) {};
            sigaction(SIGUSR2, &sa, nullptr);
            int fd = open(path.c_str(), O_RDWR);
            if (fd == -1) _exit(100);
            if (Lock(kind, fd, false, F_WRLCK) == 0) _exit(101);
            _exit(Lock(kind, fd, true, F_WRLCK) == 0 ? 0 : errno);
        }
        return pid;
    }

    int holder_ = -1;
};

TEST_P(BlockingLockTest, AWaiterGetsTheLockWhenItIsReleased) {
    for (Kind kind : {Kind::kFlock, Kind::kRecord}) {
        ASSERT_EQ(0, Lock(kind, holder_, false, F_WRLCK));
        pid_t pid = StartWaiter(kind);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(WaitFor([&] { return fs_->lock_waiters() == 1; }, kWaitMs))
            << "the child blocks in the file system";
        // Longer than the file system's poll of a blocked lock: the waiter stays blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * MemoryFilesystem::kLockPollMs));
        EXPECT_EQ(1, fs_->lock_waiters());
        ASSERT_EQ(0, Lock(kind, holder_, false, F_UNLCK));
        EXPECT_EQ(0, WaitForChild(pid, kWaitMs));
        EXPECT_EQ(0, fs_->lock_waiters());
    }
}

TEST_P(BlockingLockTest, ASignalInterruptsAWaiterThroughTheKernel) {
    for (Kind kind : {Kind::kFlock, Kind::kRecord}) {
        ASSERT_EQ(0, Lock(kind, holder_, false, F_WRLCK));
        pid_t pid = StartWaiter(kind);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitFor([&] { return fs_->lock_waiters() == 1; }, kWaitMs));
        kill(pid, SIGUSR2);
        EXPECT_EQ(EINTR, WaitForChild(pid, kWaitMs));
        EXPECT_TRUE(WaitFor([&] { return fs_->lock_waiters() == 0; }, kWaitMs));
        ASSERT_EQ(0, Lock(kind, holder_, false, F_UNLCK));
    }
    if (GetParam()) {
        // A signal that lands between two waits of the file system wakes nothing: one of the two
        // interrupts is enough.
        EXPECT_GE(fs_->signal_wakeups(), 1) << "the library forwards interrupts as signals";
    } else {
        EXPECT_EQ(0, fs_->signal_wakeups());
    }
}

INSTANTIATE_TEST_SUITE_P(Interrupts, BlockingLockTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Forwarded" : "Polled";
                         });

// One access by the other user and the errno it must meet.
struct Access {
    const char* what;
    std::function<int(const std::string& root)> run;
    int expected;
};

int OpenAndClose(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd == -1) return errno;
    close(fd);
    return 0;
}

TEST_F(MemoryPosixTest, PermissionsAreCheckedAsTheKernelDoesWithAndWithoutDefaultPermissions) {
    const Access accesses[] = {
        {"read a private file", [](const std::string& m) { return OpenAndClose(m + "/ro/secret", O_RDONLY); }, EACCES},
        {"read a public file", [](const std::string& m) { return OpenAndClose(m + "/ro/public", O_RDONLY); }, 0},
        {"write a public file", [](const std::string& m) { return OpenAndClose(m + "/ro/public", O_WRONLY); }, EACCES},
        {"read through the group", [](const std::string& m) { return OpenAndClose(m + "/ro/group", O_RDONLY); }, 0},
        {"write through a supplementary group",
         [](const std::string& m) { return OpenAndClose(m + "/ro/suppl", O_RDWR); }, 0},
        {"create in a read-only directory",
         [](const std::string& m) { return OpenAndClose(m + "/ro/new", O_CREAT | O_WRONLY); }, EACCES},
        {"create in an open directory",
         [](const std::string& m) { return OpenAndClose(m + "/pub/new", O_CREAT | O_WRONLY); }, 0},
        {"mkdir in a read-only directory",
         [](const std::string& m) { return ErrnoOf(mkdir((m + "/ro/d").c_str(), 0755)); }, EACCES},
        {"look up in an unsearchable directory",
         [](const std::string& m) {
             struct stat st;
             return ErrnoOf(stat((m + "/priv/inside").c_str(), &st));
         },
         EACCES},
        {"list a readable directory",
         [](const std::string& m) { return OpenAndClose(m + "/ro", O_RDONLY | O_DIRECTORY); }, 0},
        {"remove another's file from a sticky directory",
         [](const std::string& m) { return ErrnoOf(unlink((m + "/sticky/roots").c_str())); }, EPERM},
        {"rename another's file in a sticky directory",
         [](const std::string& m) { return ErrnoOf(rename((m + "/sticky/roots").c_str(), (m + "/sticky/x").c_str())); },
         EPERM},
        {"remove an own file from a sticky directory",
         [](const std::string& m) { return ErrnoOf(unlink((m + "/sticky/mine").c_str())); }, 0},
        {"chmod another's file", [](const std::string& m) { return ErrnoOf(chmod((m + "/ro/shared").c_str(), 0777)); },
         EPERM},
        {"chmod an own file", [](const std::string& m) { return ErrnoOf(chmod((m + "/ro/owned").c_str(), 0600)); }, 0},
        {"give an own file to root",
         [](const std::string& m) { return ErrnoOf(chown((m + "/ro/owned").c_str(), 0, (gid_t)-1)); }, EPERM},
        {"move an own file to a supplementary group",
         [](const std::string& m) { return ErrnoOf(chown((m + "/ro/owned").c_str(), (uid_t)-1, kOtherGroup)); }, 0},
        {"move an own file to a foreign group",
         [](const std::string& m) { return ErrnoOf(chown((m + "/ro/owned").c_str(), (uid_t)-1, 3000)); }, EPERM},
        {"set times of another's writable file",
         [](const std::string& m) {
             struct utimbuf times = {1000, 1000};
             return ErrnoOf(utime((m + "/ro/shared").c_str(), &times));
         },
         EPERM},
        {"touch another's writable file",
         [](const std::string& m) { return ErrnoOf(utime((m + "/ro/shared").c_str(), nullptr)); }, 0},
        {"touch another's read-only file",
         [](const std::string& m) { return ErrnoOf(utime((m + "/ro/public").c_str(), nullptr)); }, EACCES},
        {"truncate another's read-only file",
         [](const std::string& m) { return ErrnoOf(truncate((m + "/ro/public").c_str(), 0)); }, EACCES},
        {"truncate another's writable file",
         [](const std::string& m) { return ErrnoOf(truncate((m + "/ro/shared").c_str(), 1)); }, 0},
        {"access a private file",
         [](const std::string& m) { return ErrnoOf(access((m + "/ro/secret").c_str(), R_OK)); }, EACCES},
        {"access a writable file",
         [](const std::string& m) { return ErrnoOf(access((m + "/ro/shared").c_str(), W_OK)); }, 0},
    };
    // Without caching every access reaches the file system, which then makes the checks itself.
    for (const char* options : {"allow_other,default_permissions,attr_timeout=0,entry_timeout=0",
                                "allow_other,attr_timeout=0,entry_timeout=0"}) {
        SCOPED_TRACE(options);
        UseFilesystem(MemoryFilesystem::Options());
        ASSERT_NE(nullptr, Mount({"-o", options}));
        struct Made {
            const char* name;
            mode_t mode;  // a directory when S_IFDIR is set
            uid_t uid;
            gid_t gid;
        } made[] = {
            {"pub", S_IFDIR | 0777, 0, 0},        {"priv", S_IFDIR | 0700, 0, 0},
            {"priv/inside", 0644, 0, 0},          {"sticky", S_IFDIR | 01777, 0, 0},
            {"sticky/roots", 0666, 0, 0},         {"sticky/mine", 0644, kUser, kGroup},
            {"ro", S_IFDIR | 0755, 0, 0},         {"ro/secret", 0600, 0, 0},
            {"ro/public", 0644, 0, 0},            {"ro/shared", 0666, 0, 0},
            {"ro/group", 0640, 0, kGroup},        {"ro/suppl", 0060, 0, kOtherGroup},
            {"ro/owned", 0644, kUser, kGroup},
        };
        for (auto& m : made) {
            if (S_ISDIR(m.mode)) {
                ASSERT_EQ(0, mkdir(P(m.name).c_str(), 0700)) << m.name;
            } else {
                Create(m.name);
            }
            ASSERT_EQ(0, chown(P(m.name).c_str(), m.uid, m.gid)) << m.name;
            ASSERT_EQ(0, chmod(P(m.name).c_str(), m.mode & 07777)) << m.name;
        }
        for (auto& a : accesses) {
            std::string root = mounted_->mountpoint();
            EXPECT_EQ(a.expected, AsUser([&] { return a.run(root); })) << a.what;
        }
    }
}

TEST_F(MemoryPosixTest, OtherUsersNeedAllowOther) {
    ASSERT_EQ(0, fs_->WriteFile("/file", "data"));
    auto stat_as_user = [&] {
        std::string path = P("file");
        return AsUser([&] {
            struct stat st;
            return ErrnoOf(stat(path.c_str(), &st));
        });
    };
    ASSERT_NE(nullptr, Mount());
    EXPECT_EQ(EACCES, stat_as_user()) << "refused by the kernel";
    ASSERT_NE(nullptr, Mount({"-o", "allow_other"}));
    EXPECT_EQ(0, stat_as_user());
}

TEST_F(MemoryPosixTest, AllowRootAdmitsRootAndFilesOpenedBefore) {
    ASSERT_EQ(0, fs_->WriteFile("/file", "opened by root"));
    // Attributes stay cached, so that reading the open file needs no other request than READ.
    ASSERT_NE(nullptr, Mount({"-o", "allow_root,attr_timeout=100"}));
    std::string path = P("file");
    EXPECT_EQ(EACCES, AsUser([&] {
                  struct stat st;
                  return ErrnoOf(stat(path.c_str(), &st));
              })) << "refused by the library";
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st)) << "root is admitted";
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_NE(-1, fd);
    EXPECT_EQ(0, AsUser([&] {
                  char data[32];
                  return pread(fd, data, sizeof(data), 0) == 14 && memcmp(data, "opened by root", 14) == 0 ? 0 : 1;
              })) << "reading a file opened before is allowed";
    close(fd);
}

}  // namespace
