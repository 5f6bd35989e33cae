#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuselib/include/fuse_opt.h"
#include "fuselib/lib/mount.h"
#include "fuselib/lib/mount_util.h"
#include "fuselib/test/log_capture.h"
#include "fuselib/test/mounted_filesystem.h"
#include "fuselib/test/test_filesystem.h"

namespace {

using fuselib_test::LogCapture;
using fuselib_test::MountedFilesystem;
using fuselib_test::TestFilesystem;

// A fresh directory under /tmp, removed again with what the test left in it at the top level.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/fuselib-mount-test-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(name));
        path = name;
    }
    ~TempDir() {
        umount2(path.c_str(), MNT_DETACH);
        rmdir(path.c_str());
    }
};

// The line of /proc/self/mountinfo for mountpoint, or "".
std::string MountInfo(const std::string& mountpoint) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" " + mountpoint + " ") != std::string::npos) return line;
    }
    return "";
}

struct Parsed {
    mount_opts* mo = nullptr;
    std::vector<std::string> left;
    ~Parsed() { destroy_mount_opts(mo); }
};

void Parse(std::vector<std::string> argv, Parsed* out) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(&a[0]);
    fuse_args args = FUSE_ARGS_INIT((int)raw.size(), raw.data());
    out->mo = parse_mount_opts(&args);
    out->left.assign(args.argv, args.argv + args.argc);
    fuse_opt_free_args(&args);
}

std::string MtabFlags(int flags) {
    char* opts = nullptr;
    EXPECT_EQ(0, get_mnt_flag_opts(&opts, flags));
    std::string s = opts ? opts : "";
    free(opts);
    return s;
}

const char* Or(const char* s) {
    return s ? s : "(null)";
}

TEST(MountOptsTest, FlagsAndTheirMountTableNames) {
    struct Case {
        std::string options;
        int flags;
        std::string mtab;
    } cases[] = {
        {"", MS_NOSUID | MS_NODEV, "rw,nosuid,nodev"},
        {"ro,noexec", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "ro,nosuid,nodev,noexec"},
        {"suid,dev,sync,noatime,dirsync", MS_SYNCHRONOUS | MS_NOATIME | MS_DIRSYNC, "rw,sync,noatime,dirsync"},
        {"ro,rw,exec,async,atime", MS_NOSUID | MS_NODEV, "rw,nosuid,nodev"},
    };
    for (const Case& c : cases) {
        Parsed p;
        Parse({"prog", "-o", c.options + (c.options.empty() ? "" : ",") + "keep"}, &p);
        ASSERT_NE(nullptr, p.mo) << c.options;
        EXPECT_EQ(c.flags, p.mo->flags) << c.options;
        EXPECT_EQ(c.mtab, MtabFlags(p.mo->flags)) << c.options;
        EXPECT_EQ((std::vector<std::string>{"prog", "-o", "keep"}), p.left) << c.options;
    }
    Parsed read_only;
    Parse({"prog", "-r"}, &read_only);
    EXPECT_EQ(MS_RDONLY | MS_NOSUID | MS_NODEV, read_only.mo->flags);
    EXPECT_EQ((std::vector<std::string>{"prog"}), read_only.left);
}

TEST(MountOptsTest, OptionsAreSortedByWhoTakesThem) {
    Parsed p;
    Parse({"prog", "-o",
           "allow_other,default_permissions,max_read=4096,blksize=512,fsname=a\\,b,subtype=x,user=bob,auto_unmount,"
           "blkdev,context=c"},
          &p);
    ASSERT_NE(nullptr, p.mo);
    EXPECT_EQ(1, p.mo->allow_other);
    EXPECT_EQ(1, p.mo->auto_unmount);
    EXPECT_EQ(1, p.mo->blkdev);
    EXPECT_EQ(4096u, get_max_read(p.mo));
    EXPECT_STREQ("a,b", Or(p.mo->fsname));
    EXPECT_STREQ("x", Or(p.mo->subtype));
    EXPECT_STREQ("allow_other,default_permissions,max_read=4096,blksize=512,context=c", Or(p.mo->kernel_opts));
    EXPECT_STREQ("fsname=a\\,b,auto_unmount,blkdev", Or(p.mo->fusermount_opts));
    EXPECT_STREQ("subtype=x", Or(p.mo->subtype_opt));
    EXPECT_STREQ("user=bob", Or(p.mo->mtab_opts));
    EXPECT_EQ((std::vector<std::string>{"prog"}), p.left);
}

TEST(MountOptsTest, NoMtabSwitchIsConsumed) {
    Parsed p;
    Parse({"prog", "-n", "mnt"}, &p);
    EXPECT_EQ(1, not_update_mtab);
    EXPECT_EQ((std::vector<std::string>{"prog", "mnt"}), p.left);
    not_update_mtab = 0;
}

