#include "client/cache_file_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "client/cache_path.h"

namespace tovrafs {
namespace {

const char kOwnGuid[] = "0a1b2c3d-0000-4000-8000-00000000000a";

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mode_t permission_bits(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// A cache root of its own under /tmp, holding the process directory the manager is given.
class CacheFileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        _flags.reset(new google::FlagSaver);
        char dir[] = "/tmp/cache_file_manager_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        _root = std::string(dir) + "/";
        _own = _root + kOwnGuid;
        FLAGS_tovrafs_client_data_cache_path = _root;
        FLAGS_tovrafs_client_data_cache_path_internal = _own;
    }
    void TearDown() override {
        if (_started) {
            manager()->stop();
        }
        base::DeleteFile(base::FilePath(_root), true);
        _flags.reset();
    }

    static CacheFileManager* manager() { return CacheFileManager::GetInstance(); }
    void Start() {
        ASSERT_EQ(0, manager()->start());
        _started = true;
    }
    int Stop() {
        _started = false;
        return manager()->stop();
    }
    // A directory in the root, with a lock file when with_lock.
    std::string Leftover(const std::string& name, bool with_lock) {
        const std::string dir = _root + name;
        EXPECT_EQ(0, mkdir(dir.c_str(), 0700));
        if (with_lock) {
            const int fd = open((dir + "/LOCK").c_str(), O_CREAT | O_WRONLY, 0600);
            EXPECT_GE(fd, 0);
            close(fd);
        }
        const int data = open((dir + "/1_2_0_0").c_str(), O_CREAT | O_WRONLY, 0600);
        close(data);
        return dir;
    }

    std::string _root;
    std::string _own;
    bool _started = false;
    std::unique_ptr<google::FlagSaver> _flags;
};

TEST(CachePathTest, RootsAreAbsoluteAndEndInASlash) {
    EXPECT_EQ("/srv/cache/", absolute_cache_root("cache", "/srv"));
    EXPECT_EQ("/data/cache/", absolute_cache_root("/data/cache/", "/srv"));
    EXPECT_EQ("/data/cache/", absolute_cache_root("/data/cache", "/srv"));

    google::FlagSaver saver;
    FLAGS_tovrafs_client_data_cache_path = "cache";
    set_cache_paths("/srv");
    EXPECT_EQ("/srv/cache/", FLAGS_tovrafs_client_data_cache_path);
    const std::string dir = FLAGS_tovrafs_client_data_cache_path_internal;
    ASSERT_EQ(std::string("/srv/cache/").size() + 36, dir.size());
    EXPECT_EQ(0u, dir.find("/srv/cache/"));
    set_cache_paths("/srv");
    EXPECT_NE(dir, FLAGS_tovrafs_client_data_cache_path_internal);
    EXPECT_EQ("/srv/cache/", FLAGS_tovrafs_client_data_cache_path);
}

TEST_F(CacheFileManagerTest, OwnDirectoryIsPrivateAndLocked) {
    // Whatever an earlier process left under the same name is cleared.
    Leftover(kOwnGuid, false);
    Start();
    EXPECT_EQ(0700u, permission_bits(_own));
    EXPECT_FALSE(exists(_own + "/1_2_0_0"));
    const std::string lock = _own + "/LOCK";
    EXPECT_EQ(0600u, permission_bits(lock));
    // Another process cannot take the lock while this one runs.
    const std::string command = "flock -n '" + lock + "' true";
    EXPECT_NE(0, system(command.c_str()));
    EXPECT_EQ(0, Stop());
    EXPECT_FALSE(exists(_own));
}

TEST_F(CacheFileManagerTest, DirectoriesOfEndedProcessesAreDeleted) {
    const std::string dead = Leftover("11111111-2222-3333-4444-555555555555", true);
    const std::string live = Leftover("66666666-7777-8888-9999-000000000000", true);
    const std::string unlocked = Leftover("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", false);
    const std::string short_name = Leftover("not-a-guid", true);
    // A running process holds its lock on an open file of its own.
    const int holder = open((live + "/LOCK").c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(0, flock(holder, LOCK_EX | LOCK_NB));

    Start();
    EXPECT_FALSE(exists(dead));
    EXPECT_TRUE(exists(live + "/1_2_0_0"));
    EXPECT_TRUE(exists(unlocked + "/1_2_0_0"));
    EXPECT_TRUE(exists(short_name + "/LOCK"));
    EXPECT_TRUE(exists(_own + "/LOCK"));
    close(holder);
}

TEST_F(CacheFileManagerTest, CleanQueueClosesAndDeletesAndStopRemovesTheDirectory) {
    Start();
    const std::string file = _own + "/10000_1_0_7";
    const int fd = open(file.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    manager()->clean_cache_file(fd, file);
    manager()->clean_cache_file(-1, _own + "/missing");  // a missing file counts as deleted
    EXPECT_EQ(0, Stop());
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(_own));
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // the descriptor was closed
}

TEST_F(CacheFileManagerTest, StopKeepsADirectoryThatStillHoldsFiles) {
    Start();
    const std::string file = _own + "/10000_1_0_8";
    close(open(file.c_str(), O_CREAT | O_RDWR, 0600));
    EXPECT_EQ(-1, Stop());
    EXPECT_TRUE(exists(file));
    EXPECT_FALSE(exists(_own + "/LOCK"));
}

}  // namespace
}  // namespace tovrafs
