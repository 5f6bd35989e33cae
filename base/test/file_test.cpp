#include "base/files/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files/scoped_file.h"
#include "base/test/file_test_helpers.h"

namespace base {
namespace {

bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(ScopedFDTest, OwnsAndReleases) {
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    {
        ScopedFD read_end(pipe_fds[0]);
        ScopedFD write_end(pipe_fds[1]);
        EXPECT_TRUE(read_end.is_valid());
        ScopedFD moved(std::move(read_end));
        EXPECT_FALSE(read_end.is_valid());
        EXPECT_EQ(pipe_fds[0], moved.get());
        const int released = write_end.release();
        EXPECT_EQ(pipe_fds[1], released);
        EXPECT_FALSE(write_end.is_valid());
        write_end.reset(released);
    }
    EXPECT_FALSE(IsOpenDescriptor(pipe_fds[0]));
    EXPECT_FALSE(IsOpenDescriptor(pipe_fds[1]));
    ScopedFD empty;
    EXPECT_EQ(-1, empty.get());
    empty.reset();
}

TEST(ScopedFDDeathTest, ResetToTheHeldDescriptorAborts) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            ScopedFD fd(dup(0));
            fd.reset(fd.get());
        },
        "");
}

class FileObjectTest : public FileTest {};

TEST_F(FileObjectTest, OpenFlags) {
    const struct {
        bool exists_before;
        uint32_t flags;
        bool is_valid;
        bool created;
        File::Error error;
    } cases[] = {
        {false, File::FLAG_OPEN | File::FLAG_READ, false, false, File::FILE_ERROR_NOT_FOUND},
        {true, File::FLAG_OPEN | File::FLAG_READ, true, false, File::FILE_OK},
        {false, File::FLAG_OPEN_ALWAYS | File::FLAG_WRITE, true, true, File::FILE_OK},
        {true, File::FLAG_OPEN_ALWAYS | File::FLAG_WRITE, true, false, File::FILE_OK},
        {true, File::FLAG_CREATE | File::FLAG_WRITE, false, false, File::FILE_ERROR_EXISTS},
        {false, File::FLAG_CREATE | File::FLAG_WRITE, true, true, File::FILE_OK},
        {true, File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE, true, true, File::FILE_OK},
        {false, File::FLAG_OPEN_TRUNCATED | File::FLAG_WRITE, false, false,
         File::FILE_ERROR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        const FilePath path = Path("f");
        DeleteFile(path, false);
        if (c.exists_before) {
            Write("f", "old");
        }
        File file(path, c.flags);
        EXPECT_EQ(c.is_valid, file.IsValid()) << c.flags;
        EXPECT_EQ(c.created, file.created()) << c.flags;
        EXPECT_EQ(c.error, file.error_details()) << c.flags;
    }
}

TEST_F(FileObjectTest, OpenWithoutModeFails) {
    Write("f", "data");
    errno = 0;
    File file(Path("f"), File::FLAG_READ);
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(File::FILE_ERROR_FAILED, file.error_details());
    EXPECT_EQ(EOPNOTSUPP, errno);
}

TEST_F(FileObjectTest, ParentReferenceIsRefused) {
    MakeDirectory("sub");
    Write("f", "data");
    File file(Path("sub/../f"), File::FLAG_OPEN | File::FLAG_READ);
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED, file.error_details());
}

TEST_F(FileObjectTest, ReadAndWrite) {
    File file(Path("f"), File::FLAG_CREATE | File::FLAG_READ | File::FLAG_WRITE);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(5, file.Write(0, "hello", 5));
    EXPECT_EQ(3, file.Write(10, "end", 3));
    EXPECT_EQ(13, file.GetLength());

    char buffer[32];
    EXPECT_EQ(5, file.Read(0, buffer, 5));
    EXPECT_EQ("hello", std::string(buffer, 5));
    // End of file after some data gives the bytes so far; before any data, 0.
    EXPECT_EQ(3, file.Read(10, buffer, sizeof(buffer)));
    EXPECT_EQ(0, file.Read(13, buffer, sizeof(buffer)));
    EXPECT_EQ(-1, file.Read(0, buffer, -1));
    EXPECT_EQ(-1, file.WriteAtCurrentPos(buffer, -1));
    EXPECT_EQ(2, file.ReadNoBestEffort(3, buffer, 2));
    EXPECT_EQ("lo", std::string(buffer, 2));

    EXPECT_EQ(0, file.Seek(File::FROM_BEGIN, 0));
    EXPECT_EQ(2, file.ReadAtCurrentPos(buffer, 2));
    EXPECT_EQ(2, file.ReadAtCurrentPosNoBestEffort(buffer, 2));
    EXPECT_EQ("ll", std::string(buffer, 2));
    EXPECT_EQ(13, file.Seek(File::FROM_END, 0));
    EXPECT_EQ(2, file.WriteAtCurrentPos("!!", 2));
    EXPECT_EQ(1, file.WriteAtCurrentPosNoBestEffort("?", 1));

    EXPECT_TRUE(file.SetLength(4));
    EXPECT_EQ(4, file.GetLength());
    EXPECT_TRUE(file.Flush());
    file.Close();
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ("hell", Read("f"));
}

TEST_F(FileObjectTest, AppendIgnoresOffset) {
    Write("f", "abc");
    File file(Path("f"), File::FLAG_OPEN | File::FLAG_APPEND);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(2, file.Write(0, "de", 2));
    file.Close();
    EXPECT_EQ("abcde", Read("f"));
}