TEST(MountUtilTest, ParsesDeviceDescriptorMountPoints) {
    struct Case {
        const char* mountpoint;
        int fd;
    } cases[] = {
        {"/dev/fd/5", 5}, {"/dev/fd/123", 123}, {"/dev/fd/5x", -1}, {"/dev/fd/", -1},
        {"/dev/fd/-5", -1}, {"/dev/fd/+5", -1}, {"/mnt", -1},      {"/dev/fd/99999999999", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fd, fuse_mnt_parse_fuse_fd(c.mountpoint)) << c.mountpoint;
}

TEST(MountUtilTest, ResolvesTheDirectoryButNeverTheMountPointItself) {
    TempDir dir;
    std::string home = dir.path + "/home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0700));
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(home.c_str()));

    struct Case {
        std::string orig;
        std::string resolved;
    } cases[] = {
        {"mnt/", home + "/mnt"},  // mnt does not exist and is not looked at
        {"mnt", home + "/mnt"},
        {home + "//mnt//", home + "/mnt"},
        {"/", "/"},
        {"///", "/"},
        {".", home},
        {"../home/..", dir.path},
    };
    for (const Case& c : cases) {
        char* resolved = fuse_mnt_resolve_path("test", c.orig.c_str());
        EXPECT_EQ(c.resolved, resolved ? std::string(resolved) : "(null)") << c.orig;
        free(resolved);
    }

    LogCapture log;
    EXPECT_EQ(nullptr, fuse_mnt_resolve_path("test", ""));
    EXPECT_EQ("test: invalid mountpoint ''\n", log.text());
    EXPECT_EQ(nullptr, fuse_mnt_resolve_path("test", "missing/mnt"));
    EXPECT_TRUE(log.contains("test: bad mount point missing/mnt: No such file or directory\n")) << log.text();

    ASSERT_EQ(0, chdir(cwd));
    rmdir(home.c_str());
}

TEST(MountUtilTest, FuseblkCheckFollowsTheKernelsList) {
    std::ifstream in("/proc/filesystems");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("fuseblk\n") != std::string::npos ? 1 : 0, fuse_mnt_check_fuseblk());
}

class RealMountTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why = MountedFilesystem::WhyNotMountable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(RealMountTest, KernelSeesTheFlagsAndOptions) {
    TestFilesystem fs;
    MountedFilesystem::Options options;
    options.args = {"-o", "ro,noexec,subtype=x,fsname=y"};
    MountedFilesystem mounted(fs.ops(), &fs, options);
    ASSERT_TRUE(mounted.Start());
    std::string info = MountInfo(mounted.mountpoint());
    EXPECT_NE(std::string::npos, info.find(" ro,nosuid,nodev,noexec")) << info;
    EXPECT_NE(std::string::npos, info.find(" - fuse.x y ")) << info;
}

TEST_F(RealMountTest, MissingMountPointFails) {
    Parsed p;
    Parse({"prog"}, &p);
    LogCapture log;
    EXPECT_EQ(-1, fuse_kern_mount("/nonexistent/fuselib/mnt", p.mo));
    EXPECT_EQ("fuse: failed to access mountpoint /nonexistent/fuselib/mnt: No such file or directory\n", log.text());
}

TEST_F(RealMountTest, UnmountOfAGoneConnectionOnlyClosesTheDescriptor) {
    TempDir dir;
    int fd = fuse_open_channel(dir.path.c_str(), "ro");
    ASSERT_GE(fd, 0);
    EXPECT_NE(std::string::npos, MountInfo(dir.path).find(" ro,")) << MountInfo(dir.path);
    ASSERT_EQ(0, umount2(dir.path.c_str(), MNT_DETACH));

    LogCapture log;
    fuse_kern_unmount(dir.path.c_str(), fd);
    EXPECT_EQ("", log.text()) << "no unmount is attempted";
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

TEST_F(RealMountTest, UnmountDetachesAMountThatIsStillThere) {
    TempDir dir;
    int fd = fuse_open_channel(dir.path.c_str(), "");
    ASSERT_GE(fd, 0);
    ASSERT_NE("", MountInfo(dir.path));
    fuse_kern_unmount(dir.path.c_str(), fd);
    EXPECT_EQ("", MountInfo(dir.path));
}

TEST_F(RealMountTest, PrivilegedProcessNeverSearchesPathForTheMountUtility) {
    TempDir dir;
    TempDir bin;
    std::string marker = bin.path + "/ran";
    std::string script = bin.path + "/fusermount3";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\ntouch " << marker << "\nexit 1\n";
    }
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    const char* old_path = getenv("PATH");
    std::string saved = old_path ? old_path : "";
    setenv("PATH", (bin.path + ":" + saved).c_str(), 1);

    // auto_unmount always goes through the utility, even for root.
    Parsed p;
    Parse({"prog", "-o", "auto_unmount"}, &p);
    int fd = fuse_kern_mount(dir.path.c_str(), p.mo);
    setenv("PATH", saved.c_str(), 1);

    EXPECT_NE(0, access(marker.c_str(), F_OK)) << "a fusermount3 found through PATH was run";
    if (fd >= 0) {
        // A real utility is installed at the configured path: it mounted.
        close(fd);
        umount2(dir.path.c_str(), MNT_DETACH);
    } else {
        EXPECT_EQ("", MountInfo(dir.path)) << "a failed mount leaves nothing mounted";
    }
    unlink(marker.c_str());
    unlink(script.c_str());
}

}  // namespace
