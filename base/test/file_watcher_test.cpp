#include "base/files/file_watcher.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// A scratch directory with one watched name in it. Modification times are set explicitly, so no
// test depends on the clock moving between two checks.
class FileWatcherTest : public testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/file_watcher_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir_template));
        dir_ = dir_template;
        path_ = dir_ + "/watched";
    }

    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    void WriteWithTime(time_t seconds) {
        FILE* file = fopen(path_.c_str(), "w");
        ASSERT_NE(nullptr, file);
        fputs("x", file);
        fclose(file);
        SetTime(seconds);
    }

    void SetTime(time_t seconds) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path_.c_str(), times, 0));
    }

    void Delete() { ASSERT_EQ(0, unlink(path_.c_str())); }

    std::string dir_;
    std::string path_;
};

TEST_F(FileWatcherTest, ExistingFileUpdated) {
    WriteWithTime(1000);
    FileWatcher watcher;
    ASSERT_EQ(0, watcher.init(path_.c_str()));
    EXPECT_STREQ(path_.c_str(), watcher.filepath());
    EXPECT_EQ(FileWatcher::UNCHANGED, watcher.check_and_consume());
    SetTime(2000);
    EXPECT_EQ(FileWatcher::UPDATED, watcher.check_and_consume());
    EXPECT_EQ(FileWatcher::UNCHANGED, watcher.check_and_consume());
    // Any difference counts, also a file going back in time.
    SetTime(500);
    EXPECT_EQ(FileWatcher::UPDATED, watcher.check_and_consume());
}

TEST_F(FileWatcherTest, CreatedThenDeleted) {
    FileWatcher watcher;
    ASSERT_EQ(0, watcher.init(path_.c_str()));
    EXPECT_EQ(FileWatcher::UNCHANGED, watcher.check_and_consume());
    WriteWithTime(1000);
    FileWatcher::Timestamp seen = 0;
    EXPECT_EQ(FileWatcher::CREATED, watcher.check(&seen));
    EXPECT_EQ(1000 * 1000000LL, seen);
    EXPECT_EQ(FileWatcher::CREATED, watcher.check_and_consume());
    EXPECT_EQ(FileWatcher::UNCHANGED, watcher.check_and_consume());
    Delete();
    EXPECT_EQ(FileWatcher::DELETED, watcher.check(&seen));
    EXPECT_EQ(-1, seen);
    EXPECT_EQ(FileWatcher::DELETED, watcher.check_and_consume());
    EXPECT_EQ(FileWatcher::UNCHANGED, watcher.check_and_consume());
}

TEST_F(FileWatcherTest, InitFromNotExistReportsExistingFileAsCreated) {
    WriteWithTime(1000);
    FileWatcher watcher;
    ASSERT_EQ(0, watcher.init_from_not_exist(path_.c_str()));
    EXPECT_EQ(FileWatcher::CREATED, watcher.check_and_consume());
}

TEST_F(FileWatcherTest, SecondInitKeepsFirstPath) {
    FileWatcher watcher;
    EXPECT_EQ(-1, watcher.init(nullptr));
    ASSERT_EQ(0, watcher.init(path_.c_str()));
    EXPECT_EQ(-1, watcher.init("/elsewhere"));
    EXPECT_EQ(-1, watcher.init_from_not_exist("/elsewhere"));
    EXPECT_STREQ(path_.c_str(), watcher.filepath());
}

TEST_F(FileWatcherTest, RestoreReportsTheChangeAgain) {
    WriteWithTime(1000);
    FileWatcher watcher;
    ASSERT_EQ(0, watcher.init(path_.c_str()));
    SetTime(2000);
    FileWatcher::Timestamp previous = 0;
    EXPECT_EQ(FileWatcher::UPDATED, watcher.check_and_consume(&previous));
    EXPECT_EQ(1000 * 1000000LL, previous);
    watcher.restore(previous);
    EXPECT_EQ(FileWatcher::UPDATED, watcher.check_and_consume());
}

}  // namespace
}  // namespace base