TEST_F(FileObjectTest, InfoAndTimes) {
    File file(Path("f"), File::FLAG_CREATE | File::FLAG_WRITE);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(3, file.Write(0, "abc", 3));
    const Time accessed = Time::FromTimeT(1000000000) + TimeDelta::FromMicroseconds(250);
    const Time modified = Time::FromTimeT(1200000000) + TimeDelta::FromMicroseconds(750);
    ASSERT_TRUE(file.SetTimes(accessed, modified));
    File::Info info;
    ASSERT_TRUE(file.GetInfo(&info));
    EXPECT_EQ(3, info.size);
    EXPECT_FALSE(info.is_directory);
    EXPECT_FALSE(info.is_symbolic_link);
    EXPECT_EQ(accessed, info.last_accessed);
    EXPECT_EQ(modified, info.last_modified);
    EXPECT_FALSE(info.creation_time.is_null());

    // Before the epoch the sub-second part still lands in range.
    const Time before_epoch = Time::UnixEpoch() - TimeDelta::FromMicroseconds(1500000);
    ASSERT_TRUE(file.SetTimes(before_epoch, before_epoch));
    ASSERT_TRUE(file.GetInfo(&info));
    EXPECT_EQ(before_epoch, info.last_modified);

    File::Info empty;
    EXPECT_EQ(0, empty.size);
    EXPECT_TRUE(empty.last_modified.is_null());
}

TEST_F(FileObjectTest, DeleteOnCloseRemovesTheNameAtOnce) {
    File file(Path("f"), File::FLAG_CREATE | File::FLAG_WRITE | File::FLAG_DELETE_ON_CLOSE);
    ASSERT_TRUE(file.IsValid());
    EXPECT_FALSE(PathExists(Path("f")));
    EXPECT_EQ(3, file.Write(0, "abc", 3));
}

TEST_F(FileObjectTest, MoveTransfersTheDescriptor) {
    File first(Path("f"), File::FLAG_CREATE | File::FLAG_WRITE | File::FLAG_ASYNC);
    ASSERT_TRUE(first.IsValid());
    const int fd = first.GetPlatformFile();
    File second(std::move(first));
    EXPECT_FALSE(first.IsValid());
    EXPECT_EQ(fd, second.GetPlatformFile());
    EXPECT_TRUE(second.created());
    EXPECT_TRUE(second.async());

    File third(Path("g"), File::FLAG_CREATE | File::FLAG_WRITE);
    const int third_fd = third.GetPlatformFile();
    third = second.Pass();
    EXPECT_EQ(fd, third.GetPlatformFile());
    EXPECT_FALSE(IsOpenDescriptor(third_fd));
    third = std::move(third);
    EXPECT_EQ(fd, third.GetPlatformFile());

    File failed(File::FILE_ERROR_NO_SPACE);
    EXPECT_FALSE(failed.IsValid());
    EXPECT_EQ(File::FILE_ERROR_NO_SPACE, failed.error_details());
}

TEST_F(FileObjectTest, LockExcludesOtherProcesses) {
    File file(Path("f"), File::FLAG_CREATE | File::FLAG_READ | File::FLAG_WRITE);
    ASSERT_TRUE(file.IsValid());
    ASSERT_EQ(File::FILE_OK, file.Lock());
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        File other(Path("f"), File::FLAG_OPEN | File::FLAG_READ | File::FLAG_WRITE);
        _exit(other.Lock() == File::FILE_OK ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child got the lock";
    EXPECT_EQ(File::FILE_OK, file.Unlock());
}

TEST(FileErrorTest, Translation) {
    const struct {
        int os_error;
        File::Error error;
    } cases[] = {
        {EACCES, File::FILE_ERROR_ACCESS_DENIED}, {EISDIR, File::FILE_ERROR_ACCESS_DENIED},
        {EROFS, File::FILE_ERROR_ACCESS_DENIED},  {EPERM, File::FILE_ERROR_ACCESS_DENIED},
        {ETXTBSY, File::FILE_ERROR_IN_USE},       {EEXIST, File::FILE_ERROR_EXISTS},
        {ENOENT, File::FILE_ERROR_NOT_FOUND},     {EMFILE, File::FILE_ERROR_TOO_MANY_OPENED},
        {ENOMEM, File::FILE_ERROR_NO_MEMORY},     {ENOSPC, File::FILE_ERROR_NO_SPACE},
        {ENOTDIR, File::FILE_ERROR_NOT_A_DIRECTORY}, {EIO, File::FILE_ERROR_FAILED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error, File::OSErrorToFileError(c.os_error)) << c.os_error;
    }
    EXPECT_EQ("FILE_ERROR_IO", File::ErrorToString(File::FILE_ERROR_IO));
    EXPECT_EQ("FILE_OK", File::ErrorToString(File::FILE_OK));
    EXPECT_EQ("", File::ErrorToString(File::FILE_ERROR_MAX));
    EXPECT_EQ("", File::ErrorToString(static_cast<File::Error>(5)));
}

std::vector<int>* g_recorded_errors = nullptr;
void RecordError(int os_error) { g_recorded_errors->push_back(os_error); }

TEST(FileErrorTest, UnknownErrorsReachTheRecorder) {
    std::vector<int> recorded;
    g_recorded_errors = &recorded;
    File::SetUnknownErrorRecorder(RecordError);
    File::OSErrorToFileError(EIO);
    File::OSErrorToFileError(ENOENT);
    File::OSErrorToFileError(EXDEV);
    File::SetUnknownErrorRecorder(nullptr);
    File::OSErrorToFileError(EIO);
    g_recorded_errors = nullptr;
    EXPECT_EQ((std::vector<int>{EIO, EXDEV}), recorded);
}

}  // namespace
}  // namespace base
